/*
 * Reads pronunciation entries from a line format or from PLS XML and rewrites spoken text with
 * them, keeping the link back to the source. Parse and Load choose the parser by content; both
 * parsers collect through FileEntries, so a key repeated within a file is an error, while Merge
 * lets a later file win over an earlier one. Keys and text must pass through the same
 * AppendComparable, or the trie lookups in Apply miss. A Lexicon is handed out as const once
 * built; LexiconHolder reloads by swapping in a whole new one, so callers keep the one they
 * already hold.
 */
#include "llm/tts_server/text/lexicon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

#include "llm/tts_server/text/word_characters.h"

namespace tts_server {
namespace {

using tts::Error;
using tts::Result;

// The two ways of comparing keys with text.
enum Rule { kFolded = 0, kExact = 1 };
// Sizes the per-rule arrays, which are indexed by Rule, so it must grow with the enum.
constexpr int kRules = 2;

// One step of the trie that stands for a run of white space.
constexpr char32_t kSpaceStep = U' ';

bool IsSpace(char32_t c) {
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') return true;
  // Category Zs brings in spaces such as the no-break space U+00A0 and the ideographic space
  // U+3000, so a key written with a plain space matches them too.
  return c > 0x7F && utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ZS;
}

bool IsApostrophe(char32_t c) { return c == U'\'' || c == U'\u2019'; }

// Appends what `c` is compared as under `rule`: its canonical decomposition,
// case folded for kFolded; both apostrophes as one.
void AppendComparable(char32_t c, Rule rule, std::u32string& out) {
  if (IsApostrophe(c)) {
    out.push_back(U'\'');
    return;
  }
  // ASCII has no decomposition, so the common case skips the library call.
  if (c < 0x80) {
    out.push_back(rule == kFolded && c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    return;
  }
  utf8proc_int32_t buffer[32];
  // Decomposing lets both spellings of an accented letter match: ü becomes u and U+0308 whether it
  // was written as one code point or two. Folding can also lengthen a character, as ß becomes ss.
  const utf8proc_option_t options =
      static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | (rule == kFolded ? UTF8PROC_CASEFOLD : 0));
  int boundclass = 0;
  const utf8proc_ssize_t n =
      utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), buffer, std::size(buffer), options, &boundclass);
  // The library returns a negative number on error, or the size it needs when the buffer is too
  // small; either way the character is compared as itself.
  if (n < 0 || n > static_cast<utf8proc_ssize_t>(std::size(buffer))) {
    out.push_back(c);
    return;
  }
  for (utf8proc_ssize_t i = 0; i < n; ++i) out.push_back(static_cast<char32_t>(buffer[i]));
}

// A text cut into code points, with where each begins. Bytes that are not
// UTF-8 count as one non-word character each.
struct CodePoints {
  std::vector<char32_t> code;
  std::vector<size_t> offset;  // one more than `code`: the text's end

  // For "Zürich" this gives six code points with offsets 0, 1, 3, 4, 5, 6 and the closing 7,
  // because ü takes two bytes. The closing offset lets a range that ends at the last code point be
  // turned into bytes without a special case.
  explicit CodePoints(std::string_view text) {
    code.reserve(text.size());
    offset.reserve(text.size() + 1);
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    size_t at = 0;
    while (at < text.size()) {
      utf8proc_int32_t c = 0;
      utf8proc_ssize_t n = utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &c);
      // Moving on by one byte guarantees progress, and the bad byte keeps its own offset, so it
      // can later be copied through unchanged.
      if (n <= 0) {
        c = 0xFFFD;
        n = 1;
      }
      code.push_back(static_cast<char32_t>(c));
      offset.push_back(at);
      at += static_cast<size_t>(n);
    }
    offset.push_back(text.size());
  }
  size_t size() const { return code.size(); }
};

// Makes the same walk as CodePoints but stops at the first bad byte. Empty text is valid.
bool IsValidUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  size_t at = 0;
  while (at < text.size()) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &c);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Strips ASCII blanks only. Their byte values never occur inside a multi-byte UTF-8 sequence, so
// characters stay whole. The result points into the caller's bytes and must not outlive them.
std::string_view Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A key as the trie holds it, and what its ends need of the text around.
struct Comparable {
  // The flags come from the key as written, before decomposition. A key such as C++ starts in a
  // word but does not end in one, so it may be followed directly by a letter.
  std::u32string steps;
  bool starts_in_word = false, ends_in_word = false;
};

