// Reservation for lists whose length is declared in the data: the declared count is trusted only
// as far as the remaining bytes could hold, so a huge count in a short file allocates nothing
// beyond the file's own size before the read runs out of data.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/byte_cursor.hpp"

namespace pak {

template <class T>
void reserve_capped(std::vector<T>& v, std::uint64_t count, const ByteCursor& c,
                    std::uint64_t min_element_size) {
  v.reserve(static_cast<std::size_t>(std::min(count, c.remaining() / min_element_size)));
}

}  // namespace pak
