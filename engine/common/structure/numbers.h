// Number texts of the option decoder: integers with base prefixes and
// underscores, reals at a given width, and the text forms of reals.
#pragma once

#include "engine/common/errors/error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace bk::structure {

// Base from the prefix: 0x hexadecimal, 0o or a bare leading 0 octal, 0b
// binary, else decimal. A sign is allowed; single underscores may sit
// between digits and after a prefix. The value must fit a signed integer of
// bits bits. Errors read `parsing "<text>": invalid syntax` or
// `parsing "<text>": value out of range`.
Result<int64_t> ParseIntText(std::string_view s, int bits, bool allow_underscores = true);
// The same for unsigned integers; no sign allowed.
Result<uint64_t> ParseUintText(std::string_view s, int bits, bool allow_underscores = true);
// Decimal or exponent notation (and inf/nan words) at 32 or 64 bits; a
// value beyond that width's range is an error.
Result<double> ParseFloatText(std::string_view s, int bits);

// Shortest text that reads back exactly, in exponent form with a capital E
// and a signed exponent of at least two digits: 1.5E+00, 1E+02.
std::string FormatFloatE(double v, int bits);
// Shortest plain form, for paths and messages.
std::string FormatFloatShortest(double v);

}  // namespace bk::structure