// `key` (valid UTF-8, trimmed, not empty) under `rule`: runs of white space
// become one kSpaceStep.
Comparable ComparableKey(std::string_view key, Rule rule) {
  const CodePoints points(key);
  Comparable result;
  bool in_space = false;
  for (char32_t c : points.code) {
    if (IsSpace(c)) {
      // Only the first space of a run adds a step, so "new  york" and "new york" give the same
      // key.
      if (!in_space) result.steps.push_back(kSpaceStep);
      in_space = true;
      continue;
    }
    in_space = false;
    AppendComparable(c, rule, result.steps);
  }
  result.starts_in_word = !points.code.empty() && IsLetterMarkOrNumber(points.code.front());
  result.ends_in_word = !points.code.empty() && IsLetterMarkOrNumber(points.code.back());
  return result;
}

// Keys to entries, one code point per step. Nodes are numbers, the root 0;
// edges are one hash table, so a step costs one lookup whatever the size.
class Trie {
 public:
  // The root exists from the start and leads to no entry.
  Trie() : entry_(1, -1) {}

  // Makes `key` lead to `entry`, replacing what it led to before.
  void Insert(std::u32string_view key, int32_t entry) {
    uint32_t node = 0;
    for (char32_t c : key) {
      // A new node's number is the size of entry_ before the push below, so the two must stay
      // together: entry_ always has one slot for each node.
      auto [it, added] = edges_.try_emplace(EdgeKey(node, c), static_cast<uint32_t>(entry_.size()));
      if (added) entry_.push_back(-1);
      node = it->second;
    }
    entry_[node] = entry;
  }

  // The node after `node` by `c`, or 0 when there is none.
  uint32_t Next(uint32_t node, char32_t c) const {
    // Returning 0 for a missing edge is unambiguous, since new nodes are numbered from 1 and no
    // edge leads back to the root.
    auto it = edges_.find(EdgeKey(node, c));
    return it == edges_.end() ? 0 : it->second;
  }

  // The entry a key ending at `node` leads to, or -1.
  int32_t EntryAt(uint32_t node) const { return entry_[node]; }

 private:
  // The node fills the high 32 bits and the code point the low 32, so different pairs cannot share
  // a key.
  static uint64_t EdgeKey(uint32_t node, char32_t c) { return (uint64_t{node} << 32) | c; }

  std::unordered_map<uint64_t, uint32_t> edges_;
  std::vector<int32_t> entry_;
};

Error LineError(std::string_view name, int line, std::string_view what) {
  return Error::New("lexicon " + std::string(name) + " line " + std::to_string(line) + ": " + std::string(what));
}

// Collects one file's entries, refusing a key given twice.
class FileEntries {
 public:
  // Keeps a view of the name, so the caller's string must outlive this object.
  explicit FileEntries(std::string_view name) : name_(name) {}

  Error Add(Lexicon::Entry entry) {
    const Rule rule = entry.case_sensitive ? kExact : kFolded;
    // Duplicates are judged by comparable form, not by spelling: under the folded rule "New  York"
    // and "new york" clash.
    std::u32string unique = ComparableKey(entry.key, rule).steps;
    // The closing letter keeps the two rules apart, so a file may give both a case-sensitive entry
    // and a folded one for the same word.
    unique.push_back(rule == kExact ? U'E' : U'F');
    auto [it, added] = lines_.try_emplace(std::move(unique), entry.line);
    // A failed insert leaves the earlier line number in place, which the message then quotes.
    if (!added) {
      return LineError(name_, entry.line,
                       "'" + entry.key + "' is already defined at line " + std::to_string(it->second));
    }
    parsed_.push_back(std::move(entry));
    return Error();
  }

  // Moves the entries out, so call it once, when the file is done.
  std::vector<Lexicon::Entry> Take() { return std::move(parsed_); }

 private:
  std::string_view name_;
  std::unordered_map<std::u32string, int> lines_;
  std::vector<Lexicon::Entry> parsed_;
};

