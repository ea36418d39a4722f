// The result of a fallible call: a value or an error. The type itself is [[nodiscard]], so that
// every function returning one, including new ones, has its error checked or the build fails
// (-Werror=unused-result): g++ does not warn about a discarded std::expected.
#pragma once

#include <expected>
#include <utility>

namespace pak {

template <class T, class E>
class [[nodiscard]] Result : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;
  Result(const std::expected<T, E>& r) : std::expected<T, E>(r) {}
  Result(std::expected<T, E>&& r) : std::expected<T, E>(std::move(r)) {}
};

}  // namespace pak
