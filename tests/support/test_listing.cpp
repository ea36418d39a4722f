// CTest's JSON listing of the suite's tests, read for the checks that hold every test.
#include "support/test_listing.hpp"

#include <fmt/format.h>
#include <simdjson.h>

namespace pak::test {

namespace dom = simdjson::dom;

namespace {

// A TIMEOUT value as CTest writes it: a number of seconds (written as an integer or a real).
bool positive_number(dom::element value) {
  switch (value.type()) {
    case dom::element_type::INT64:
      return int64_t(value) > 0;
    case dom::element_type::UINT64:
      return uint64_t(value) > 0;
    case dom::element_type::DOUBLE:
      return double(value) > 0;
    default:
      return false;
  }
}

}  // namespace

std::expected<TimeoutCheck, std::string> check_timeouts(std::string_view listing) {
  // One parse of the whole listing, then a walk over it.
  dom::parser parser;
  dom::element doc;
  if (auto e = parser.parse(simdjson::padded_string(listing)).get(doc); e != simdjson::SUCCESS) {
    return std::unexpected(fmt::format("the listing is not JSON: {}", simdjson::error_message(e)));
  }
  dom::array tests;
  if (doc["tests"].get_array().get(tests) != simdjson::SUCCESS) {
    return std::unexpected("the listing has no \"tests\" array");
  }
  TimeoutCheck check;
  for (dom::element test : tests) {
    std::string_view name;
    if (test["name"].get_string().get(name) != simdjson::SUCCESS) {
      return std::unexpected(fmt::format("test {} of the listing has no name", check.tests));
    }
    ++check.tests;
    bool found = false;
    dom::array properties;
    if (test["properties"].get_array().get(properties) == simdjson::SUCCESS) {
      for (dom::element property : properties) {
        std::string_view property_name;
        dom::element value;
        if (property["name"].get_string().get(property_name) == simdjson::SUCCESS &&
            property_name == "TIMEOUT" && property["value"].get(value) == simdjson::SUCCESS &&
            positive_number(value)) {
          found = true;
        }
      }
    }
    if (!found) check.without_timeout.emplace_back(name);
  }
  return check;
}

}  // namespace pak::test