// The line format (see the header).
Result<std::vector<Lexicon::Entry>> ParseLines(std::string_view contents, std::string_view name) {
  // Stops at the first bad line and returns its error; entries read before it are dropped with the
  // collector.
  FileEntries entries(name);
  int line_number = 0;
  size_t at = 0;
  // Skips a UTF-8 byte order mark, which would otherwise become part of the first key.
  if (contents.starts_with("\xEF\xBB\xBF")) at = 3;
  while (at < contents.size()) {
    ++line_number;
    size_t end = contents.find('\n', at);
    if (end == std::string_view::npos) end = contents.size();
    const std::string_view raw = contents.substr(at, end - at);
    // For a last line without a newline this goes one past the end, which the loop condition still
    // handles.
    at = end + 1;
    // Checked before anything else reads the line, since ComparableKey expects valid UTF-8 in its
    // keys.
    if (!IsValidUtf8(raw)) return LineError(name, line_number, "not valid UTF-8");
    std::string_view line = Trim(raw);
    if (line.empty() || line.front() == '#') continue;

    Lexicon::Entry entry;
    entry.file = std::string(name);
    entry.line = line_number;
    // A flag is a lower-case word and a colon, then white space.
    size_t flag_end = 0;
    while (flag_end < line.size() && line[flag_end] >= 'a' && line[flag_end] <= 'z') ++flag_end;
    if (flag_end > 0 && flag_end + 1 < line.size() && line[flag_end] == ':' &&
        (line[flag_end + 1] == ' ' || line[flag_end + 1] == '\t')) {
      const std::string_view flag = line.substr(0, flag_end);
      // Any other word in the flag position is refused instead of being read as part of the key.
      if (flag != "case") return LineError(name, line_number, "unknown flag '" + std::string(flag) + ":'");
      entry.case_sensitive = true;
      line = Trim(line.substr(flag_end + 1));
    }
    // Splits at the first equals sign, so a replacement may contain one but a key may not: "a = b
    // = c" maps a to "b = c".
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) return LineError(name, line_number, "expected 'word = respelling'");
    const std::string_view key = Trim(line.substr(0, equals));
    std::string_view replacement = Trim(line.substr(equals + 1));
    if (key.empty() || replacement.empty()) return LineError(name, line_number, "expected 'word = respelling'");
    if (replacement.front() == '/') {
      // The size test comes first because a lone "/" would otherwise count as its own closing
      // slash. With "//" the check passes and the empty inside is refused below.
      if (replacement.size() < 2 || replacement.back() != '/') {
        return LineError(name, line_number, "expected 'word = /ipa/': no closing '/'");
      }
      replacement = Trim(replacement.substr(1, replacement.size() - 2));
      if (replacement.empty()) return LineError(name, line_number, "no IPA between the slashes");
      entry.kind = Lexicon::Kind::kPhonemes;
    }
    entry.key = std::string(key);
    entry.replacement = std::string(replacement);
    if (Error error = entries.Add(std::move(entry))) return error;
  }
  return entries.Take();
}

// --- PLS ---

constexpr std::string_view kPlsNamespace = "http://www.w3.org/2005/01/pronunciation-lexicon";

// The first fault libxml2 reports while parsing, kept instead of printed.
struct XmlFaults {
  std::optional<std::pair<int, std::string>> first;  // line, message
  bool doctype = false;
  int doctype_line = 0;
};

// Reaches its XmlFaults through the parser's _private field, which ParsePls sets before parsing.
void RecordXmlError(void* context, const xmlError* error) {
  auto* parser = static_cast<xmlParserCtxtPtr>(context);
  auto* faults = static_cast<XmlFaults*>(parser->_private);
  // Later errors are often consequences of the first, so only the first is kept; warnings do not
  // count as faults.
  if (faults->first || error == nullptr || error->level < XML_ERR_ERROR) return;
  // The message belongs to the library, so it is copied, and its trailing newline is cut to keep
  // the final error on one line.
  std::string message = error->message != nullptr ? error->message : "malformed XML";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  faults->first.emplace(error->line, std::move(message));
}

#if LIBXML_VERSION < 21200
// Before 2.12 the handler took a mutable error.
void RecordXmlErrorBefore212(void* context, xmlError* error) { RecordXmlError(context, error); }
#endif

// Stops the parser at a DOCTYPE, before its internal subset (where entity
// bombs live) is read.
void RefuseDoctype(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* parser = static_cast<xmlParserCtxtPtr>(context);
  auto* faults = static_cast<XmlFaults*>(parser->_private);
  faults->doctype = true;
  faults->doctype_line = parser->input != nullptr ? parser->input->line : 0;
  // Parsing ends here; ParsePls sees the flag and reports the DOCTYPE.
  xmlStopParser(parser);
}

struct XmlDocFree {
  void operator()(xmlDocPtr doc) const { xmlFreeDoc(doc); }
};
struct XmlParserFree {
  void operator()(xmlParserCtxtPtr parser) const { xmlFreeParserCtxt(parser); }
};

