// Helpers shared by the asset tests: context lists of record errors and small byte builders.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/byte_writer.hpp"
#include "common/record_error.hpp"

namespace pak::test {

inline std::vector<std::string> contexts_of(const RecordError& e) {
  std::vector<std::string> out;
  for (const auto& c : e.contexts()) out.push_back(c.message);
  return out;
}

inline std::vector<std::uint8_t> u32s(std::initializer_list<std::uint32_t> values) {
  ByteWriter w;
  for (auto v : values) w.put(v);
  return w.take();
}

inline std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace pak::test
