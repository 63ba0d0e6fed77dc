// Private to the history room: early returns for Result values (g++ 12 has no monadic members).
#pragma once

#define HISTORY_CONCAT_(a, b) a##b
#define HISTORY_CONCAT(a, b) HISTORY_CONCAT_(a, b)

// Declares `var` as the result of `expr` and returns its error from the enclosing function when it failed.
#define TRY(var, expr) \
  auto var = (expr);   \
  if (!var) return std::unexpected(std::move(var).error())

// Returns the error of `expr` from the enclosing function when it failed.
#define TRY_VOID(expr)                                                               \
  if (auto HISTORY_CONCAT(try_, __LINE__) = (expr); !HISTORY_CONCAT(try_, __LINE__)) \
  return std::unexpected(std::move(HISTORY_CONCAT(try_, __LINE__)).error())