// An element of the PLS vocabulary (in its namespace, or in none).
bool IsPls(const xmlNode* node, std::string_view local_name) {
  if (node->type != XML_ELEMENT_NODE) return false;
  // An element without a namespace passes, so files that leave out the xmlns declaration are
  // accepted.
  if (node->ns != nullptr && node->ns->href != nullptr &&
      kPlsNamespace != reinterpret_cast<const char*>(node->ns->href)) {
    return false;
  }
  return local_name == reinterpret_cast<const char*>(node->name);
}

// The element's name as written, with its namespace when that is not PLS's.
std::string ElementName(const xmlNode* node) {
  std::string name = reinterpret_cast<const char*>(node->name);
  if (node->ns != nullptr && node->ns->href != nullptr &&
      kPlsNamespace != reinterpret_cast<const char*>(node->ns->href)) {
    name += " xmlns=\"" + std::string(reinterpret_cast<const char*>(node->ns->href)) + "\"";
  }
  return name;
}

// Tells a missing attribute (nullopt) from an empty one. The library allocates the value, so it is
// copied and then freed with xmlFree.
std::optional<std::string> Attribute(const xmlNode* node, const char* name, const xmlChar* ns = nullptr) {
  xmlChar* value = ns == nullptr ? xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>(name))
                                 : xmlGetNsProp(node, reinterpret_cast<const xmlChar*>(name), ns);
  if (value == nullptr) return std::nullopt;
  std::string result = reinterpret_cast<const char*>(value);
  xmlFree(value);
  return result;
}

// Gathers the text of the node and its descendants. Trim returns a view into the library's buffer,
// so the copy into result must come before xmlFree.
std::string Content(const xmlNode* node) {
  xmlChar* value = xmlNodeGetContent(node);
  if (value == nullptr) return "";
  std::string result(Trim(reinterpret_cast<const char*>(value)));
  xmlFree(value);
  return result;
}

int LineOf(const xmlNode* node) { return static_cast<int>(xmlGetLineNo(node)); }

// Turns each lexeme into one entry per grapheme, all sharing one pronunciation. Elements it does
// not know are errors, so a misspelled tag is reported instead of silently losing an entry.
Result<std::vector<Lexicon::Entry>> ParseLexemes(const xmlNode* root, std::string_view name) {
  if (!IsPls(root, "lexicon")) {
    return LineError(name, LineOf(root), "expected a PLS <lexicon>, found <" + ElementName(root) + ">");
  }
  const std::optional<std::string> alphabet = Attribute(root, "alphabet");
  // The root may leave the alphabet out, but one that is given must be ipa, even in a file that
  // holds only aliases.
  if (alphabet && *alphabet != "ipa") {
    return LineError(name, LineOf(root), "alphabet '" + *alphabet + "' is not supported (only ipa)");
  }
  FileEntries entries(name);
  for (const xmlNode* lexeme = root->children; lexeme != nullptr; lexeme = lexeme->next) {
    // Text and comments between elements are nodes too and are passed over.
    if (lexeme->type != XML_ELEMENT_NODE) continue;
    if (IsPls(lexeme, "meta") || IsPls(lexeme, "metadata")) continue;
    if (!IsPls(lexeme, "lexeme")) {
      return LineError(name, LineOf(lexeme), "unexpected <" + ElementName(lexeme) + "> in <lexicon>");
    }
    std::vector<std::pair<std::string, int>> graphemes;
    const xmlNode* chosen = nullptr;
    bool chosen_preferred = false;
    for (const xmlNode* child = lexeme->children; child != nullptr; child = child->next) {
      if (child->type != XML_ELEMENT_NODE) continue;
      if (IsPls(child, "grapheme")) {
        std::string text = Content(child);
        if (text.empty()) return LineError(name, LineOf(child), "empty <grapheme>");
        graphemes.emplace_back(std::move(text), LineOf(child));
      } else if (IsPls(child, "phoneme") || IsPls(child, "alias")) {
        const bool preferred = Attribute(child, "prefer") == "true";
        // Takes the first child marked prefer="true", or else the first child of all. With A, then
        // B and C both preferred, A is taken first, B replaces it and C changes nothing.
        if (chosen == nullptr || (preferred && !chosen_preferred)) {
          chosen = child;
          chosen_preferred = preferred;
        }
      } else if (!IsPls(child, "example")) {
        return LineError(name, LineOf(child), "unexpected <" + ElementName(child) + "> in <lexeme>");
      }
    }
    if (graphemes.empty()) return LineError(name, LineOf(lexeme), "<lexeme> without a <grapheme>");
    if (chosen == nullptr) return LineError(name, LineOf(lexeme), "<lexeme> without a <phoneme> or <alias>");
    const bool phonemes = IsPls(chosen, "phoneme");
    if (phonemes) {
      // An alphabet on the phoneme itself overrides the root's. An alias holds ordinary text and
      // needs none.
      const std::optional<std::string> used = Attribute(chosen, "alphabet") ? Attribute(chosen, "alphabet") : alphabet;
      if (!used) return LineError(name, LineOf(chosen), "<phoneme> without an alphabet (only ipa is supported)");
      if (*used != "ipa") {
        return LineError(name, LineOf(chosen), "alphabet '" + *used + "' is not supported (only ipa)");
      }
    }
    const std::string replacement = Content(chosen);
    if (replacement.empty()) return LineError(name, LineOf(chosen), "empty <" + ElementName(chosen) + ">");
    // Each entry keeps its own grapheme's line, so a duplicate is reported where it was written.
    // The replacement is copied because every grapheme needs it.
    for (auto& [grapheme, line] : graphemes) {
      Lexicon::Entry entry;
      entry.file = std::string(name);
      entry.line = line;
      entry.key = std::move(grapheme);
      entry.replacement = replacement;
      entry.kind = phonemes ? Lexicon::Kind::kPhonemes : Lexicon::Kind::kRespelling;
      if (Error error = entries.Add(std::move(entry))) return error;
    }
  }
  return entries.Take();
}

