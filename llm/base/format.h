#ifndef LLM_BASE_FORMAT_H_
#define LLM_BASE_FORMAT_H_

#include <string>
#include <string_view>

namespace tts {

// Renders `s` as a double-quoted, escaped literal: \" and \\; \a \b \f \n \r
// \t \v; \xHH for other control characters (below 0x20, and 0x7F) and for
// every byte that is not part of valid UTF-8; \uHHHH or \UHHHHHHHH for other
// non-printable characters; printable characters (the ASCII space, or Unicode
// categories L, M, N, P, S) as they are. Hex digits are lower case.
// Never fails; pure and thread-safe.
std::string Quote(std::string_view s);

// Renders `v` in fixed point with exactly six digits after the point
// ("1.000000", "-0.000000"), or "+Inf", "-Inf", "NaN". Independent of the
// locale's decimal point. Never fails; pure and thread-safe.
std::string FormatFixed(double v);

// Renders `v` with the fewest significant digits that read back as the same
// double: exponent form d[.ddd]e±XX (at least two exponent digits) when the
// decimal exponent is below -4 or at least 6, otherwise plain decimal with no
// trailing zeros after the point and no trailing point ("1", "0.5", "1e-05",
// "1e+06"); "+Inf", "-Inf", "NaN" for the non-finite values. Never fails;
// pure and thread-safe.
std::string FormatShortest(double v);

// The same for a 32-bit float: the fewest digits that read back as the same
// float, so a value a user wrote as 0.1 renders "0.1", not the digits of its
// widening to double ("0.10000000149011612").
std::string FormatShortest(float v);

}  // namespace tts

#endif  // LLM_BASE_FORMAT_H_
