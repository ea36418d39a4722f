// Error propagation for std::expected call sites: one line per fallible call.
#pragma once

#include <expected>
#include <utility>

// Each use names its result variable apart (__COUNTER__), so that a use inside the expression of
// another, such as a lambda passed to the checked call, hides no name (-Wshadow).
#define PAK_TRY_CONCAT_(a, b) a##b
#define PAK_TRY_NAME_(a, b) PAK_TRY_CONCAT_(a, b)

// `var` is the name each use declares, which cannot be parenthesized.
// NOLINTBEGIN(bugprone-macro-parentheses)

// PAK_TRY(expr): evaluates to the value of an expected, or returns its error from the enclosing
// function (converted to that function's error type).
#define PAK_TRY(expr) PAK_TRY_IMPL_(expr, PAK_TRY_NAME_(pak_try_result_, __COUNTER__))
#define PAK_TRY_IMPL_(expr, var)                      \
  ({                                                  \
    auto&& var = (expr);                              \
    if (!var) [[unlikely]]                            \
      return std::unexpected(std::move(var).error()); \
    std::move(*var);                                  \
  })

// PAK_CHECK(expr): for expected<void, E>; returns the error from the enclosing function.
#define PAK_CHECK(expr) PAK_CHECK_IMPL_(expr, PAK_TRY_NAME_(pak_check_result_, __COUNTER__))
#define PAK_CHECK_IMPL_(expr, var)                    \
  do {                                                \
    auto&& var = (expr);                              \
    if (!var) [[unlikely]]                            \
      return std::unexpected(std::move(var).error()); \
  } while (0)

// NOLINTEND(bugprone-macro-parentheses)
