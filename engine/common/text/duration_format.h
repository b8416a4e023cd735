// The default text of a duration in messages: "1h2m3.5s", "1.5ms", "2µs",
// "0s"; the largest units first, fractions trimmed of trailing zeros.
#pragma once

#include <chrono>
#include <string>

namespace bk::text {

std::string FormatDuration(std::chrono::nanoseconds d);
void AppendDuration(std::string& out, std::chrono::nanoseconds d);

}  // namespace bk::text
