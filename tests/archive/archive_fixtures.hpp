// Small helpers shared by the archive tests: byte buffers, files and error texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "dat/namespace.hpp"
#include "support/temp_dir.hpp"

namespace pak::test {

inline Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
inline std::string_view as_text(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Incompressible bytes, the same for the same seed.
inline Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Text-like bytes that zstd shrinks well.
inline Bytes compressible_bytes(std::size_t n, std::uint32_t seed) {
  static constexpr std::string_view kWords[] = {"portal ",  "cell ",    "surface ",
                                                "texture ", "palette ", "setup "};
  std::mt19937 rng(seed);
  Bytes out;
  out.reserve(n);
  while (out.size() < n) {
    auto w = kWords[rng() % std::size(kWords)];
    for (char c : w)
      if (out.size() < n) out.push_back(static_cast<std::uint8_t>(c));
  }
  return out;
}

inline std::filesystem::path write_bytes(const std::filesystem::path& path, const Bytes& b) {
  write_file(path, as_text(b));
  return path;
}

// The display text of a failed result, or a marker when it did not fail.
template <class T, class E>
std::string error_text(const Result<T, E>& r) {
  return r ? std::string("<no error>") : r.error().to_string();
}

}  // namespace pak::test
