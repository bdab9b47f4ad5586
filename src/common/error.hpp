#pragma once
// The error pattern: every module has its own error type with a `message()` that returns the
// system's display text; fmt prints such a type with "{}". Propagation goes through VEKO_TRY.

#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace veko {

template <typename T>
concept HasMessage = requires(const T& e) {
  { e.message() } -> std::convertible_to<std::string>;
};

}  // namespace veko

template <typename T>
  requires veko::HasMessage<T>
struct fmt::formatter<T, char> : fmt::formatter<std::string_view, char> {
  template <typename Ctx>
  auto format(const T& e, Ctx& ctx) const {
    std::string text = e.message();
    return fmt::formatter<std::string_view, char>::format(std::string_view(text), ctx);
  }
};

#define VEKO_CONCAT_INNER(a, b) a##b
#define VEKO_CONCAT(a, b) VEKO_CONCAT_INNER(a, b)

// VEKO_TRY(auto x, expr): evaluates expr (a std::expected); on error returns its error unchanged
// from the enclosing function, else binds the value to x.
#define VEKO_TRY(lhs, expr) VEKO_TRY_IMPL(lhs, expr, VEKO_CONCAT(veko_try_, __LINE__))
#define VEKO_TRY_IMPL(lhs, expr, tmp)                                   \
  auto tmp = (expr);                                                    \
  if (!tmp.has_value()) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)

// VEKO_TRY_MAP(auto x, expr, fn): like VEKO_TRY, but returns fn(error) so that a caller can wrap a
// lower module's error in its own.
#define VEKO_TRY_MAP(lhs, expr, fn) VEKO_TRY_MAP_IMPL(lhs, expr, fn, VEKO_CONCAT(veko_try_, __LINE__))
#define VEKO_TRY_MAP_IMPL(lhs, expr, fn, tmp)                                 \
  auto tmp = (expr);                                                          \
  if (!tmp.has_value()) return std::unexpected((fn)(std::move(tmp).error())); \
  lhs = std::move(*tmp)

// VEKO_CHECK(expr): for std::expected<void, E>.
#define VEKO_CHECK(expr) VEKO_CHECK_IMPL(expr, VEKO_CONCAT(veko_chk_, __LINE__))
#define VEKO_CHECK_IMPL(expr, tmp) \
  if (auto tmp = (expr); !tmp.has_value()) return std::unexpected(std::move(tmp).error())

#define VEKO_CHECK_MAP(expr, fn) VEKO_CHECK_MAP_IMPL(expr, fn, VEKO_CONCAT(veko_chk_, __LINE__))
#define VEKO_CHECK_MAP_IMPL(expr, fn, tmp) \
  if (auto tmp = (expr); !tmp.has_value()) return std::unexpected((fn)(std::move(tmp).error()))
