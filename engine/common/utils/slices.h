// Generic list helpers.
#pragma once

#include <type_traits>
#include <utility>
#include <vector>

namespace bk::utils {

// Builds new lists from old ones, calling the given function once per element in order. Map decays
// the function's result type, so one that returns a reference still yields a list of values.
template <class T, class F>
auto Map(const std::vector<T>& in, F&& f) -> std::vector<std::decay_t<std::invoke_result_t<F&, const T&>>> {
  std::vector<std::decay_t<std::invoke_result_t<F&, const T&>>> out;
  out.reserve(in.size());
  for (const auto& v : in) out.push_back(f(v));
  return out;
}

// Kept elements are copied; the input stays unchanged.
template <class T, class F>
std::vector<T> Filter(const std::vector<T>& in, F&& keep) {
  std::vector<T> out;
  for (const auto& v : in) {
    if (keep(v)) out.push_back(v);
  }
  return out;
}

}  // namespace bk::utils
