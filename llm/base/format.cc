#include "llm/base/format.h"

#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

namespace tts {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Appends `width` lower-case hex digits of `value` after a backslash and `tag`.
void AppendHexEscape(std::string& out, char tag, unsigned long value, int width) {
  out.push_back('\\');
  out.push_back(tag);
  for (int shift = 4 * (width - 1); shift >= 0; shift -= 4) {
    out.push_back(kHexDigits[(value >> shift) & 0xF]);
  }
}

bool IsPrintable(utf8proc_int32_t code_point) {
  if (code_point == ' ') return true;
  switch (utf8proc_category(code_point)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:  // Z*, C* (control, format, surrogate, private use, unassigned)
      return false;
  }
}

// Appends the rendering of one decoded character whose UTF-8 form is `raw`.
void AppendCodePoint(std::string& out, utf8proc_int32_t code_point, std::string_view raw) {
  switch (code_point) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (code_point < 0x20 || code_point == 0x7F) {
    AppendHexEscape(out, 'x', static_cast<unsigned long>(code_point), 2);
  } else if (IsPrintable(code_point)) {
    out.append(raw);
  } else if (code_point < 0x10000) {
    AppendHexEscape(out, 'u', static_cast<unsigned long>(code_point), 4);
  } else {
    AppendHexEscape(out, 'U', static_cast<unsigned long>(code_point), 8);
  }
}

std::string NonFinite(double v) {
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-Inf" : "+Inf";
}

// Shortest round-trip digits of finite `v` in C's %e layout, e.g. "1.5e-05":
// the fewest that read back as the same value of v's own type.
template <typename Float>
std::string ShortestScientific(Float v) {
  char buf[64];
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec == std::errc()) return std::string(buf, end);
#endif
  // Without floating-point to_chars: the least precision that reads back
  // exactly. The C locale holds (the program never calls setlocale), so the
  // decimal point is '.'.
  for (int precision = 0; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*e", precision, static_cast<double>(v));
    if (static_cast<Float>(std::strtod(buf, nullptr)) == v) break;
  }
  return buf;
}

// %g's layout for the digits of `scientific` (ShortestScientific's form):
// plain notation for exponents -4..5, the scientific form otherwise.
std::string ShortestLayout(const std::string& scientific) {
  const size_t e = scientific.find('e');
  const int exponent = std::atoi(scientific.c_str() + e + 1);
  if (exponent < -4 || exponent >= 6) return scientific;

  std::string sign;
  std::string digits;
  for (size_t i = 0; i < e; ++i) {
    char c = scientific[i];
    if (c == '-') {
      sign = "-";
    } else if (c >= '0' && c <= '9') {
      digits.push_back(c);
    }
  }
  if (exponent < 0) {
    return sign + "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  }
  const size_t integer_digits = static_cast<size_t>(exponent) + 1;
  if (digits.size() <= integer_digits) {
    return sign + digits + std::string(integer_digits - digits.size(), '0');
  }
  return sign + digits.substr(0, integer_digits) + "." + digits.substr(integer_digits);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  size_t pos = 0;
  while (pos < s.size()) {
    utf8proc_int32_t code_point = -1;
    utf8proc_ssize_t length = utf8proc_iterate(bytes + pos, static_cast<utf8proc_ssize_t>(s.size() - pos), &code_point);
    if (length <= 0) {
      // Not valid UTF-8 here: escape this byte alone and resynchronise after it.
      AppendHexEscape(out, 'x', bytes[pos], 2);
      ++pos;
      continue;
    }
    AppendCodePoint(out, code_point, s.substr(pos, static_cast<size_t>(length)));
    pos += static_cast<size_t>(length);
  }
  out.push_back('"');
  return out;
}

std::string FormatFixed(double v) {
  if (!std::isfinite(v)) return NonFinite(v);
  // Up to 309 integer digits, the point, six decimals and a sign.
  char buf[400];
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
  if (ec == std::errc()) return std::string(buf, end);
#endif
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

std::string FormatShortest(double v) {
  if (!std::isfinite(v)) return NonFinite(v);
  return ShortestLayout(ShortestScientific(v));
}

std::string FormatShortest(float v) {
  if (!std::isfinite(v)) return NonFinite(v);
  return ShortestLayout(ShortestScientific(v));
}

}  // namespace tts