Result<std::vector<Lexicon::Entry>> ParsePls(std::string_view contents, std::string_view name) {
  // The length is passed to libxml2 as an int below; this limit of 1 GiB keeps that cast in range.
  if (contents.size() > size_t{1} << 30) return Error::New("lexicon " + std::string(name) + ": too large");
  static std::once_flag initialized;
  // The library's global set-up has to happen once before parsers run on several threads.
  std::call_once(initialized, [] { xmlInitParser(); });

  std::unique_ptr<xmlParserCtxt, XmlParserFree> parser(xmlNewParserCtxt());
  if (parser == nullptr) return Error::New("lexicon " + std::string(name) + ": out of memory");
  XmlFaults faults;
  // The handlers find faults through this pointer, so it must be set before the read starts, and
  // faults must live until the read is over.
  parser->_private = &faults;
#if LIBXML_VERSION >= 21300
  xmlCtxtSetErrorHandler(parser.get(), RecordXmlError, parser.get());
#elif LIBXML_VERSION >= 21200
  parser->sax->serror = RecordXmlError;
#else
  parser->sax->serror = RecordXmlErrorBefore212;
#endif
  // With the plain handlers cleared, errors go only to the structured one above. The external
  // subset and entity handlers are cleared too, as the default ones can load outside input.
  parser->sax->warning = nullptr;
  parser->sax->error = nullptr;
  parser->sax->fatalError = nullptr;
  parser->sax->internalSubset = RefuseDoctype;
  parser->sax->externalSubset = nullptr;
  parser->sax->resolveEntity = nullptr;

  // The library wants a terminated string, which a view does not promise.
  const std::string url(name);
  std::unique_ptr<xmlDoc, XmlDocFree> doc(xmlCtxtReadMemory(parser.get(), contents.data(),
                                                            static_cast<int>(contents.size()), url.c_str(), nullptr,
                                                            XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  // Comes before the other checks because a stopped parse also looks like a failed one, and the
  // DOCTYPE is the more useful reason.
  if (faults.doctype) return LineError(name, faults.doctype_line, "a DOCTYPE is not allowed");
  if (faults.first) return LineError(name, faults.first->first, faults.first->second);
  // Catches a failure for which no error was recorded.
  if (doc == nullptr || !parser->wellFormed)
    return LineError(name, parser->input ? parser->input->line : 0, "malformed XML");
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr) return LineError(name, 1, "no root element");
  return ParseLexemes(root, name);
}

// Judges by the first characters, not by the file name. The mark and blanks are dropped from the
// local view only; the parser still gets the full contents, so its line numbers hold.
bool LooksLikePls(std::string_view contents) {
  if (contents.starts_with("\xEF\xBB\xBF")) contents.remove_prefix(3);
  contents = Trim(contents);
  return contents.starts_with("<?xml") || contents.starts_with("<lexicon") || contents.starts_with("<!--");
}

// Reads until end of file without asking for the size first, so it also works where the size is
// not known ahead, as with a pipe.
Result<std::string> ReadFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::New("lexicon " + path + ": " + tts::ErrnoText(errno));
  std::string contents;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data came; try again.
      if (errno == EINTR) continue;
      // Closing the file may overwrite errno.
      const int saved = errno;
      close(fd);
      return Error::New("lexicon " + path + ": " + tts::ErrnoText(saved));
    }
    if (n == 0) break;
    contents.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return contents;
}

