// Fuzzes Quote (the %q rendering). Checks that the result is enclosed in
// double quotes, is valid UTF-8, holds no raw control byte and no raw
// character outside the printable categories, uses lower-case hex digits, and
// that reading its escapes back gives the input bytes exactly.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <utf8proc.h>

#include "llm/base/format.h"

namespace {

void Check(bool ok, const char* what, std::string_view quoted) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\nquoted: %.*s\n", what, static_cast<int>(quoted.size()), quoted.data());
    std::abort();
  }
}

// A printable character as Quote leaves it: the ASCII space, or a code point
// in the categories L, M, N, P, S.
bool Printable(utf8proc_int32_t cp) {
  if (cp == ' ') return true;
  switch (utf8proc_category(cp)) {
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
    default:
      return false;
  }
}

// The value of `n` lower-case hex digits at text[at], or nullopt.
std::optional<uint32_t> LowerHex(std::string_view text, size_t at, size_t n) {
  if (at + n > text.size()) return std::nullopt;
  uint32_t v = 0;
  for (size_t i = at; i < at + n; ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      v = v * 16 + static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v = v * 16 + static_cast<uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

// Reads the body of a quoted literal back into bytes; nullopt when it is
// not a well-formed literal.
std::optional<std::string> Unquote(std::string_view body) {
  std::string out;
  for (size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (c == '"') return std::nullopt;  // an unescaped quote inside
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= body.size()) return std::nullopt;
    const char kind = body[i + 1];
    i += 2;
    switch (kind) {
      case '"':
        out.push_back('"');
        continue;
      case '\\':
        out.push_back('\\');
        continue;
      case 'a':
        out.push_back('\a');
        continue;
      case 'b':
        out.push_back('\b');
        continue;
      case 'f':
        out.push_back('\f');
        continue;
      case 'n':
        out.push_back('\n');
        continue;
      case 'r':
        out.push_back('\r');
        continue;
      case 't':
        out.push_back('\t');
        continue;
      case 'v':
        out.push_back('\v');
        continue;
      default:
        break;
    }
    const size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
    if (digits == 0) return std::nullopt;
    const std::optional<uint32_t> v = LowerHex(body, i, digits);
    if (!v) return std::nullopt;
    i += digits;
    if (kind == 'x') {
      out.push_back(static_cast<char>(*v));
      continue;
    }
    // A \u or \U escape stands for a valid code point that is not printable.
    const auto cp = static_cast<utf8proc_int32_t>(*v);
    if (!utf8proc_codepoint_valid(cp) || Printable(cp)) return std::nullopt;
    utf8proc_uint8_t encoded[4];
    const utf8proc_ssize_t n = utf8proc_encode_char(cp, encoded);
    out.append(reinterpret_cast<const char*>(encoded), static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string quoted = tts::Quote(input);

  Check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', "not enclosed in quotes", quoted);
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(quoted.data());
  for (size_t i = 0; i < quoted.size();) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(quoted.size() - i), &cp);
    Check(n > 0, "not valid UTF-8", quoted);
    Check(cp >= 0x20 && cp != 0x7f, "a raw control byte", quoted);
    Check(cp < 0x80 || Printable(cp), "a raw non-printable character", quoted);
    i += static_cast<size_t>(n);
  }
  const std::optional<std::string> back = Unquote(std::string_view(quoted).substr(1, quoted.size() - 2));
  Check(back.has_value(), "escapes do not read back", quoted);
  Check(*back == input, "reads back as other bytes", quoted);
  return 0;
}
