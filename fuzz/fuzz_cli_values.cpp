// Fuzz target: the command line's value parsers against a reference built on std::from_chars.
// Decimal: one optional "+", then digits only; hexadecimal: an optional "0x"/"0X", then the
// same in base 16. A bad digit anywhere is reported before a value that is too large.
#include <charconv>
#include <string>

#include "cli/cli.hpp"
#include "fuzz_support.hpp"

namespace {

std::expected<std::uint32_t, std::string> reference(std::string_view digits, int base) {
  if (digits.empty()) return std::unexpected("cannot parse integer from empty string");
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  // from_chars takes a leading "-" and, in base 16, no prefix: both must be digits here.
  if (digits.front() == '-') return std::unexpected("invalid digit found in string");
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (end != digits.data() + digits.size() || ec == std::errc::invalid_argument)
    return std::unexpected("invalid digit found in string");
  if (ec == std::errc::result_out_of_range)
    return std::unexpected("number too large to fit in target type");
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto dec = pak::parse_decimal_u32(text);
  const auto dec_ref = reference(text, 10);
  FUZZ_CHECK(dec.has_value() == dec_ref.has_value());
  if (dec) FUZZ_CHECK(*dec == *dec_ref);
  if (!dec) FUZZ_CHECK(dec.error() == dec_ref.error());

  std::string_view digits = text;
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
    digits.remove_prefix(2);
  const auto hex = pak::parse_hex_u32(text);
  const auto hex_ref = reference(digits, 16);
  FUZZ_CHECK(hex.has_value() == hex_ref.has_value());
  if (hex) FUZZ_CHECK(*hex == *hex_ref);
  if (!hex) {
    FUZZ_CHECK(hex.error().starts_with("invalid hex u32 "));
    FUZZ_CHECK(hex.error().ends_with(": " + hex_ref.error()));
  }
  return 0;
}