Result<std::vector<Lexicon::Entry>> ParseAny(std::string_view contents, std::string_view name) {
  return LooksLikePls(contents) ? ParsePls(contents, name) : ParseLines(contents, name);
}

}  // namespace

struct Lexicon::Index {
  Trie tries[kRules];
  std::vector<Comparable> comparable;  // by entry
};

// Defined below Index, where it is a complete type.
Lexicon::Lexicon() = default;
Lexicon::~Lexicon() = default;

// Takes parsed files in order of rising priority. A later entry replaces an earlier one only if
// both key and rule agree, so a folded entry does not remove a case-sensitive one.
std::shared_ptr<const Lexicon> Lexicon::Merge(std::vector<std::vector<Entry>> files) {
  // Later files first, so that the first entry seen for a key is the one
  // kept; then back to file order.
  std::unordered_map<std::u32string, bool> seen;
  std::vector<std::pair<Entry, Comparable>> kept;
  for (auto file = files.rbegin(); file != files.rend(); ++file) {
    std::vector<std::pair<Entry, Comparable>> from_file;
    for (Entry& entry : *file) {
      const Rule rule = entry.case_sensitive ? kExact : kFolded;
      Comparable comparable = ComparableKey(entry.key, rule);
      std::u32string unique = comparable.steps;
      unique.push_back(rule == kExact ? U'E' : U'F');
      // The key was already given by a later file, so this entry is dropped.
      if (!seen.try_emplace(std::move(unique), true).second) continue;
      from_file.emplace_back(std::move(entry), std::move(comparable));
    }
    // Files are visited from last to first, so putting each in front restores the order: for A and
    // B, B goes in first and A then lands before it.
    kept.insert(kept.begin(), std::make_move_iterator(from_file.begin()), std::make_move_iterator(from_file.end()));
  }
  auto index = std::make_unique<Index>();
  std::shared_ptr<Lexicon> lexicon(new Lexicon());
  for (auto& [entry, comparable] : kept) {
    // This number indexes both entries_ and comparable and is what the trie stores, so the three
    // must be filled together.
    const int32_t number = static_cast<int32_t>(lexicon->entries_.size());
    index->tries[entry.case_sensitive ? kExact : kFolded].Insert(comparable.steps, number);
    index->comparable.push_back(std::move(comparable));
    lexicon->entries_.push_back(std::move(entry));
  }
  lexicon->index_ = std::move(index);
  return lexicon;
}

tts::Result<std::shared_ptr<const Lexicon>> Lexicon::Parse(std::string_view contents, std::string_view name) {
  Result<std::vector<Entry>> entries = ParseAny(contents, name);
  if (!entries.ok()) return entries.error();
  std::vector<std::vector<Entry>> files;
  files.push_back(std::move(entries).value());
  return Merge(std::move(files));
}

// All or nothing: the first file that cannot be read or parsed ends the load with its error. No
// paths at all give an empty lexicon.
tts::Result<std::shared_ptr<const Lexicon>> Lexicon::Load(const std::vector<std::string>& paths) {
  std::vector<std::vector<Entry>> files;
  for (const std::string& path : paths) {
    Result<std::string> contents = ReadFile(path);
    if (!contents.ok()) return contents.error();
    Result<std::vector<Entry>> entries = ParseAny(*contents, path);
    if (!entries.ok()) return entries.error();
    files.push_back(std::move(entries).value());
  }
  return Merge(std::move(files));
}

