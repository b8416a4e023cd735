// The default print form of values in messages ("%v") and the joining of
// several values into one text the way a plain print does.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/common/text/duration_format.h"
#include "engine/common/text/float_format.h"

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <cstddef>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>

namespace bk::text {

template <class T>
concept TextLike = std::is_convertible_v<const T&, std::string_view>;

// Appends the default form of v: texts as they are, booleans as true/false,
// integers in decimal, floats shortest ("1e+06"), durations as "1.5s",
// errors by their message, null pointers and empty optionals as "<nil>",
// ranges as "[a b c]"; anything else through its fmt formatter.
template <class T>
void AppendV(std::string& out, const T& v);

template <class T>
std::string V(const T& v) {
  std::string s;
  AppendV(s, v);
  return s;
}

namespace detail {
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class T>
void AppendV(std::string& out, const T& v) {
  if constexpr (TextLike<T>) {
    out += std::string_view(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, double>) {
    AppendFloat(out, v);
  } else if constexpr (std::is_same_v<T, float>) {
    AppendFloat32(out, v);
  } else if constexpr (std::is_integral_v<T>) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<std::conditional_t<std::is_signed_v<T>, long long, unsigned long long>>(v));
  } else if constexpr (std::is_enum_v<T> && !fmt::is_formattable<T>::value) {
    AppendV(out, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_same_v<T, Error>) {
    out += v.Message();
  } else if constexpr (detail::IsDuration<T>::value) {
    AppendDuration(out, std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    out += "<nil>";
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v) {
      AppendV(out, *v);
    } else {
      out += "<nil>";
    }
  } else if constexpr (std::is_pointer_v<T>) {
    if (v == nullptr) {
      out += "<nil>";
    } else {
      fmt::format_to(std::back_inserter(out), "{}", fmt::ptr(v));
    }
  } else if constexpr (std::ranges::input_range<T>) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(' ');
      first = false;
      AppendV(out, e);
    }
    out.push_back(']');
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// Joins values into one text: each in its default form, with one space
// between two neighbours when neither of them is a text.
template <class... Args>
std::string Sprint(const Args&... args) {
  std::string out;
  [[maybe_unused]] bool prev_text = false;
  [[maybe_unused]] bool first = true;
  (
      [&] {
        constexpr bool is_text = TextLike<Args>;
        if (!first && !is_text && !prev_text) out.push_back(' ');
        AppendV(out, args);
        prev_text = is_text;
        first = false;
      }(),
      ...);
  return out;
}

}  // namespace bk::text
