// Copyright korvane authors.
//
// The default text form of a value (%v) and the two print rules that log
// helpers and console printers share:
//  - Sprint: values in their default text form, a blank between two neighbours
//    when neither of them is text;
//  - Sprintln: values separated by single blanks, then a newline.
// A Status prints as its message; bool as true/false; floats in the shortest
// form that reads back. Text is std::string, std::string_view, const char* and
// char arrays; a single char is not text (it prints as its number, as a byte).
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/status.h"
#include "base/text.h"

namespace korvane::text {

template <typename T>
inline constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view> &&
                                !std::is_same_v<std::decay_t<T>, std::nullptr_t>;

template <typename T>
void AppendText(std::string& out, const T& v) {
  using D = std::decay_t<T>;
  if constexpr (kIsText<T>) {
    out += std::string_view(v);
  } else if constexpr (std::is_same_v<D, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<D, Status>) {
    out += v.ok() ? std::string_view("<nil>") : std::string_view(v.message());
  } else if constexpr (std::is_same_v<D, float>) {
    out += FormatFloat32(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    out += FormatFloat(static_cast<double>(v));
  } else if constexpr (std::is_integral_v<D>) {
    fmt::format_to(
        std::back_inserter(out), "{}",
        static_cast<std::conditional_t<std::is_signed_v<D>, long long, unsigned long long>>(v));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// %v of one value.
template <typename T>
std::string ToText(const T& v) {
  std::string out;
  AppendText(out, v);
  return out;
}

namespace detail {
template <typename T, typename... Rest>
void sprintInto(std::string& out, bool prevText, const T& v, const Rest&... rest) {
  constexpr bool isText = kIsText<T>;
  if (!prevText && !isText) out += ' ';
  AppendText(out, v);
  if constexpr (sizeof...(Rest) > 0) sprintInto(out, isText, rest...);
}
}  // namespace detail

template <typename... A>
std::string Sprint(const A&... a) {
  std::string out;
  if constexpr (sizeof...(A) > 0) detail::sprintInto(out, true, a...);
  return out;
}

template <typename... A>
std::string Sprintln(const A&... a) {
  std::string out;
  bool first = true;
  ((first ? void() : void(out += ' '), first = false, AppendText(out, a)), ...);
  out += '\n';
  return out;
}

}  // namespace korvane::text
