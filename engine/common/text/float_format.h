// Shortest round-trip float texts in the two shapes the engine writes:
// the default print form of messages ("1e+06", "0.0001", "+Inf") and the
// JSON number form ("1000000", "1e-7").
#pragma once

#include <string>

namespace bk::text {

// Shortest digits that read back to the same value; exponent form when the
// decimal exponent is below -4 or at least 6, with at least two exponent
// digits ("1.5e+06", "1e-05"). Infinities are "+Inf"/"-Inf", NaN is "NaN".
std::string FormatFloat(double v);
std::string FormatFloat32(float v);
void AppendFloat(std::string& out, double v);
void AppendFloat32(std::string& out, float v);

// JSON number: plain decimal unless |v| < 1e-6 or |v| >= 1e21, then
// exponent form without a leading zero in a negative exponent ("1e-7").
// Not-a-number and infinities have no JSON form; they are written as null.
void AppendJSONFloat(std::string& out, double v);
void AppendJSONFloat32(std::string& out, float v);
std::string FormatJSONFloat(double v);

}  // namespace bk::text