// Works in three passes: cut the text into comparable steps, find matches from left to right, then
// write the output part by part. Matching looks only at the input, so a replacement is never
// matched again: new york becomes noo york and stays so.
Lexicon::Applied Lexicon::Apply(const SpokenText& in) const {
  const std::string& text = in.text();
  const CodePoints points(text);
  const size_t n = points.size();

  // Inside a word: word characters, and an apostrophe between two of them.
  std::vector<bool> in_word(n);
  for (size_t i = 0; i < n; ++i) in_word[i] = IsLetterMarkOrNumber(points.code[i]);
  // Makes "colonel's" one word, so the key colonel does not match inside it, while the closing
  // apostrophe of "dogs'" stays outside. Written as i + 1 < n because n - 1 would wrap around on
  // empty text.
  for (size_t i = 1; i + 1 < n; ++i) {
    if (IsApostrophe(points.code[i]) && in_word[i - 1] && in_word[i + 1]) in_word[i] = true;
  }
  // Each code point as each rule compares it; a run of white space is one
  // step, taken at its first code point (`next` says where the step ends).
  std::u32string steps[kRules];
  std::vector<uint32_t> step_begin[kRules];  // by code point; one more at the end
  std::vector<size_t> next(n);
  // The extra slot holds the total number of steps, so a code point's steps can be read as the
  // range up to the next one even at the end of the text.
  for (int rule = 0; rule < kRules; ++rule) step_begin[rule].resize(n + 1);
  for (size_t i = 0; i < n;) {
    const bool space = IsSpace(points.code[i]);
    size_t j = i + 1;
    while (space && j < n && IsSpace(points.code[j])) ++j;
    // The rules need separate step lists because folding can change the length: ß is one step
    // under kExact and two under kFolded.
    for (int rule = 0; rule < kRules; ++rule) {
      step_begin[rule][i] = static_cast<uint32_t>(steps[rule].size());
      if (space) {
        steps[rule].push_back(kSpaceStep);
      } else {
        AppendComparable(points.code[i], static_cast<Rule>(rule), steps[rule]);
      }
      for (size_t k = i + 1; k < j; ++k) step_begin[rule][k] = static_cast<uint32_t>(steps[rule].size());
    }
    for (size_t k = i; k < j; ++k) next[k] = j;
    i = j;
  }
  for (int rule = 0; rule < kRules; ++rule) step_begin[rule][n] = static_cast<uint32_t>(steps[rule].size());

  struct Match {
    size_t begin, end;  // bytes of `text`
    int32_t entry;
  };
  std::vector<Match> matches;
  for (size_t start = 0; start < n;) {
    // A key that begins with a word character begins a word.
    const bool word_starts_here = start == 0 || !in_word[start - 1];
    // Inside a word no match may start, so york is not found in the middle of a longer word.
    if (!word_starts_here && in_word[start]) {
      ++start;
      continue;
    }
    size_t best_end = start;
    int32_t best = -1;
    for (int rule = 0; rule < kRules; ++rule) {
      const Trie& trie = index_->tries[rule];
      uint32_t node = 0;
      for (size_t i = start; i < n;) {
        // One pass takes all the steps of a code point before looking for an entry, so a key
        // cannot end halfway through one: the key "zu" does not match the start of "zürich", where
        // ü gives u and U+0308.
        const uint32_t from = step_begin[rule][i], to = step_begin[rule][next[i]];
        bool lost = false;  // no key goes on this way (0 is also the root)
        for (uint32_t s = from; s < to && !lost; ++s) lost = (node = trie.Next(node, steps[rule][s])) == 0;
        if (lost) break;
        i = next[i];
        const int32_t entry = trie.EntryAt(node);
        // No key ends here, but a longer one may still go on.
        if (entry < 0) continue;
        const Comparable& key = index_->comparable[entry];
        if (key.starts_in_word && !word_starts_here) continue;
        // The next character continues the word, so york is refused in "yorkshire"; the walk goes
        // on, as a longer key may still fit.
        if (key.ends_in_word && i < n && in_word[i]) continue;
        // Longer wins; at the same length the exact rule (checked last).
        if (i > best_end || (i == best_end && best >= 0)) {
          best_end = i;
          best = entry;
        }
      }
    }
    if (best < 0) {
      ++start;
      continue;
    }
    // Code point positions become byte offsets here; best_end may equal n, which the closing
    // offset covers.
    matches.push_back({points.offset[start], points.offset[best_end], best});
    // Going on behind the match keeps the matches in order and free of overlap, which the copying
    // below relies on.
    start = best_end;
  }

  // Copies `in`, putting each match's reading in place of its stretch.
  Applied out;
  const std::vector<SpokenText::Part>& parts = in.parts();
  size_t m = 0;
  size_t covered_to = 0;  // the end of the last match written
  // Copies a stretch of one part. Verbatim text matches its source byte for byte, so the source
  // position moves along with it; a reading cannot be divided, so even a piece of it keeps the
  // whole source range.
  auto copy = [&](const SpokenText::Part& part, size_t begin, size_t end) {
    const std::string_view piece = std::string_view(text).substr(begin, end - begin);
    if (part.verbatim) {
      out.spoken.AppendVerbatim(piece, part.source_begin + (begin - part.spoken_begin));
    } else {
      out.spoken.AppendReading(piece, part.source_begin, part.source_end);
    }
  };
  for (const SpokenText::Part& part : parts) {
    if (part.spoken_begin == part.spoken_end) {
      // Unspoken source (markup) inside a match is part of what it stands for.
      if (covered_to <= part.spoken_begin) out.spoken.AppendReading("", part.source_begin, part.source_end);
      continue;
    }
    // A match may run over several parts. It is written at the part where it begins, and whatever
    // it covers in later parts is skipped here.
    size_t at = std::max(part.spoken_begin, covered_to);
    while (at < part.spoken_end) {
      // Matches are used up in order, so the next one either begins in this part or belongs to a
      // later one.
      if (m < matches.size() && matches[m].begin < part.spoken_end) {
        const Match& match = matches[m++];
        if (match.begin > at) copy(part, at, match.begin);
        // The source range is taken from the input, so a match inside a reading still leads to the
        // original: in "five dollars" the word dollars leads back to $5.
        const auto [source_begin, source_end] = in.SourceOf(match.begin, match.end);
        const Entry& entry = entries_[match.entry];
        // Phoneme ranges count bytes of the output, which drift away from the input's once a
        // replacement has a different length.
        const size_t spoken_begin = out.spoken.text().size();
        if (entry.kind == Kind::kPhonemes) {
          // The word stays in the text as written, and its pronunciation is recorded beside it for
          // the same range.
          out.spoken.AppendReading(std::string_view(text).substr(match.begin, match.end - match.begin), source_begin,
                                   source_end);
          out.phonemes.push_back({spoken_begin, out.spoken.text().size(), entry.replacement});
        } else {
          out.spoken.AppendReading(entry.replacement, source_begin, source_end);
        }
        covered_to = match.end;
        at = std::min(part.spoken_end, match.end);
      } else {
        copy(part, at, part.spoken_end);
        at = part.spoken_end;
      }
    }
  }
  return out;
}

