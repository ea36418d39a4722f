// A small appender that writes JSON in the one layout manifest.json uses: two-space indentation,
// ": " after keys, "{}" and "[]" for empty containers, no trailing newline. It writes straight into
// a caller's string, so a document of a million members needs no intermediate tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_string.hpp"

namespace pak {

// Usage: begin_object(); key("a"); value(1); key("b"); begin_array(); element(); value("x");
// end_array(); end_object(). Inside objects every value follows key(); inside arrays every value
// follows element(). The writer does not check the calls' order; the manifest code drives it.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // Starts an object member: separator, newline, indentation, the key and ": ".
  void key(std::string_view k) {
    member_start();
    append_json_string(out_, k);
    out_.append(": ", 2);
  }
  // As key(), for a key already in its quoted, escaped form.
  void quoted_key(std::string_view quoted) {
    member_start();
    out_.append(quoted);
    out_.append(": ", 2);
  }
  // Starts an array element: separator, newline and indentation.
  void element() { member_start(); }

  void value(std::string_view s) { append_json_string(out_, s); }
  void value(const char* s) { value(std::string_view(s)); }
  // A string value known to need no escaping (hex digits, fixed ASCII paths): written between
  // quotes without scanning it.
  void plain_value(std::string_view s) {
    out_.push_back('"');
    out_.append(s);
    out_.push_back('"');
  }
  void value(std::uint64_t n);
  void null() { out_.append("null", 4); }

 private:
  void open(char c) {
    out_.push_back(c);
    has_members_.push_back(false);
  }
  void close(char c);
  void member_start();

  std::string& out_;
  // One flag per open container: whether it has a member yet. Its size is the nesting depth.
  std::vector<bool> has_members_;
};

}  // namespace pak
