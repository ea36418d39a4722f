// Error propagation for std::expected call sites: one line per fallible call.
#pragma once

#include <expected>
#include <utility>

// PAK_TRY(expr): evaluates to the value of an expected, or returns its error from the enclosing
// function (converted to that function's error type).
#define PAK_TRY(expr)                                             \
  ({                                                              \
    auto&& pak_try_result_ = (expr);                              \
    if (!pak_try_result_) [[unlikely]]                            \
      return std::unexpected(std::move(pak_try_result_).error()); \
    std::move(*pak_try_result_);                                  \
  })

// PAK_CHECK(expr): for expected<void, E>; returns the error from the enclosing function.
#define PAK_CHECK(expr)                                             \
  do {                                                              \
    auto&& pak_check_result_ = (expr);                              \
    if (!pak_check_result_) [[unlikely]]                            \
      return std::unexpected(std::move(pak_check_result_).error()); \
  } while (0)
