// ByteCursor reads little-endian values from a buffer held in memory; the record helpers read
// declared fields through it and annotate failures with the field, the record and the line that
// declares them.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <source_location>
#include <span>
#include <string_view>
#include <type_traits>

#include "common/record_error.hpp"

namespace pak {

class ByteCursor {
 public:
  explicit ByteCursor(std::span<const std::uint8_t> data) : data_(data) {}
  // A cursor over the bytes a read delivered before it failed: a value reaching past them fails
  // with that read's error (`end_error` must outlive the cursor) instead of the end of the data.
  ByteCursor(std::span<const std::uint8_t> data, const IoError& end_error)
      : data_(data), end_error_(&end_error) {}

  std::uint64_t position() const { return pos_; }
  // Moves the read position; a position past the end makes every later read fail.
  void set_position(std::uint64_t pos) { pos_ = pos; }
  std::uint64_t size() const { return data_.size(); }
  std::uint64_t remaining() const { return pos_ >= data_.size() ? 0 : data_.size() - pos_; }
  std::span<const std::uint8_t> data() const { return data_; }

  // The next n bytes, or the end-of-data error (nothing consumed).
  RecordResult<std::span<const std::uint8_t>> take(std::uint64_t n) {
    if (n > remaining()) return std::unexpected(end_error());
    auto out = data_.subspan(static_cast<std::size_t>(pos_), static_cast<std::size_t>(n));
    pos_ += n;
    return out;
  }

  // Skips n bytes, failing (and consuming nothing) when fewer remain.
  RecordResult<void> skip(std::uint64_t n) {
    if (n > remaining()) return std::unexpected(end_error());
    pos_ += n;
    return {};
  }

  // One little-endian integer or IEEE float, kept bit for bit.
  template <class T>
  requires std::is_arithmetic_v<T> RecordResult<T> read() {
    if (sizeof(T) > remaining()) return std::unexpected(end_error());
    std::array<std::uint8_t, sizeof(T)> raw;
    std::memcpy(raw.data(), data_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    if constexpr (std::endian::native == std::endian::big) std::ranges::reverse(raw);
    return std::bit_cast<T>(raw);
  }

 private:
  RecordError end_error() const {
    return RecordError(end_error_ != nullptr ? *end_error_ : IoError::unexpected_eof());
  }

  std::span<const std::uint8_t> data_;
  std::uint64_t pos_ = 0;
  const IoError* end_error_ = nullptr;
};

namespace rec {

// A record type declares `static RecordResult<T> read(ByteCursor&)`.
template <class T>
concept Record = requires(ByteCursor& c) {
  { T::read(c) } -> std::same_as<RecordResult<T>>;
};

template <class T>
struct IsByteArray : std::false_type {};
template <std::size_t N>
struct IsByteArray<std::array<std::uint8_t, N>> : std::true_type {};

// Reads one value of T: a number, a fixed byte array or a record. A record that fails leaves the
// cursor where the record began.
template <class T>
RecordResult<T> read(ByteCursor& c) {
  if constexpr (Record<T>) {
    const auto start = c.position();
    auto r = T::read(c);
    if (!r) c.set_position(start);
    return r;
  } else if constexpr (IsByteArray<T>::value) {
    auto bytes = c.take(std::tuple_size_v<T>);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    T out;
    std::memcpy(out.data(), bytes->data(), out.size());
    return out;
  } else {
    return c.template read<T>();
  }
}

// Adds the field's context to a failed result; the location defaults to the caller's line, which
// is where the field is declared in the record's read function.
template <class T>
RecordResult<T> in_field(RecordResult<T> r, std::string_view field, std::string_view record,
                         const std::source_location loc = std::source_location::current()) {
  if (!r) r.error().add_field_context(field, record, loc);
  return r;
}

// Reads the declared field `field` of `record` into `out`: one line per field in a read function.
template <class T>
[[nodiscard]] RecordResult<void> field(
    ByteCursor& c, T& out, std::string_view field, std::string_view record,
    const std::source_location loc = std::source_location::current()) {
  auto r = read<T>(c);
  if (!r) {
    r.error().add_field_context(field, record, loc);
    return std::unexpected(std::move(r).error());
  }
  out = std::move(*r);
  return {};
}

}  // namespace rec
}  // namespace pak
