#include "llm/tts_server/text/screen_text.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <utf8proc.h>

#include "llm/tts_server/text/written_forms.h"

namespace tts_server {
namespace {

// How far past its start any construct may look (see the header).
constexpr size_t kLookahead = 2048;

// What At() gives past the text: its end, or the end of what has arrived.
constexpr int kEnd = -1;
constexpr int kMore = -2;
// A byte that is not UTF-8, as a code point.
constexpr int32_t kInvalid = -3;

// Positions found by a lookahead, or these.
constexpr size_t kNone = SIZE_MAX;
constexpr size_t kWait = SIZE_MAX - 1;

constexpr std::string_view kCodeAnnouncement = "Here is a code block.";
constexpr std::string_view kTableAnnouncement = "Here is a table.";

// Prose, with markup taken out, has its written forms (numbers, dates,
// money) read as words; a stretch that more prose could still join into a
// form waits for it, but never for more than kLookahead.
void AppendProse(std::string_view plain, size_t source_begin, bool written_forms, SpokenText& out) {
  if (written_forms) {
    ReadWrittenForms(plain, source_begin, out);
  } else {
    out.AppendVerbatim(plain, source_begin);
  }
}
// How much of `plain` AppendProse can be given now without its reading
// changing when more prose follows (or kLookahead of it, at a character's
// start, when none can and that much waits).
size_t ProseSettledEnd(std::string_view plain, bool written_forms) {
  if (!written_forms) return plain.size();
  const size_t settled = SettledEnd(plain);
  if (settled > 0 || plain.size() <= kLookahead) return settled;
  size_t cut = kLookahead;
  while (cut > 0 && (static_cast<unsigned char>(plain[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// A decoded character: a code point (kInvalid for a byte that is not UTF-8)
// and its length; {kEnd, 0} at the end, {kMore, 0} when it has not all
// arrived.
struct Char {
  int32_t cp;
  size_t len;
};

bool IsAsciiPunct(int32_t c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}
bool IsAsciiAlnum(int c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(int32_t c) { return c >= '0' && c <= '9'; }
bool IsAsciiAlpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsSpace(int32_t cp) {
  if (cp == ' ' || cp == '\t' || cp == '\n' || cp == '\r' || cp == '\f' || cp == '\v') return true;
  if (cp < 0x80) return false;
  const utf8proc_category_t category = utf8proc_category(cp);
  return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP;
}
bool IsPunct(int32_t cp) {
  if (cp < 0) return false;
  if (cp < 0x80) return IsAsciiPunct(cp);
  const utf8proc_category_t category = utf8proc_category(cp);
  return category >= UTF8PROC_CATEGORY_PC && category <= UTF8PROC_CATEGORY_SO;
}
bool IsAlnum(int32_t cp) {
  if (cp < 0) return false;
  if (cp < 0x80) return IsAsciiAlnum(cp);
  const utf8proc_category_t category = utf8proc_category(cp);
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_NO;
}

bool IsRegionalIndicator(int32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }
bool IsPictograph(int32_t cp) {
  if (IsRegionalIndicator(cp)) return true;
  if (cp < 0x2300 || utf8proc_category(cp) != UTF8PROC_CATEGORY_SO) return false;
  return (cp >= 0x1F000 && cp <= 0x1FAFF) || (cp >= 0x2600 && cp <= 0x27BF) || (cp >= 0x2B00 && cp <= 0x2BFF) ||
         (cp <= 0x23FF) || cp == 0x3030 || cp == 0x303D || cp == 0x3297 || cp == 0x3299;
}
// Invisible marks that shape an emoji: variation selectors, the keycap,
// skin tones and tag characters.
bool IsEmojiComponent(int32_t cp) {
  return cp == 0xFE0E || cp == 0xFE0F || cp == 0x20E3 || (cp >= 0x1F3FB && cp <= 0x1F3FF) ||
         (cp >= 0xE0020 && cp <= 0xE007F);
}

// Ends a sentence, so a heading or list item needs no full stop.
bool EndsSentence(int32_t cp) {
  return cp == '.' || cp == '!' || cp == '?' || cp == ':' || cp == ';' || cp == 0x2026 || cp == 0x3002 ||
         cp == 0xFF01 || cp == 0xFF1F;
}
// Closes a quotation or aside; the sentence ends, or not, before it.
bool IsCloser(int32_t cp) {
  return cp == '"' || cp == '\'' || cp == ')' || cp == ']' || cp == 0x2019 || cp == 0x201D || cp == 0xBB;
}

struct EmojiName {
  int32_t cp;
  std::string_view name;
};
// The most common emoji in model answers, by their Unicode names.
constexpr EmojiName kEmojiNames[] = {
    {0x231B, "hourglass"},
    {0x23F0, "alarm clock"},
    {0x2600, "black sun with rays"},
    {0x2601, "cloud"},
    {0x2615, "hot beverage"},
    {0x261D, "white up pointing index"},
    {0x26A0, "warning sign"},
    {0x26A1, "high voltage sign"},
    {0x2705, "white heavy check mark"},
    {0x270C, "victory hand"},
    {0x2714, "heavy check mark"},
    {0x2728, "sparkles"},
    {0x274C, "cross mark"},
    {0x2753, "black question mark ornament"},
    {0x2757, "heavy exclamation mark symbol"},
    {0x2764, "heavy black heart"},
    {0x27A1, "black rightwards arrow"},
    {0x2B06, "upwards black arrow"},
    {0x2B50, "white medium star"},
    {0x1F308, "rainbow"},
    {0x1F30D, "earth globe europe-africa"},
    {0x1F31F, "glowing star"},
    {0x1F389, "party popper"},
    {0x1F38A, "confetti ball"},
    {0x1F3AF, "direct hit"},
    {0x1F3C6, "trophy"},
    {0x1F41B, "bug"},
    {0x1F440, "eyes"},
    {0x1F446, "white up pointing backhand index"},
    {0x1F447, "white down pointing backhand index"},
    {0x1F448, "white left pointing backhand index"},
    {0x1F449, "white right pointing backhand index"},
    {0x1F44B, "waving hand sign"},
    {0x1F44D, "thumbs up sign"},
    {0x1F44E, "thumbs down sign"},
    {0x1F44F, "clapping hands sign"},
    {0x1F495, "two hearts"},
    {0x1F499, "blue heart"},
    {0x1F49A, "green heart"},
    {0x1F49C, "purple heart"},
    {0x1F4A1, "electric light bulb"},
    {0x1F4A5, "collision symbol"},
    {0x1F4A9, "pile of poo"},
    {0x1F4AA, "flexed biceps"},
    {0x1F4AC, "speech balloon"},
    {0x1F4AF, "hundred points symbol"},
    {0x1F4B0, "money bag"},
    {0x1F4BB, "personal computer"},
    {0x1F4C8, "chart with upwards trend"},
    {0x1F4CA, "bar chart"},
    {0x1F4CC, "pushpin"},
    {0x1F4DA, "books"},
    {0x1F4DD, "memo"},
    {0x1F4E2, "public address loudspeaker"},
    {0x1F4E6, "package"},
    {0x1F50D, "left-pointing magnifying glass"},
    {0x1F511, "key"},
    {0x1F512, "lock"},
    {0x1F514, "bell"},
    {0x1F517, "link symbol"},
    {0x1F525, "fire"},
    {0x1F527, "wrench"},
    {0x1F600, "grinning face"},
    {0x1F601, "grinning face with smiling eyes"},
    {0x1F602, "face with tears of joy"},
    {0x1F603, "smiling face with open mouth"},
    {0x1F604, "smiling face with open mouth and smiling eyes"},
    {0x1F605, "smiling face with open mouth and cold sweat"},
    {0x1F609, "winking face"},
    {0x1F60A, "smiling face with smiling eyes"},
    {0x1F60D, "smiling face with heart-shaped eyes"},
    {0x1F60E, "smiling face with sunglasses"},
    {0x1F610, "neutral face"},
    {0x1F614, "pensive face"},
    {0x1F615, "confused face"},
    {0x1F622, "crying face"},
    {0x1F62D, "loudly crying face"},
    {0x1F631, "face screaming in fear"},
    {0x1F642, "slightly smiling face"},
    {0x1F643, "upside-down face"},
    {0x1F644, "face with rolling eyes"},
    {0x1F64C, "person raising both hands in celebration"},
    {0x1F64F, "person with folded hands"},
    {0x1F680, "rocket"},
    {0x1F6A7, "construction sign"},
    {0x1F6A8, "police cars revolving light"},
    {0x1F6E0, "hammer and wrench"},
    {0x1F914, "thinking face"},
    {0x1F917, "hugging face"},
    {0x1F923, "rolling on the floor laughing"},
    {0x1F9E0, "brain"},
};

std::string_view EmojiNameOf(int32_t cp) {
  auto it = std::lower_bound(std::begin(kEmojiNames), std::end(kEmojiNames), cp,
                             [](const EmojiName& e, int32_t c) { return e.cp < c; });
  return it != std::end(kEmojiNames) && it->cp == cp ? it->name : std::string_view();
}

struct Entity {
  std::string_view name, text;
};
constexpr Entity kEntities[] = {
    {"amp", "&"},        {"lt", "<"},          {"gt", ">"},         {"quot", "\""},       {"apos", "'"},
    {"nbsp", " "},       {"ndash", "\u2013"},  {"mdash", "\u2014"}, {"hellip", "\u2026"}, {"lsquo", "\u2018"},
    {"rsquo", "\u2019"}, {"ldquo", "\u201C"},  {"rdquo", "\u201D"}, {"laquo", "\u00AB"},  {"raquo", "\u00BB"},
    {"copy", "\u00A9"},  {"reg", "\u00AE"},    {"trade", "\u2122"}, {"euro", "\u20AC"},   {"pound", "\u00A3"},
    {"yen", "\u00A5"},   {"cent", "\u00A2"},   {"deg", "\u00B0"},   {"times", "\u00D7"},  {"divide", "\u00F7"},
    {"bull", "\u2022"},  {"middot", "\u00B7"}, {"sect", "\u00A7"},  {"para", "\u00B6"},   {"shy", ""},
};

std::string Utf8(int32_t cp) {
  utf8proc_uint8_t bytes[4];
  const utf8proc_ssize_t n = utf8proc_encode_char(cp, bytes);
  return std::string(reinterpret_cast<const char*>(bytes), n > 0 ? n : 0);
}

// The words of a host name: "docs.example.com" -> "docs dot example dot com".
void AppendHostWords(std::string_view host, std::string& out) {
  for (char c : host) {
    if (c == '.') {
      out += " dot ";
    } else if (c == '-') {
      out += " dash ";
    } else {
      out += c;
    }
  }
}

// "jane.doe@example.org" -> "jane dot doe at example dot org".
std::string ReadEmail(std::string_view address) {
  const size_t at = address.rfind('@');
  std::string out;
  for (char c : address.substr(0, at)) {
    switch (c) {
      case '.':
        out += " dot ";
        break;
      case '_':
        out += " underscore ";
        break;
      case '-':
        out += " dash ";
        break;
      case '+':
        out += " plus ";
        break;
      case '%':
        out += " percent ";
        break;
      default:
        out += c;
    }
  }
  out += " at ";
  AppendHostWords(address.substr(at + 1), out);
  return out;
}

// "https://www.example.com:8080/docs_v2/index.html?x=1#top" ->
// "example dot com slash docs v2 slash index html".
std::string ReadUrl(std::string_view url) {
  if (const size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
  } else if (url.size() > 7 && (url.substr(0, 7) == "mailto:" || url.substr(0, 7) == "MAILTO:")) {
    return ReadEmail(url.substr(7));
  } else if (const size_t colon = url.find(':'); colon != std::string_view::npos) {
    url.remove_prefix(colon + 1);  // another scheme, without an authority
  }
  url = url.substr(0, url.find_first_of("?#"));
  size_t host_end = std::min(url.find('/'), url.size());
  std::string_view host = url.substr(0, host_end);
  if (const size_t user = host.rfind('@'); user != std::string_view::npos) host.remove_prefix(user + 1);
  host = host.substr(0, host.find(':'));
  if (host.size() > 4 && (host.substr(0, 4) == "www." || host.substr(0, 4) == "WWW.")) host.remove_prefix(4);
  std::string out;
  AppendHostWords(host, out);
  std::string_view path = url.substr(host_end);
  while (!path.empty()) {
    path.remove_prefix(1);  // the slash
    const std::string_view segment = path.substr(0, path.find('/'));
    path.remove_prefix(segment.size());
    // Words of the segment, split at anything but letters and digits
    // ("%20" included).
    std::string words;
    for (size_t i = 0; i < segment.size(); ++i) {
      const unsigned char c = segment[i];
      if (c == '%' && i + 2 < segment.size() && std::isxdigit(static_cast<unsigned char>(segment[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(segment[i + 2]))) {
        i += 2;
        if (!words.empty() && words.back() != ' ') words += ' ';
        continue;
      }
      if (IsAsciiAlnum(c) || c >= 0x80) {
        words += static_cast<char>(c);
      } else if (!words.empty() && words.back() != ' ') {
        words += ' ';
      }
    }
    while (!words.empty() && words.back() == ' ') words.pop_back();
    if (words.empty()) continue;
    if (!out.empty()) out += " slash ";
    out += words;
  }
  return out;
}

}  // namespace

// Reads the text front to back in steps. A step decides one construct from
// the text at hand and appends its reading, or, when its decision needs
// text that has not arrived, does nothing and waits. Every lookahead reads
// the text through At(), which tells "not yet" apart from "the end", so a
// step decides the same whether the text came at once or in pieces.
class ScreenTextReader::Scanner {
 public:
  using Blocks = ScreenTextOptions::Blocks;

  Scanner(ScreenTextOptions options, bool whole) : options_(options), at_end_(whole) {}

  void Add(std::string_view piece) {
    if (!done_) buffer_.append(piece);
  }
  void End() { at_end_ = true; }

  // Steps while it can; then hands over what is settled.
  SpokenText Run() {
    while (!done_ && Step()) {
    }
    if (at_end_) {
      FlushProse(prose_.size());
    } else {
      for (size_t n; (n = ProseSettledEnd(prose_, options_.written_forms)) > 0;) FlushProse(n);
    }
    buffer_.erase(0, pos_ - base_);
    base_ = pos_;
    return std::exchange(out_, SpokenText());
  }

 private:
  struct Drop {  // markup to be dropped when reached (a closer, a link's tail)
    size_t begin, end;
  };

  int At(size_t p) const {
    if (p < base_ + buffer_.size()) return static_cast<unsigned char>(buffer_[p - base_]);
    return at_end_ ? kEnd : kMore;
  }

  // The character at `p`, not reading at or past `limit`.
  Char Decode(size_t p, size_t limit = kNone) const {
    const int b0 = p < limit ? At(p) : kEnd;
    if (b0 == kMore) return {kMore, 0};
    if (b0 == kEnd) return {kEnd, 0};
    if (b0 < 0x80) return {b0, 1};
    size_t n;
    int32_t cp;
    int lo = 0x80, hi = 0xBF;  // the second byte's range
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      n = 2, cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      n = 3, cp = b0 & 0x0F;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      n = 4, cp = b0 & 0x07;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return {kInvalid, 1};
    }
    for (size_t i = 1; i < n; ++i) {
      const int b = p + i < limit ? At(p + i) : kEnd;
      if (b == kMore) return {kMore, 0};
      if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return {kInvalid, 1};
      cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, n};
  }

  // Moves to `to`, keeping the last character passed (flanking and word
  // starts depend on it).
  void Advance(size_t to) {
    while (pos_ < to) {
      const Char c = Decode(pos_, to);
      if (c.len == 0) {
        pos_ = to, prev_ = kInvalid;
        break;
      }
      prev_ = c.cp;
      pos_ += c.len;
    }
  }

  void NoteSpoken(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
      int32_t cp;
      const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                                  static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
      i += n > 0 ? n : 1;
      if (n <= 0 || IsSpace(cp)) continue;
      has_content_ = true;
      if (!IsCloser(cp)) last_content_ = cp;
    }
    if (!text.empty()) last_out_ = text.back();
  }

  void FlushProse(size_t n) {
    if (n == 0) return;
    AppendProse(std::string_view(prose_).substr(0, n), prose_begin_, options_.written_forms, out_);
    prose_.erase(0, n);
    prose_begin_ += n;
  }

  // Source [pos_, to) is prose.
  void Prose(size_t to) {
    if (!prose_.empty() && prose_begin_ + prose_.size() != pos_) FlushProse(prose_.size());
    if (prose_.empty()) prose_begin_ = pos_;
    const size_t from = prose_.size();
    for (size_t p = pos_; p < to; ++p) prose_ += static_cast<char>(At(p));
    NoteSpoken(std::string_view(prose_).substr(from));
    Advance(to);
  }
  // Source [pos_, to) is read as `spoken`.
  void Read(std::string_view spoken, size_t to) {
    FlushProse(prose_.size());
    out_.AppendReading(spoken, pos_, to);
    NoteSpoken(spoken);
    Advance(to);
  }
  // The source bytes from pos_ to `to`, which have all arrived.
  std::string SourceTo(size_t to) {
    std::string text;
    for (size_t p = pos_; p < to; ++p) text += static_cast<char>(At(p));
    return text;
  }
  void Verbatim(size_t to) {
    FlushProse(prose_.size());
    const std::string text = SourceTo(to);
    out_.AppendVerbatim(text, pos_);
    NoteSpoken(text);
    Advance(to);
  }

  bool Step() {
    while (!drops_.empty() && drops_.front().begin < pos_) drops_.erase(drops_.begin());
    if (!drops_.empty() && drops_.front().begin == pos_) {
      const size_t end = drops_.front().end;
      drops_.erase(drops_.begin());
      Read("", end);
      return true;
    }
    if (line_start_) return BlockStart();
    if (drop_line_) return DropLine();
    return Inline();
  }

  // The end of the line from `from`: the '\n' or the text's end; kNone past
  // the bound.
  size_t LineEnd(size_t from) const {
    for (size_t p = from; p - from <= kLookahead; ++p) {
      const int c = At(p);
      if (c == kMore) return kWait;
      if (c == '\n' || c == kEnd) return p;
    }
    return kNone;
  }

  // The rest of the line is not spoken, or read as code; very long lines
  // go in pieces.
  bool DropLine() {
    size_t end = pos_;
    for (;; ++end) {
      if (end - pos_ > kLookahead) {
        end = pos_ + kLookahead;
        while (end > pos_ + 1 && (At(end) & 0xC0) == 0x80) --end;  // whole characters
        break;
      }
      const int c = At(end);
      if (c == kMore) return false;
      if (c == '\n' || c == kEnd) {
        drop_line_ = false;
        break;
      }
    }
    if (code_line_) {
      CodeWords(end);
    } else if (end > pos_) {
      Read("", end);
    }
    return true;
  }

  // A heading or list item is spoken as a sentence: its full stop goes
  // after its last word.
  void Stop() {
    FlushProse(prose_.size());
    if (needs_stop_ && has_content_ && !EndsSentence(last_content_)) {
      out_.AppendReading(".", pos_, pos_);
      last_out_ = '.';
    }
    needs_stop_ = false;
  }

  void EndLine(size_t after) {
    Stop();
    if (after > pos_) Verbatim(after);
    prev_ = '\n';
    line_start_ = true;
    needs_stop_ = in_heading_ = has_content_ = drop_line_ = code_line_ = table_row_ = false;
    last_content_ = 0;
    drops_.clear();
  }

  // --- Blocks: what a line is, from how it starts.

  enum class Kind { kParagraph, kBlank, kHeading, kListItem, kRule, kFence, kTableHeader, kTableRow };

  // Whether the line from `p` holds only `mark` (at least `least` of them)
  // and blanks: kNone if not, else its end.
  size_t OnlyMarks(size_t p, int mark, int least) const {
    int count = 0;
    for (size_t q = p; q - p <= kLookahead; ++q) {
      const int c = At(q);
      if (c == kMore) return kWait;
      if (c == '\n' || c == kEnd) return count >= least ? q : kNone;
      if (c == mark) {
        ++count;
      } else if (c != ' ' && c != '\t') {
        return kNone;
      }
    }
    return kNone;
  }

  // Whether a closing fence starts the line at `p` (after blanks and quote
  // markers): its line end, or kNone.
  size_t ClosingFence(size_t p) const {
    size_t q = p;
    for (int c; (c = At(q)) == ' ' || c == '\t' || c == '>';) {
      if (++q - p > 64) return kNone;
    }
    if (At(q) == kMore) return kWait;
    if (At(q) != fence_char_) return kNone;
    int run = 0;
    for (; At(q) == fence_char_ && run <= 64; ++q) ++run;
    if (At(q) == kMore) return kWait;
    if (run < fence_len_) return kNone;
    return OnlyMarks(q, ' ', 0);
  }

  // A list marker at `p`: the end of the marker with its space (and a task
  // box), kNone, or kWait.
  size_t ListMarker(size_t p) const {
    size_t q = p;
    const int c = At(p);
    if (c == '-' || c == '*' || c == '+') {
      ++q;
    } else {
      while (At(q) >= '0' && At(q) <= '9' && q - p < 4) ++q;
      if (At(q) == kMore) return kWait;
      if (q == p || q - p > 3 || (At(q) != '.' && At(q) != ')')) return kNone;
      ++q;
    }
    const int after = At(q);
    if (after == kMore) return kWait;
    if (after == '\n' || after == kEnd) return q;
    if (after != ' ' && after != '\t') return kNone;
    ++q;
    // "[ ] " / "[x] ": a task box
    const int b[4] = {At(q), At(q + 1), At(q + 2), At(q + 3)};
    if (b[0] != '[') return q;
    for (int x : b) {
      if (x == kMore) return kWait;
    }
    if ((b[1] == ' ' || b[1] == 'x' || b[1] == 'X') && b[2] == ']' && (b[3] == ' ' || b[3] == '\t')) return q + 4;
    return q;
  }

  // A pipe table's header row at `p` (it starts with '|') is followed by a
  // delimiter row such as "|---|:--:|". Its line end, kNone or kWait.
  size_t TableHeader(size_t p) const {
    const size_t eol = LineEnd(p);
    if (eol == kWait || eol == kNone) return eol;
    if (At(eol) == kEnd) return kNone;
    size_t q = eol + 1;
    for (int c; (c = At(q)) == ' ' || c == '\t' || c == '>';) {
      if (++q - eol > 64) return kNone;
    }
    int dashes = 0, pipes = 0;
    for (size_t r = q; r - q <= kLookahead; ++r) {
      const int c = At(r);
      if (c == kMore) return kWait;
      if (c == '\n' || c == kEnd) return dashes > 0 && pipes > 0 ? eol : kNone;
      if (c == '-') {
        ++dashes;
      } else if (c == '|') {
        ++pipes;
      } else if (c != ':' && c != ' ' && c != '\t') {
        return kNone;
      }
    }
    return kNone;
  }

  bool BlockStart() {
    const size_t start = pos_;
    if (At(start) == kMore) return false;
    if (At(start) == kEnd) {
      done_ = true;
      return false;
    }
    if (in_fence_) {
      const size_t close = ClosingFence(start);
      if (close == kWait) return false;
      line_start_ = false;
      if (close == kNone) {
        drop_line_ = true;
        code_line_ = options_.code_blocks == Blocks::kRead;
      } else {
        in_fence_ = false;
        if (close > start) Read("", close);
      }
      return true;
    }
    // Indentation, then block quote markers.
    size_t p = start;
    int indent = 0;
    for (;; ++p) {
      const int c = At(p);
      if (c == kMore) return false;
      if (c == ' ') {
        ++indent;
      } else if (c == '\t') {
        indent += 4 - indent % 4;
      } else {
        break;
      }
      if (p - start >= kLookahead) break;
    }
    const int first = At(p);
    if (first == '\n' || first == kEnd || (first == '\r' && At(p + 1) == '\n')) {
      if (first == '\r' && At(p + 1) == kMore) return false;
      // A blank line.
      if (p > start) Verbatim(p);
      line_start_ = false;
      prev_blank_ = true;
      in_paragraph_ = in_table_ = false;
      return true;
    }
    if (first == '\r' && At(p + 1) == kMore) return false;
    if (indent >= 4 && (in_indented_code_ || (!in_paragraph_ && !in_list_))) {
      if (!in_indented_code_ && options_.code_blocks != Blocks::kRead) {
        Read(options_.code_blocks == Blocks::kAnnounce ? kCodeAnnouncement : "", p);
      }
      in_indented_code_ = true;
      line_start_ = false;
      drop_line_ = true;
      code_line_ = options_.code_blocks == Blocks::kRead;
      prev_blank_ = false;
      return true;
    }
    bool quoted = false;
    if (indent <= 3) {
      while (At(p) == '>') {
        quoted = true;
        ++p;
        while (At(p) == ' ' || At(p) == '\t') {
          if (p - start > 64) break;
          ++p;
        }
        if (p - start > 64) break;
      }
      if (At(p) == kMore) return false;
    }
    const size_t k = p;
    const int c = At(k);
    const bool shallow = indent <= 3 || in_list_;
    Kind kind = Kind::kParagraph;
    size_t end = k;  // of the block's marker
    if (c == '\n' || c == kEnd || c == '\r') {
      kind = Kind::kBlank;
    } else if (table_delimiter_next_ || (in_table_ && c == '|')) {
      kind = Kind::kTableRow;
    } else if (c == '#' && indent <= 3) {
      size_t q = k;
      while (At(q) == '#' && q - k < 7) ++q;
      const int after = At(q);
      if (after == kMore) return false;
      if (q - k <= 6 && (after == ' ' || after == '\t' || after == '\n' || after == kEnd)) {
        kind = Kind::kHeading;
        end = after == ' ' || after == '\t' ? q + 1 : q;
      }
    } else if ((c == '-' || c == '*' || c == '_' || (c == '=' && in_paragraph_)) && shallow &&
               (end = OnlyMarks(k, c, 3)) != kNone) {
      if (end == kWait) return false;
      kind = Kind::kRule;
    } else if ((c == '`' || c == '~') && shallow) {
      size_t q = k;
      while (At(q) == c && q - k <= 64) ++q;
      if (At(q) == kMore) return false;
      bool fence = q - k >= 3;
      if (fence && c == '`') {  // its info string holds no backtick
        for (size_t r = q; r - q <= kLookahead; ++r) {
          const int x = At(r);
          if (x == kMore) return false;
          if (x == '\n' || x == kEnd) break;
          if (x == '`') {
            fence = false;
            break;
          }
        }
      }
      if (fence) {
        kind = Kind::kFence;
        end = q;
      }
    } else if (c == '|' && indent <= 3) {
      end = TableHeader(k);
      if (end == kWait) return false;
      if (end != kNone) kind = Kind::kTableHeader;
    }
    if (kind == Kind::kParagraph && shallow && (c == '-' || c == '*' || c == '+' || (c >= '0' && c <= '9'))) {
      end = ListMarker(k);
      if (end == kWait) return false;
      if (end != kNone) kind = Kind::kListItem;
    }

    // Decided: read the prefix and the marker.
    if (k > start) quoted ? Read("", k) : Verbatim(k);
    line_start_ = false;
    const bool blank = kind == Kind::kBlank;
    if (prev_blank_ && !blank && indent < 2 && kind == Kind::kParagraph && !quoted) in_list_ = false;
    prev_blank_ = blank;
    in_indented_code_ = false;
    if (kind != Kind::kTableRow) in_table_ = false;
    in_paragraph_ = kind == Kind::kParagraph || kind == Kind::kListItem;
    switch (kind) {
      case Kind::kParagraph:
      case Kind::kBlank:
        break;
      case Kind::kHeading:
        Read("", end);
        needs_stop_ = in_heading_ = true;
        in_list_ = false;
        break;
      case Kind::kListItem:
        Read("", end);
        needs_stop_ = true;
        in_list_ = true;
        break;
      case Kind::kRule:
        Read("", end);
        break;
      case Kind::kFence:
        Read(options_.code_blocks == Blocks::kAnnounce ? kCodeAnnouncement : "", end);
        in_fence_ = true;
        fence_char_ = c;
        fence_len_ = static_cast<int>(end - k);
        drop_line_ = true;
        break;
      case Kind::kTableHeader:
        in_table_ = table_delimiter_next_ = true;
        in_list_ = false;
        if (options_.tables == Blocks::kRead) {
          ReadRow(k);
          break;
        }
        Read(options_.tables == Blocks::kAnnounce ? kTableAnnouncement : "", end);
        break;
      case Kind::kTableRow:
        in_table_ = true;
        if (options_.tables == Blocks::kRead && !table_delimiter_next_) {
          ReadRow(k);
        } else {
          drop_line_ = true;
        }
        table_delimiter_next_ = false;
        break;
    }
    return true;
  }

  // A table row read as a sentence, its cells parted by commas.
  void ReadRow(size_t k) {
    if (At(k) == '|') Read("", k + 1);
    table_row_ = needs_stop_ = true;
  }

  // A cell's '|': a comma, or nothing at the row's end.
  bool Cell() {
    const size_t end = OnlyMarks(pos_ + 1, ' ', 0);
    if (end == kWait) return false;
    if (end == kNone) {
      Read(",", pos_ + 1);
    } else {
      Stop();
      Read("", end);
    }
    return true;
  }

  // --- Inline: a line's text.

  bool Inline() {
    const int c = At(pos_);
    if (c == kMore) return false;
    if (c == kEnd) {
      EndLine(pos_);
      done_ = true;
      return false;
    }
    if (c == '\n') {
      EndLine(pos_ + 1);
      return true;
    }
    switch (c) {
      case '*':
      case '_':
      case '~':
        return Emphasis(c);
      case '`':
        return CodeSpan();
      case '[':
      case '!':
        return Link(c == '!');
      case '<':
        return Angle();
      case '&':
        return EntityRef();
      case '\\':
        return Escape();
      case '#':
        if (in_heading_ && IsSpace(prev_)) return ClosingHashes();
        break;
      case ' ':
      case '\t':
      case '\r':
        if (needs_stop_) return Blanks();
        break;
      case '|':
        if (table_row_) return Cell();
        break;
    }
    const Char ch = Decode(pos_);
    if (ch.cp == kMore) return false;
    if (ch.cp == kInvalid) {  // not UTF-8: nothing an engine could speak
      Read("", pos_ + 1);
      return true;
    }
    if (IsPictograph(ch.cp) || IsEmojiComponent(ch.cp)) return Emoji(ch);
    if (IsAsciiAlnum(c)) return Word();
    Prose(pos_ + ch.len);
    return true;
  }

  // The length of a run of `c` from `p` (at most 64), or kWait.
  size_t RunLength(size_t p, int c) const {
    size_t q = p;
    while (q - p <= 64 && At(q) == c) ++q;
    if (At(q) == kMore) return kWait;
    return q - p;
  }

  // CommonMark's flanking rules, made strict for '*' too: a symbol within
  // a word ("a*b*c") is not emphasis.
  static bool LeftFlanking(int32_t before, int32_t after) {
    return !IsSpace(after) && after != kEnd && (!IsPunct(after) || IsSpace(before) || IsPunct(before));
  }
  static bool RightFlanking(int32_t before, int32_t after) {
    return !IsSpace(before) && (!IsPunct(before) || IsSpace(after) || after == kEnd || IsPunct(after));
  }
  static bool Opens(int32_t before, int32_t after) {
    return LeftFlanking(before, after) && (!RightFlanking(before, after) || IsPunct(before));
  }
  static bool Closes(int32_t before, int32_t after) {
    return RightFlanking(before, after) && (!LeftFlanking(before, after) || IsPunct(after));
  }

  // Where the run of `n` `mark`s that closes an opener at pos_ starts,
  // searching from `from`; kNone or kWait.
  size_t FindCloser(int mark, size_t n, size_t from) const {
    int32_t before = mark;
    for (size_t p = from; p - pos_ < kLookahead;) {
      const int b = At(p);
      if (b == kMore) return kWait;
      if (b == kEnd || b == '\n') return kNone;
      if (b == '\\') {
        const int d = At(p + 1);
        if (d == kMore) return kWait;
        if (IsAsciiPunct(d)) {
          before = d, p += 2;
          continue;
        }
      }
      if (b == mark) {
        const size_t m = RunLength(p, mark);
        if (m == kWait) return kWait;
        const Char after = Decode(p + m);
        if (after.cp == kMore) return kWait;
        if (m == n && Closes(before, after.cp)) return p;
        before = mark, p += m;
        continue;
      }
      const Char ch = Decode(p);
      if (ch.cp == kMore) return kWait;
      before = ch.cp, p += ch.len;
    }
    return kNone;
  }

  bool Emphasis(int mark) {
    const size_t n = RunLength(pos_, mark);
    if (n == kWait) return false;
    const Char after = Decode(pos_ + n);
    if (after.cp == kMore) return false;
    if (n <= 3 && (mark != '~' || n == 2) && Opens(prev_, after.cp)) {
      const size_t close = FindCloser(mark, n, pos_ + n);
      if (close == kWait) return false;
      if (close != kNone) {
        AddDrop({close, close + n});
        Read("", pos_ + n);
        return true;
      }
    }
    Prose(pos_ + n);
    return true;
  }

  void AddDrop(Drop drop) {
    auto it =
        std::lower_bound(drops_.begin(), drops_.end(), drop.begin, [](const Drop& d, size_t b) { return d.begin < b; });
    drops_.insert(it, drop);
  }

  bool CodeSpan() {
    const size_t n = RunLength(pos_, '`');
    if (n == kWait) return false;
    size_t close = kNone;
    for (size_t p = pos_ + n; p - pos_ < kLookahead;) {
      const int b = At(p);
      if (b == kMore) return false;
      if (b == kEnd || b == '\n') break;
      if (b != '`') {
        ++p;
        continue;
      }
      const size_t m = RunLength(p, '`');
      if (m == kWait) return false;
      if (m == n) {
        close = p;
        break;
      }
      p += m;
    }
    if (close == kNone) {
      Prose(pos_ + n);
      return true;
    }
    Read("", pos_ + n);
    CodeWords(close);
    Read("", close + n);
    return true;
  }

  // Code up to `end` read by its words: '_' and "::" part them, '.' between
  // them is "dot".
  void CodeWords(size_t end) {
    const size_t close = end;
    while (pos_ < close) {
      const int b = At(pos_);
      if (b == '_') {
        Read(" ", pos_ + 1);
      } else if (b == ':' && At(pos_ + 1) == ':' && pos_ + 1 < close) {
        Read(" ", pos_ + 2);
      } else if (b == '.' && IsAlnum(prev_) && pos_ + 1 < close && IsAsciiAlnum(At(pos_ + 1)) &&
                 !(IsDigit(prev_) && IsDigit(At(pos_ + 1)))) {  // "1.2" is a number
        Read(" dot ", pos_ + 1);
      } else if (Decode(pos_, close).cp == kInvalid) {
        Read("", pos_ + 1);
      } else {
        size_t q = pos_;
        for (Char ch; q < close && (ch = Decode(q, close)).cp != kInvalid;) {
          if (q > pos_ && (ch.cp == '_' || ch.cp == '.' || ch.cp == ':')) break;
          q += ch.len;
        }
        Verbatim(q);
      }
    }
  }

  // Where the bracket that closes one opened before `from` is; kNone, kWait.
  size_t FindBracket(size_t from, int open, int close) const {
    int depth = 1;
    for (size_t p = from; p - pos_ < kLookahead; ++p) {
      const int b = At(p);
      if (b == kMore) return kWait;
      if (b == kEnd || b == '\n') return kNone;
      if (b == '\\') {
        const int d = At(p + 1);
        if (d == kMore) return kWait;
        if (d == kEnd || d == '\n') return kNone;
        ++p;
      } else if (b == open) {
        ++depth;
      } else if (b == close && --depth == 0) {
        return p;
      }
    }
    return kNone;
  }

  // [text](destination) and ![alt](destination): read by text; the rest
  // is dropped when the text has been read.
  bool Link(bool image) {
    const size_t open = pos_ + (image ? 2 : 1);
    if (image) {
      const int b = At(pos_ + 1);
      if (b == kMore) return false;
      if (b != '[') {
        Prose(pos_ + 1);
        return true;
      }
    }
    const size_t text_end = FindBracket(open, '[', ']');
    if (text_end == kWait) return false;
    size_t end = kNone;
    if (text_end != kNone) {
      const int paren = At(text_end + 1);
      if (paren == kMore) return false;
      if (paren == '(') {
        end = FindBracket(text_end + 2, '(', ')');
        if (end == kWait) return false;
      }
    }
    if (end == kNone) {
      Prose(pos_ + 1);
      return true;
    }
    AddDrop({text_end, end + 1});
    Read("", open);
    return true;
  }

  // "<...>": an autolink (read as an address), an HTML tag or comment
  // (dropped), or a plain '<'.
  bool Angle() {
    // A tag or autolink: '<' up to the first '>' on the line.
    size_t close = kNone;
    bool blank = false;  // or anything else an address cannot hold
    for (size_t p = pos_ + 1; p - pos_ < kLookahead; ++p) {
      const int b = At(p);
      if (b == kMore) return false;
      if (b == kEnd || b == '\n' || b == '<') break;
      if (b == '>') {
        close = p;
        break;
      }
      if (b == ' ' || b == '\t' || b >= 0x80) blank = true;  // addresses are ASCII here, as in prose
    }
    const int first = At(pos_ + 1);
    if (close != kNone && !blank && close > pos_ + 1) {
      std::string inner;
      for (size_t p = pos_ + 1; p < close; ++p) inner += static_cast<char>(At(p));
      size_t scheme = 0;
      while (scheme < inner.size() && scheme <= 32 &&
             (IsAsciiAlnum(inner[scheme]) || inner[scheme] == '+' || inner[scheme] == '.' || inner[scheme] == '-')) {
        ++scheme;
      }
      if (scheme >= 2 && scheme < inner.size() && inner[scheme] == ':' && IsAsciiAlpha(inner[0])) {
        Read(ReadUrl(inner), close + 1);
        return true;
      }
      const size_t at = inner.find('@');
      if (at != std::string::npos && at > 0 && inner.find('.', at) != std::string::npos &&
          inner.find_first_of("<>()[]\\,;:\"", 0) == std::string::npos) {
        Read(ReadEmail(inner), close + 1);
        return true;
      }
    }
    if (first == kMore) return false;
    const bool tag = IsAsciiAlpha(first) || (first == '/' && IsAsciiAlpha(At(pos_ + 2)));
    if (first == '/' && At(pos_ + 2) == kMore) return false;
    if (tag && close != kNone) {
      Read("", close + 1);
      return true;
    }
    if (first == '!') {  // a comment, on one line
      const int b[3] = {At(pos_ + 2), At(pos_ + 3), At(pos_ + 4)};
      if (b[0] == kMore || (b[0] == '-' && b[1] == kMore)) return false;
      if (b[0] == '-' && b[1] == '-') {
        for (size_t p = pos_ + 4; p - pos_ < kLookahead; ++p) {
          const int x = At(p);
          if (x == kMore || (x == '-' && (At(p + 1) == kMore || (At(p + 1) == '-' && At(p + 2) == kMore)))) {
            return false;
          }
          if (x == kEnd || x == '\n') break;
          if (x == '-' && At(p + 1) == '-' && At(p + 2) == '>') {
            Read("", p + 3);
            return true;
          }
        }
      }
    }
    Prose(pos_ + 1);
    return true;
  }

  bool EntityRef() {
    std::string name;
    size_t p = pos_ + 1;
    bool closed = false;
    for (; p - pos_ <= 33; ++p) {
      const int b = At(p);
      if (b == kMore) return false;
      closed = b == ';';
      if (closed || !(IsAsciiAlnum(b) || (b == '#' && p == pos_ + 1))) break;
      name += static_cast<char>(b);
    }
    if (closed && !name.empty()) {
      if (name[0] == '#') {
        const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
        const std::string digits = name.substr(hex ? 2 : 1);
        int64_t cp = 0;
        bool ok = !digits.empty() && digits.size() <= 7;
        for (char d : digits) {
          if (!ok) break;
          if (d >= '0' && d <= '9') {
            cp = cp * (hex ? 16 : 10) + (d - '0');
          } else if (hex && std::isxdigit(static_cast<unsigned char>(d))) {
            cp = cp * 16 + (std::tolower(static_cast<unsigned char>(d)) - 'a' + 10);
          } else {
            ok = false;
          }
        }
        if (ok) {
          const bool valid = cp > 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
          Read(valid ? Utf8(static_cast<int32_t>(cp)) : "", p + 1);
          return true;
        }
      } else {
        for (const Entity& entity : kEntities) {
          if (entity.name == name) {
            Read(entity.text, p + 1);
            return true;
          }
        }
      }
    }
    Prose(pos_ + 1);
    return true;
  }

  bool Escape() {
    const int next = At(pos_ + 1);
    if (next == kMore) return false;
    if (IsAsciiPunct(next)) {
      Read("", pos_ + 1);
      Prose(pos_ + 1);
    } else if (next == '\n') {  // a hard line break
      Read("", pos_ + 1);
    } else {
      Prose(pos_ + 1);
    }
    return true;
  }

  // A heading's closing "##" (before the line's end) is dropped.
  bool ClosingHashes() {
    const size_t run = RunLength(pos_, '#');
    if (run == kWait) return false;
    const size_t end = OnlyMarks(pos_ + run, ' ', 0);
    if (end == kWait) return false;
    if (end == kNone) {
      Prose(pos_ + run);
    } else {
      Read("", end);
    }
    return true;
  }

  // Blanks in a line that needs a full stop: at the line's end (or before
  // a heading's closing hashes) the stop goes before them.
  bool Blanks() {
    size_t q = pos_;
    for (int b; q - pos_ < kLookahead && ((b = At(q)) == ' ' || b == '\t' || b == '\r');) ++q;
    const int next = q - pos_ < kLookahead ? At(q) : 0;
    if (next == kMore) return false;
    if (next == '#' && in_heading_) {
      const size_t run = RunLength(q, '#');
      if (run == kWait) return false;
      const size_t end = OnlyMarks(q + run, ' ', 0);
      if (end == kWait) return false;
      if (end != kNone) {
        Stop();
        Read("", end);
        return true;
      }
    }
    if (next == '|' && table_row_) {  // the row's last pipe
      const size_t end = OnlyMarks(q + 1, ' ', 0);
      if (end == kWait) return false;
      if (end != kNone) {
        Stop();
        Read("", end);
        return true;
      }
    }
    if (next == '\n' || next == kEnd) Stop();
    Prose(q);
    return true;
  }

  // An emoji with its modifiers, and those joined to it.
  bool Emoji(Char first) {
    size_t p = pos_ + first.len;
    bool joinable = IsPictograph(first.cp);
    int flags = IsRegionalIndicator(first.cp) ? 1 : 0;
    Char next{};
    for (int parts = 0; parts < 32; ++parts) {
      next = Decode(p);
      if (next.cp == kMore) return false;
      if (next.len == 0 || next.cp == kInvalid) break;
      if (IsEmojiComponent(next.cp)) {
        p += next.len;
      } else if (flags == 1 && IsRegionalIndicator(next.cp)) {
        flags = 2;
        p += next.len;
      } else if (next.cp == 0x200D && joinable) {
        const Char joined = Decode(p + next.len);
        if (joined.cp == kMore) return false;
        if (joined.len == 0 || !IsPictograph(joined.cp)) break;
        p += next.len + joined.len;
      } else {
        break;
      }
    }
    next = Decode(p);
    if (next.cp == kMore) return false;
    std::string spoken;
    if (options_.emoji == ScreenTextOptions::Emoji::kName) {
      if (const std::string_view name = EmojiNameOf(first.cp); !name.empty()) {
        if (last_out_ != 0 && !IsSpace(static_cast<unsigned char>(last_out_))) spoken += ' ';
        spoken += name;
        if (next.len > 0 && !IsSpace(next.cp) && !IsPunct(next.cp)) spoken += ' ';
      }
    }
    Read(spoken, p);
    return true;
  }

  // A word from an ASCII letter or digit: an address, or prose.
  bool Word() {
    const bool starts = !IsAlnum(prev_) && prev_ != '/' && prev_ != '.' && prev_ != '@' && prev_ != '-' &&
                        prev_ != '_' && prev_ != ':' && prev_ != '+' && prev_ != '%';
    if (starts) {
      const size_t url = UrlEnd();
      if (url == kWait) return false;
      if (url != kNone) {
        Read(ReadUrl(SourceTo(url)), url);
        return true;
      }
      const size_t email = EmailEnd();
      if (email == kWait) return false;
      if (email != kNone) {
        Read(ReadEmail(SourceTo(email)), email);
        return true;
      }
    }
    size_t q = pos_;
    while (q - pos_ < kLookahead && IsAsciiAlnum(At(q))) ++q;
    if (q - pos_ < kLookahead && At(q) == kMore) return false;
    Prose(q);
    return true;
  }

  // Whether `prefix` (lower case) is at `p`, in any case.
  int Prefix(size_t p, std::string_view prefix) const {
    for (size_t i = 0; i < prefix.size(); ++i) {
      const int b = At(p + i);
      if (b == kMore) return kMore;
      if (b < 0 || std::tolower(b) != prefix[i]) return 0;
    }
    return 1;
  }

  // The end of a URL at pos_ (http://, https://, www.), or kNone, kWait.
  size_t UrlEnd() const {
    size_t host = kNone;
    for (std::string_view scheme : {"https://", "http://", "www."}) {
      const int match = Prefix(pos_, scheme);
      if (match == kMore) return kWait;
      if (match == 1) {
        host = pos_ + scheme.size();
        break;
      }
    }
    if (host == kNone) return kNone;
    const size_t limit = drops_.empty() ? kNone : drops_.front().begin;
    size_t end = host;
    for (; end - pos_ < kLookahead && end < limit; ++end) {
      const int b = At(end);
      if (b == kMore) return kWait;
      if (b == kEnd || b <= ' ' || b >= 0x7F || b == '<' || b == '>' || b == '"' || b == '`') break;
    }
    // Trailing punctuation belongs to the sentence, as does a ')' that
    // opened before the URL.
    while (end > host) {
      const int b = At(end - 1);
      if (b == ')') {
        int balance = 0;
        for (size_t p = pos_; p < end; ++p) balance += At(p) == '(' ? 1 : At(p) == ')' ? -1 : 0;
        if (balance >= 0) break;
      } else if (std::string_view(".,:;!?'*_~]").find(static_cast<char>(b)) == std::string_view::npos) {
        break;
      }
      --end;
    }
    if (end == host || !IsAsciiAlnum(At(host))) return kNone;
    return end;
  }

  // The end of an e-mail address at pos_, or kNone, kWait.
  size_t EmailEnd() const {
    auto local = [](int b) { return IsAsciiAlnum(b) || b == '.' || b == '_' || b == '-' || b == '+' || b == '%'; };
    size_t at = pos_;
    while (at - pos_ <= 64 && local(At(at))) ++at;
    const int b = At(at);
    if (b == kMore) return kWait;
    if (b != '@' || at - pos_ > 64) return kNone;
    const size_t domain = at + 1;
    size_t end = domain;
    while (end - domain <= 255 && (IsAsciiAlnum(At(end)) || At(end) == '.' || At(end) == '-')) ++end;
    if (At(end) == kMore) return kWait;
    while (end > domain && !IsAsciiAlnum(At(end - 1))) --end;
    bool dot = false;
    for (size_t p = domain; p < end; ++p) dot = dot || (At(p) == '.' && IsAsciiAlnum(At(p + 1)));
    if (end - domain > 255 || !dot || !IsAsciiAlnum(At(domain))) return kNone;
    return end;
  }

  const ScreenTextOptions options_;
  bool at_end_;
  bool done_ = false;
  std::string buffer_;  // the source from base_ on
  size_t base_ = 0;
  size_t pos_ = 0;
  int32_t prev_ = '\n';  // the character before pos_
  SpokenText out_;
  std::string prose_;  // prose not yet appended: the source from prose_begin_
  size_t prose_begin_ = 0;
  std::vector<Drop> drops_;  // by begin

  // This line.
  bool line_start_ = true, drop_line_ = false, code_line_ = false, table_row_ = false;
  bool needs_stop_ = false, in_heading_ = false, has_content_ = false;
  int32_t last_content_ = 0;
  char last_out_ = 0;  // the last byte spoken

  // The lines before.
  bool prev_blank_ = true, in_paragraph_ = false, in_list_ = false, in_indented_code_ = false;
  bool in_fence_ = false, in_table_ = false, table_delimiter_next_ = false;
  int fence_char_ = 0, fence_len_ = 0;
};

SpokenText ReadScreenText(std::string_view source, const ScreenTextOptions& options) {
  ScreenTextReader::Scanner scanner(options, /*whole=*/true);
  scanner.Add(source);
  return scanner.Run();
}

ScreenTextReader::ScreenTextReader(ScreenTextOptions options)
    : scanner_(std::make_unique<Scanner>(options, /*whole=*/false)) {}
ScreenTextReader::~ScreenTextReader() = default;
ScreenTextReader::ScreenTextReader(ScreenTextReader&&) noexcept = default;
ScreenTextReader& ScreenTextReader::operator=(ScreenTextReader&&) noexcept = default;

SpokenText ScreenTextReader::Feed(std::string_view piece) {
  scanner_->Add(piece);
  return scanner_->Run();
}

SpokenText ScreenTextReader::Finish() {
  scanner_->End();
  return scanner_->Run();
}

void AppendSettled(const SpokenText& piece, SpokenText& whole) {
  for (const SpokenText::Part& part : piece.parts()) {
    const std::string_view spoken =
        std::string_view(piece.text()).substr(part.spoken_begin, part.spoken_end - part.spoken_begin);
    if (part.verbatim) {
      whole.AppendVerbatim(spoken, part.source_begin);
    } else {
      whole.AppendReading(spoken, part.source_begin, part.source_end);
    }
  }
}

}  // namespace tts_server