bool LexiconHolder::Stamp::operator==(const Stamp& other) const {
  return exists == other.exists && device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

// Follows symbolic links, so pointing a link at another file shows as a change. A path that cannot
// be examined gets the default stamp, and two such stamps are equal.
LexiconHolder::Stamp LexiconHolder::StampOf(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return Stamp();
#ifdef __APPLE__
  const timespec modified = info.st_mtimespec;
#else
  const timespec modified = info.st_mtim;
#endif
  return Stamp{true, info.st_dev, info.st_ino, info.st_size, modified};
}

LexiconHolder::LexiconHolder(std::vector<std::string> paths) : paths_(std::move(paths)) {}

// The first load has to succeed, or no holder is returned.
tts::Result<std::unique_ptr<LexiconHolder>> LexiconHolder::Open(std::vector<std::string> paths) {
  std::unique_ptr<LexiconHolder> holder(new LexiconHolder(std::move(paths)));
  if (Error error = holder->Reload()) return error;
  return holder;
}

// Returns a shared pointer, so a caller's lexicon stays valid while a reload replaces the current
// one.
std::shared_ptr<const Lexicon> LexiconHolder::Current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

tts::Error LexiconHolder::Reload() {
  // Reloads run one at a time, so an older load cannot overwrite a newer one. The second mutex is
  // taken only after the files are read, which keeps Current from waiting on the disk.
  std::lock_guard reloading(reload_mutex_);
  // Stamped before reading: a change made while reading shows as a change.
  std::vector<Stamp> stamps;
  for (const std::string& path : paths_) stamps.push_back(StampOf(path));
  Result<std::shared_ptr<const Lexicon>> loaded = Lexicon::Load(paths_);
  // Declared before the lock and so destroyed after it: freeing a large lexicon does not hold up
  // readers.
  std::shared_ptr<const Lexicon> old;  // released outside the lock
  std::lock_guard lock(mutex_);
  // Stored even when the load failed, so a broken file is not reported as changed again until it
  // is edited; the previous lexicon stays in use meanwhile.
  stamps_ = std::move(stamps);
  if (!loaded.ok()) return loaded.error();
  old = std::exchange(current_, std::move(loaded).value());
  return Error();
}

// Compares the files with their stamps from the last Reload, whether it succeeded or not, and
// loads nothing itself. The files are examined before the lock is taken, so a slow disk does not
// block Current.
bool LexiconHolder::Changed() const {
  std::vector<Stamp> stamps;
  for (const std::string& path : paths_) stamps.push_back(StampOf(path));
  std::lock_guard lock(mutex_);
  return stamps != stamps_;
}

}  // namespace tts_server
