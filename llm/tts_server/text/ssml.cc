#include "llm/tts_server/text/ssml.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlversion.h>

#include "llm/tts_server/text/written_forms.h"

namespace tts_server {
namespace {

using std::chrono::milliseconds;
using Kind = SsmlSegment::Kind;

constexpr std::string_view kSsmlNamespace = "http://www.w3.org/2001/10/synthesis";
constexpr std::string_view kSchemaInstanceNamespace = "http://www.w3.org/2001/XMLSchema-instance";

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view View(const xmlChar* s) {
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

// Bytes in the UTF-8 sequence that `lead` starts (1 for a stray byte).
size_t Utf8Length(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

// `text` for a message: the client's own text, so cut short at a character
// boundary when long.
std::string Shown(std::string_view text) {
  constexpr size_t kMax = 40;
  if (text.size() <= kMax) return std::string(text);
  size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

// "line L, column C" of a byte offset; the column counts characters.
std::string PlaceOf(std::string_view source, size_t offset) {
  int line = 1, column = 1;
  offset = std::min(offset, source.size());
  for (size_t i = 0; i < offset; ++i) {
    if (source[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(source[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

tts::Error Invalid(std::string message) {
  return tts::Error::Status(tts::StatusCode::kInvalidArgument, "SSML: " + std::move(message));
}

// The source map and libxml2's tree disagree: a fault of ours, not the
// client's.
tts::Error LostPlace(std::string_view source, size_t offset) {
  return tts::Error::Status(tts::StatusCode::kInternal, "SSML: lost the source's place at " + PlaceOf(source, offset));
}

// A decimal number as SSML writes one: digits, optionally a fraction.
std::optional<double> ParseDecimal(std::string_view text) {
  const size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(whole) || !digits(fraction) || (whole.empty() && fraction.empty()) ||
      (dot != std::string_view::npos && fraction.empty())) {
    return std::nullopt;
  }
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "300ms", "1.5s".
std::optional<milliseconds> ParseTime(std::string_view text) {
  double scale = 1000;
  if (text.ends_with("ms")) {
    scale = 1;
    text.remove_suffix(2);
  } else if (text.ends_with("s")) {
    text.remove_suffix(1);
  } else {
    return std::nullopt;
  }
  const std::optional<double> number = ParseDecimal(text);
  if (!number || *number * scale > 1e9) return std::nullopt;
  return milliseconds(static_cast<long long>(*number * scale + 0.5));
}

// A language tag's shape: subtags of 1 to 8 letters or digits joined by
// '-', the first of letters.
bool IsLanguageTag(std::string_view tag) {
  size_t begin = 0;
  for (bool first = true;; first = false) {
    const size_t end = std::min(tag.find('-', begin), tag.size());
    const std::string_view subtag = tag.substr(begin, end - begin);
    if (subtag.empty() || subtag.size() > 8) return false;
    for (char c : subtag) {
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!letter && (first || c < '0' || c > '9')) return false;
    }
    if (end == tag.size()) return true;
    begin = end + 1;
  }
}

// The character of a character reference or predefined entity, `name`
// being what stands between '&' and ';'.
std::optional<std::string> DecodeReference(std::string_view name) {
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  const bool hex = name[1] == 'x';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  uint32_t code = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || code > 0x10FFFF) {
    return std::nullopt;
  }
  std::string utf8;
  if (code < 0x80) {
    utf8 += static_cast<char>(code);
  } else if (code < 0x800) {
    utf8 += static_cast<char>(0xC0 | (code >> 6));
    utf8 += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    utf8 += static_cast<char>(0xE0 | (code >> 12));
    utf8 += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    utf8 += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    utf8 += static_cast<char>(0xF0 | (code >> 18));
    utf8 += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    utf8 += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    utf8 += static_cast<char>(0x80 | (code & 0x3F));
  }
  return utf8;
}

// One piece of the source's markup or text, as written.
struct Token {
  enum class Type { kStartTag, kEndTag, kText, kCData, kComment, kInstruction, kOther, kEnd };
  Type type = Type::kEnd;
  size_t begin = 0, end = 0;
  std::string_view name;  // of a tag, as written ("xml:lang" keeps its prefix)
  bool self_closing = false;
};

// Finds where each piece of the source lies, front to back. Runs only over
// a text libxml2 has found well-formed and without a DOCTYPE, so it checks
// nothing: libxml2 tells what the pieces mean, this where they are.
class SourceLexer {
 public:
  explicit SourceLexer(std::string_view source) : source_(source) {
    if (source_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
  }

  Token Peek() const {
    SourceLexer copy = *this;
    return copy.Next();
  }

  Token Next() {
    Token token;
    token.begin = pos_;
    const std::string_view rest = source_.substr(pos_);
    if (rest.empty()) {
      token.end = pos_;
    } else if (rest[0] != '<') {
      token.type = Token::Type::kText;
      token.end = std::min(source_.find('<', pos_), source_.size());
    } else if (rest.starts_with("<?")) {
      token.type = Token::Type::kInstruction;
      token.end = After("?>", pos_ + 2);
    } else if (rest.starts_with("<!--")) {
      token.type = Token::Type::kComment;
      token.end = After("-->", pos_ + 4);
    } else if (rest.starts_with("<![CDATA[")) {
      token.type = Token::Type::kCData;
      token.end = After("]]>", pos_ + 9);
    } else if (rest.starts_with("<!")) {
      token.type = Token::Type::kOther;
      token.end = After(">", pos_);
    } else {
      const bool end_tag = rest.starts_with("</");
      token.type = end_tag ? Token::Type::kEndTag : Token::Type::kStartTag;
      size_t i = pos_ + (end_tag ? 2 : 1);
      const size_t name_begin = i;
      while (i < source_.size() && !IsXmlSpace(source_[i]) && source_[i] != '/' && source_[i] != '>') ++i;
      token.name = source_.substr(name_begin, i - name_begin);
      // Attribute values may hold '>', never their own quote.
      for (char quote = 0; i < source_.size(); ++i) {
        const char c = source_[i];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      token.self_closing = !end_tag && i < source_.size() && source_[i - 1] == '/';
      token.end = std::min(i + 1, source_.size());
    }
    pos_ = token.end;
    return token;
  }

 private:
  size_t After(std::string_view what, size_t from) const {
    const size_t at = source_.find(what, from);
    return at == std::string_view::npos ? source_.size() : at + what.size();
  }

  std::string_view source_;
  size_t pos_ = 0;
};

// A piece of an element's text: a stretch of whitespace or of anything
// else, decoded, with the source bytes it came from.
struct Atom {
  bool space = false;
  bool verbatim = false;  // `text` is the source's bytes [begin, end)
  std::string text;       // as libxml2 gives it: references decoded, line ends as '\n'
  size_t begin = 0, end = 0;
};

// Splits the source's text [begin, end) (the inside of a CDATA section
// when `cdata`) into atoms, appended to `atoms`. False when a reference
// cannot be decoded, which libxml2 would have refused.
bool DecodeText(std::string_view source, size_t begin, size_t end, bool cdata, std::vector<Atom>& atoms) {
  auto add_space = [&](std::string text, size_t from, size_t to) {
    if (!atoms.empty() && atoms.back().space && atoms.back().end == from) {
      atoms.back().text += text;
      atoms.back().end = to;
    } else {
      atoms.push_back({true, false, std::move(text), from, to});
    }
  };
  for (size_t i = begin; i < end;) {
    if (IsXmlSpace(source[i])) {
      size_t j = i;
      std::string text;
      for (; j < end && IsXmlSpace(source[j]); ++j) {
        if (source[j] != '\r') {
          text += source[j];
        } else if (j + 1 >= end || source[j + 1] != '\n') {
          text += '\n';  // "\r\n" is '\n', its '\n' added next
        }
      }
      add_space(std::move(text), i, j);
      i = j;
    } else if (source[i] == '&' && !cdata) {
      const size_t semicolon = source.find(';', i);
      if (semicolon == std::string_view::npos || semicolon >= end) return false;
      std::optional<std::string> decoded = DecodeReference(source.substr(i + 1, semicolon - i - 1));
      if (!decoded) return false;
      if (decoded->size() == 1 && IsXmlSpace((*decoded)[0])) {
        add_space(std::move(*decoded), i, semicolon + 1);
      } else {
        atoms.push_back({false, false, std::move(*decoded), i, semicolon + 1});
      }
      i = semicolon + 1;
    } else {
      size_t j = i;
      while (j < end && !IsXmlSpace(source[j]) && (cdata || source[j] != '&')) ++j;
      atoms.push_back({false, true, std::string(source.substr(i, j - i)), i, j});
      i = j;
    }
  }
  return true;
}

// Words joined by single spaces, trimmed, mapped back to the source.
class TextFlow {
 public:
  explicit TextFlow(std::string_view source) : source_(source) {}

  bool empty() const { return text_.text().empty(); }

  // Whitespace at the source's [begin, end): one space between the words
  // around it, none at the edges.
  void Space(size_t begin, size_t end) {
    if (empty()) return;
    if (!space_pending_) {
      space_pending_ = true;
      space_begin_ = begin;
      space_end_ = end;
    } else if (space_end_ == begin) {
      space_end_ = end;
    }
  }

  // A space that the source does not hold, before what begins at `at`.
  void Separate(size_t at) { Space(at, at); }

  // `word` for the source's [begin, end), which it is byte for byte when
  // `verbatim`.
  void Word(std::string_view word, size_t begin, size_t end, bool verbatim) {
    if (word.empty()) return;
    if (space_pending_) {
      if (space_end_ == space_begin_ + 1 && source_[space_begin_] == ' ') {
        text_.AppendVerbatim(" ", space_begin_);
      } else {
        text_.AppendReading(" ", space_begin_, space_end_);
      }
      space_pending_ = false;
    }
    if (verbatim) {
      text_.AppendVerbatim(word, begin);
    } else {
      text_.AppendReading(word, begin, end);
    }
  }

  SpokenText Take() {
    space_pending_ = false;
    return std::exchange(text_, SpokenText());
  }

 private:
  std::string_view source_;
  SpokenText text_;
  bool space_pending_ = false;
  size_t space_begin_ = 0, space_end_ = 0;
};

// What is in force where a piece of text stands.
struct Context {
  double rate = 1.0;
  std::string language;
};

// The segments, built front to back.
class SegmentList {
 public:
  explicit SegmentList(std::string_view source) : flow_(source) {}

  void Word(const Context& context, std::string_view word, size_t begin, size_t end, bool verbatim) {
    if (word.empty()) return;
    if (open_ && (open_context_.rate != context.rate || open_context_.language != context.language)) CloseText();
    if (!open_) {
      FlushBoundary(context);
      open_ = true;
      open_context_ = context;
    }
    flow_.Word(word, begin, end, verbatim);
  }

  void Space(size_t begin, size_t end) {
    if (open_) flow_.Space(begin, end);
  }

  void Separate(size_t at) {
    if (open_) flow_.Separate(at);
  }

  // The edge of a sentence or paragraph: at least `pause` between what is
  // before and what comes after.
  void Boundary(milliseconds pause) {
    CloseText();
    pending_pause_ = std::max(pending_pause_, pause);
  }

  void Break(const Context& context, milliseconds pause) {
    CloseText();
    if (!segments_.empty()) pause = std::max(pause, pending_pause_);
    pending_pause_ = milliseconds(0);
    Push(Kind::kBreak, context).pause = pause;
  }

  void Mark(const Context& context, std::string name) {
    CloseText();
    FlushBoundary(context);
    Push(Kind::kMark, context).mark = std::move(name);
  }

  void Phoneme(const Context& context, std::string phonemes, SpokenText text) {
    CloseText();
    FlushBoundary(context);
    SsmlSegment& segment = Push(Kind::kPhoneme, context);
    segment.phonemes = std::move(phonemes);
    segment.text = std::move(text);
  }

  // A boundary pending at the end is dropped: nothing follows it.
  std::vector<SsmlSegment> Finish() {
    CloseText();
    return std::move(segments_);
  }

 private:
  SsmlSegment& Push(Kind kind, const Context& context) {
    SsmlSegment& segment = segments_.emplace_back();
    segment.kind = kind;
    segment.rate = context.rate;
    segment.language = context.language;
    return segment;
  }

  void CloseText() {
    if (!open_) return;
    open_ = false;
    Push(Kind::kText, open_context_).text = flow_.Take();
  }

  void FlushBoundary(const Context& context) {
    if (pending_pause_ > milliseconds(0) && !segments_.empty()) {
      if (segments_.back().kind == Kind::kBreak) {
        segments_.back().pause = std::max(segments_.back().pause, pending_pause_);
      } else {
        Push(Kind::kBreak, context).pause = pending_pause_;
      }
    }
    pending_pause_ = milliseconds(0);
  }

  std::vector<SsmlSegment> segments_;
  TextFlow flow_;
  bool open_ = false;  // the text segment being built holds a word
  Context open_context_;
  milliseconds pending_pause_{0};
};

enum class ElementType {
  kSpeak,
  kParagraph,
  kSentence,
  kBreak,
  kSayAs,
  kSub,
  kPhoneme,
  kProsody,
  kLang,
  kMark,
  kEmphasis
};

struct ElementInfo {
  std::string_view name;
  ElementType type;
  std::vector<std::string_view> attributes;  // as written, "xml:lang" with its prefix
};

const std::vector<ElementInfo>& Elements() {
  static const std::vector<ElementInfo> elements = {
      {"speak", ElementType::kSpeak, {"xml:lang", "version", "xsi:schemaLocation"}},
      {"p", ElementType::kParagraph, {"xml:lang"}},
      {"s", ElementType::kSentence, {"xml:lang"}},
      {"break", ElementType::kBreak, {"time", "strength"}},
      {"say-as", ElementType::kSayAs, {"interpret-as", "format"}},
      {"sub", ElementType::kSub, {"alias"}},
      {"phoneme", ElementType::kPhoneme, {"alphabet", "ph"}},
      {"prosody", ElementType::kProsody, {"rate"}},
      {"lang", ElementType::kLang, {"xml:lang"}},
      {"mark", ElementType::kMark, {"name"}},
      {"emphasis", ElementType::kEmphasis, {"level"}},
  };
  return elements;
}

struct Attribute {
  std::string name;  // "xml:lang" with the prefix it is bound to
  std::string value;
};

// The attributes of `node`, prefixed by the namespace they are in ("xml:"
// and "xsi:" whatever the document calls them; "?:" for any other).
std::vector<Attribute> AttributesOf(xmlDoc* doc, xmlNode* node) {
  std::vector<Attribute> attributes;
  for (xmlAttr* attribute = node->properties; attribute != nullptr; attribute = attribute->next) {
    std::string name;
    if (attribute->ns != nullptr) {
      const std::string_view href = View(attribute->ns->href);
      name = href == View(XML_XML_NAMESPACE)    ? "xml:"
             : href == kSchemaInstanceNamespace ? "xsi:"
                                                : std::string(View(attribute->ns->prefix)) + ":";
    }
    name += View(attribute->name);
    xmlChar* value = xmlNodeListGetString(doc, attribute->children, 1);
    attributes.push_back({std::move(name), std::string(View(value))});
    xmlFree(value);
  }
  return attributes;
}

std::string QualifiedName(const xmlNode* node) {
  std::string name;
  if (node->ns != nullptr && node->ns->prefix != nullptr) name = std::string(View(node->ns->prefix)) + ":";
  return name + std::string(View(node->name));
}

// Whitespace runs as one space, trimmed.
std::string Collapsed(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (IsXmlSpace(c)) {
      space = !out.empty();
    } else {
      if (space) out += ' ';
      space = false;
      out += c;
    }
  }
  return out;
}

constexpr std::string_view kDigitNames[] = {"zero", "one", "two",   "three", "four",
                                            "five", "six", "seven", "eight", "nine"};

// Reads one element after another, walking libxml2's tree and the source
// side by side.
class SsmlReader {
 public:
  SsmlReader(std::string_view source, const SsmlLimits& limits, xmlDoc* doc)
      : source_(source), limits_(limits), doc_(doc), lexer_(source), segments_(source) {}

  tts::Result<std::vector<SsmlSegment>> Read() {
    xmlNode* root = xmlDocGetRootElement(doc_);
    if (root == nullptr) return Invalid("no <speak> element");
    Token tag;
    do {
      tag = lexer_.Next();
    } while (tag.type == Token::Type::kText || tag.type == Token::Type::kComment ||
             tag.type == Token::Type::kInstruction);
    if (tag.type != Token::Type::kStartTag || tag.name != QualifiedName(root)) return LostPlace(source_, tag.begin);
    contexts_.push_back(Context());
    size_t end = 0;
    if (tts::Error error = ReadElement(root, tag, 1, end)) return error;
    return segments_.Finish();
  }

 private:
  // Reads the element `node`, whose start tag is `tag` and which is the
  // `depth`th open; `end` is set to where it ends in the source.
  tts::Error ReadElement(xmlNode* node, const Token& tag, int depth, size_t& end) {
    const std::string name = QualifiedName(node);
    const std::string place = PlaceOf(source_, tag.begin);
    const bool ssml_namespace = node->ns == nullptr || View(node->ns->href) == kSsmlNamespace;
    auto info = std::find_if(Elements().begin(), Elements().end(),
                             [&](const ElementInfo& e) { return ssml_namespace && e.name == View(node->name); });
    if (info == Elements().end()) return Invalid("unsupported element <" + Shown(name) + "> at " + place);
    if (depth == 1 && info->type != ElementType::kSpeak) {
      return Invalid("the root element must be <speak>, not <" + name + "> (" + place + ")");
    }
    if (depth > 1 && info->type == ElementType::kSpeak) return Invalid("<speak> inside another element at " + place);
    if (info->type == ElementType::kPhoneme && !limits_.phonemes) {
      return Invalid("<phoneme> at " + place + " is not supported: the engines take no phonemes");
    }
    if (depth > limits_.max_depth) {
      return Invalid("<" + name + "> nested too deeply (more than " + std::to_string(limits_.max_depth) +
                     " levels) at " + place);
    }

    const std::vector<Attribute> attributes = AttributesOf(doc_, node);
    auto attribute_error = [&](const Attribute& attribute, std::string_view why) {
      return Invalid("<" + name + " " + Shown(attribute.name) + "=\"" + Shown(attribute.value) +
                     "\">: " + std::string(why) + " (" + place + ")");
    };
    auto missing = [&](std::string_view attribute) {
      return Invalid("<" + name + ">: needs the " + std::string(attribute) + " attribute (" + place + ")");
    };
    for (const Attribute& attribute : attributes) {
      if (std::find(info->attributes.begin(), info->attributes.end(), attribute.name) == info->attributes.end()) {
        return attribute_error(attribute, "this attribute is not supported");
      }
    }
    auto find = [&](std::string_view wanted) -> const Attribute* {
      auto it =
          std::find_if(attributes.begin(), attributes.end(), [&](const Attribute& a) { return a.name == wanted; });
      return it == attributes.end() ? nullptr : &*it;
    };
    const Attribute* const language = find("xml:lang");

    Context context = contexts_.back();
    auto set_language = [&](const Attribute* attribute) -> tts::Error {
      if (attribute == nullptr) return {};
      if (!attribute->value.empty() && !IsLanguageTag(attribute->value)) {
        return attribute_error(*attribute, "not a language tag like en-US");
      }
      context.language = attribute->value;
      return {};
    };
    switch (info->type) {
      case ElementType::kSpeak:
        if (const Attribute* version = find("version");
            version != nullptr && version->value != "1.0" && version->value != "1.1") {
          return attribute_error(*version, "version must be 1.0 or 1.1");
        }
        [[fallthrough]];
      case ElementType::kParagraph:
      case ElementType::kSentence:
      case ElementType::kLang:
        if (info->type == ElementType::kLang && language == nullptr) return missing("xml:lang");
        if (tts::Error error = set_language(language)) return error;
        break;
      case ElementType::kProsody: {
        const Attribute* const rate_attribute = find("rate");
        if (rate_attribute == nullptr) return missing("rate");
        static const std::pair<std::string_view, double> kRates[] = {{"x-slow", 0.5},  {"slow", 0.75}, {"medium", 1.0},
                                                                     {"default", 1.0}, {"fast", 1.5},  {"x-fast", 2.0}};
        const std::string& rate = rate_attribute->value;
        auto named = std::find_if(std::begin(kRates), std::end(kRates), [&](auto& r) { return r.first == rate; });
        if (named != std::end(kRates)) {
          context.rate = named->second;
        } else {
          std::optional<double> percent;
          if (rate.ends_with('%')) percent = ParseDecimal(std::string_view(rate).substr(0, rate.size() - 1));
          if (!percent) return attribute_error(*rate_attribute, "rate must be x-slow to x-fast, default or like 80%");
          if (*percent < 25 || *percent > 400) return attribute_error(*rate_attribute, "rate must be from 25% to 400%");
          context.rate = *percent / 100;
        }
        break;
      }
      case ElementType::kEmphasis:
        if (const Attribute* level = find("level"); level != nullptr && level->value != "strong" &&
                                                    level->value != "moderate" && level->value != "none" &&
                                                    level->value != "reduced") {
          return attribute_error(*level, "level must be strong, moderate, none or reduced");
        }
        break;
      default:
        break;
    }

    // The element's content: flowing into the segments, or gathered for
    // an element that holds only text or nothing.
    const bool flows = info->type == ElementType::kSpeak || info->type == ElementType::kParagraph ||
                       info->type == ElementType::kSentence || info->type == ElementType::kProsody ||
                       info->type == ElementType::kLang || info->type == ElementType::kEmphasis;
    const milliseconds boundary = info->type == ElementType::kParagraph  ? kParagraphPause
                                  : info->type == ElementType::kSentence ? kSentencePause
                                                                         : milliseconds(0);
    if (boundary > milliseconds(0)) segments_.Boundary(boundary);
    std::vector<Atom> content;
    contexts_.push_back(context);
    tts::Error error = ReadContent(node, tag, name, depth, flows ? nullptr : &content, end);
    contexts_.pop_back();
    if (error) return error;
    if (boundary > milliseconds(0)) segments_.Boundary(boundary);
    if (flows) return {};

    const bool blank = std::all_of(content.begin(), content.end(), [](const Atom& a) { return a.space; });
    switch (info->type) {
      case ElementType::kBreak: {
        if (!blank) return Invalid("<break> must be empty (" + place + ")");
        milliseconds pause = milliseconds(400);  // medium
        if (const Attribute* strength_attribute = find("strength")) {
          static const std::pair<std::string_view, int> kStrengths[] = {
              {"none", 0}, {"x-weak", 100}, {"weak", 200}, {"medium", 400}, {"strong", 700}, {"x-strong", 1000}};
          const std::string& strength = strength_attribute->value;
          auto it =
              std::find_if(std::begin(kStrengths), std::end(kStrengths), [&](auto& s) { return s.first == strength; });
          if (it == std::end(kStrengths)) {
            return attribute_error(*strength_attribute,
                                   "strength must be none, x-weak, weak, medium, strong or x-strong");
          }
          pause = milliseconds(it->second);
        }
        if (const Attribute* time_attribute = find("time")) {
          const std::optional<milliseconds> time = ParseTime(time_attribute->value);
          if (!time) return attribute_error(*time_attribute, "time must be like 300ms or 1.5s");
          if (*time > limits_.max_break) {
            return attribute_error(*time_attribute,
                                   "time must be at most " + std::to_string(limits_.max_break.count()) + "ms");
          }
          pause = *time;
        }
        segments_.Break(context, pause);
        return {};
      }
      case ElementType::kMark: {
        const Attribute* const name_attribute = find("name");
        if (!blank) return Invalid("<mark> must be empty (" + place + ")");
        if (name_attribute == nullptr || name_attribute->value.empty()) return missing("name");
        segments_.Mark(context, name_attribute->value);
        return {};
      }
      case ElementType::kSub: {
        const Attribute* const alias = find("alias");
        if (alias == nullptr || Collapsed(alias->value).empty()) return missing("alias");
        auto [begin, stop] = Span(content, tag.begin, end);
        EdgeSpace(content.begin(), content.end());
        segments_.Word(context, Collapsed(alias->value), begin, stop, false);
        EdgeSpace(content.rbegin(), content.rend());
        return {};
      }
      case ElementType::kPhoneme: {
        const Attribute* const alphabet = find("alphabet");
        const Attribute* const ph = find("ph");
        if (alphabet != nullptr && alphabet->value != "ipa") {
          return attribute_error(*alphabet, "the only alphabet is ipa");
        }
        if (ph == nullptr || Collapsed(ph->value).empty()) return missing("ph");
        TextFlow flow(source_);
        for (const Atom& atom : content) {
          if (atom.space) {
            flow.Space(atom.begin, atom.end);
          } else {
            flow.Word(atom.text, atom.begin, atom.end, atom.verbatim);
          }
        }
        segments_.Phoneme(context, ph->value, flow.Take());
        return {};
      }
      case ElementType::kSayAs: {
        const Attribute* const interpret_as = find("interpret-as");
        if (interpret_as == nullptr) return missing("interpret-as");
        return SayAs(context, *interpret_as, content, place, attribute_error);
      }
      default:
        return {};
    }
  }

  // Whitespace at an edge of a reading's content still parts it from the
  // words around; [first, last) runs from that edge inward.
  template <typename Iterator>
  void EdgeSpace(Iterator first, Iterator last) {
    if (first != last && first->space) segments_.Space(first->begin, first->end);
  }

  // Where the non-blank part of `content` lies; the whole element
  // [element_begin, element_end) when there is none.
  static std::pair<size_t, size_t> Span(const std::vector<Atom>& content, size_t element_begin, size_t element_end) {
    auto first = std::find_if(content.begin(), content.end(), [](const Atom& a) { return !a.space; });
    if (first == content.end()) return {element_begin, element_end};
    auto last = std::find_if(content.rbegin(), content.rend(), [](const Atom& a) { return !a.space; });
    return {first->begin, last->end};
  }

  template <typename AttributeError>
  tts::Error SayAs(const Context& context, const Attribute& interpret_as, const std::vector<Atom>& content,
                   const std::string& place, const AttributeError& attribute_error) {
    const std::string& kind = interpret_as.value;
    const bool spell = kind == "characters" || kind == "spell-out";
    if (spell || kind == "digits") {
      if (!spell) {
        if (tts::Error error = EnglishOnly(context, interpret_as, attribute_error)) return error;
      }
      // One word for each character, each mapped to its own bytes.
      EdgeSpace(content.begin(), content.end());
      bool first = true;
      for (const Atom& atom : content) {
        if (atom.space) continue;
        for (size_t i = 0; i < atom.text.size();) {
          const size_t length = std::min(Utf8Length(atom.text[i]), atom.text.size() - i);
          const std::string_view character = std::string_view(atom.text).substr(i, length);
          const size_t begin = atom.verbatim ? atom.begin + i : atom.begin;
          const size_t end = atom.verbatim ? begin + length : atom.end;
          i += length;
          std::string_view word = character;
          if (!spell) {
            if (length != 1 || character[0] < '0' || character[0] > '9') {
              return Invalid("<say-as interpret-as=\"digits\">: \"" + Shown(Collapsed(Text(content))) +
                             "\" is not digits (" + place + ")");
            }
            word = kDigitNames[character[0] - '0'];
          }
          if (!first) segments_.Separate(begin);
          segments_.Word(context, word, begin, end, spell && atom.verbatim);
          first = false;
        }
      }
      EdgeSpace(content.rbegin(), content.rend());
      return {};
    }
    struct Form {
      std::string_view kind, what;
      std::optional<std::string> (*read)(std::string_view);
    };
    static constexpr Form kForms[] = {{"cardinal", "a cardinal number", ReadCardinal},
                                      {"ordinal", "an ordinal number", ReadOrdinal},
                                      {"date", "a date", ReadDate},
                                      {"time", "a time", ReadTime},
                                      {"telephone", "a telephone number", ReadTelephone}};
    auto form = std::find_if(std::begin(kForms), std::end(kForms), [&](const Form& f) { return f.kind == kind; });
    if (form != std::end(kForms)) {
      if (tts::Error error = EnglishOnly(context, interpret_as, attribute_error)) return error;
      const std::string text = Collapsed(Text(content));
      const std::optional<std::string> words = form->read(text);
      if (!words || words->empty()) {
        return Invalid("<say-as interpret-as=\"" + std::string(kind) + "\">: \"" + Shown(text) + "\" is not " +
                       std::string(form->what) + " (" + place + ")");
      }
      auto [begin, end] = Span(content, 0, 0);
      EdgeSpace(content.begin(), content.end());
      segments_.Word(context, *words, begin, end, false);
      EdgeSpace(content.rbegin(), content.rend());
      return {};
    }
    return attribute_error(interpret_as,
                           "interpret-as must be characters, spell-out, digits, cardinal, ordinal, date, time or "
                           "telephone");
  }

  // Numbers are read as English words: refused under another language.
  template <typename AttributeError>
  static tts::Error EnglishOnly(const Context& context, const Attribute& interpret_as,
                                const AttributeError& attribute_error) {
    const std::string& language = context.language;
    if (language.empty() ||
        ((language[0] | 0x20) == 'e' && (language[1] | 0x20) == 'n' && (language.size() == 2 || language[2] == '-'))) {
      return {};
    }
    return attribute_error(interpret_as, "read only in English, not in " + Shown(language));
  }

  static std::string Text(const std::vector<Atom>& content) {
    std::string text;
    for (const Atom& atom : content) text += atom.text;
    return text;
  }

  // Reads the children of `node` (named `name`, its start tag `tag`) into
  // the segments, or into `text_only` when it may hold only text; sets
  // `end` to where the element ends in the source.
  tts::Error ReadContent(xmlNode* node, const Token& tag, const std::string& name, int depth,
                         std::vector<Atom>* text_only, size_t& end) {
    auto text_like = [](const xmlNode* n) {
      return n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE || n->type == XML_COMMENT_NODE ||
             n->type == XML_PI_NODE;
    };
    for (xmlNode* child = node->children; child != nullptr;) {
      if (child->type == XML_ELEMENT_NODE) {
        const Token child_tag = lexer_.Next();
        if (child_tag.type != Token::Type::kStartTag || child_tag.name != QualifiedName(child)) {
          return LostPlace(source_, child_tag.begin);
        }
        if (text_only != nullptr) {
          return Invalid("<" + name + "> may hold only text, not <" + Shown(child_tag.name) + "> (" +
                         PlaceOf(source_, child_tag.begin) + ")");
        }
        size_t child_end = 0;
        if (tts::Error error = ReadElement(child, child_tag, depth + 1, child_end)) return error;
        child = child->next;
        continue;
      }
      if (!text_like(child)) {
        return Invalid("unsupported content in <" + name + "> at " + PlaceOf(source_, lexer_.Peek().begin));
      }
      // A run of text, comments and the like: libxml2's text of it must be
      // what the source's text decodes to.
      std::string expected;
      for (; child != nullptr && text_like(child); child = child->next) {
        if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) expected += View(child->content);
      }
      std::vector<Atom> atoms;
      for (Token token = lexer_.Peek(); token.type == Token::Type::kText || token.type == Token::Type::kCData ||
                                        token.type == Token::Type::kComment || token.type == Token::Type::kInstruction;
           token = lexer_.Peek()) {
        lexer_.Next();
        bool decoded = true;
        if (token.type == Token::Type::kText) {
          decoded = DecodeText(source_, token.begin, token.end, false, atoms);
        } else if (token.type == Token::Type::kCData) {
          decoded = DecodeText(source_, token.begin + 9, token.end - 3, true, atoms);
        }
        if (!decoded) return LostPlace(source_, token.begin);
      }
      if (Text(atoms) != expected) return LostPlace(source_, lexer_.Peek().begin);
      if (text_only != nullptr) {
        text_only->insert(text_only->end(), atoms.begin(), atoms.end());
        continue;
      }
      for (const Atom& atom : atoms) {
        if (atom.space) {
          segments_.Space(atom.begin, atom.end);
        } else {
          segments_.Word(contexts_.back(), atom.text, atom.begin, atom.end, atom.verbatim);
        }
      }
    }
    if (tag.self_closing) {
      end = tag.end;
      return {};
    }
    const Token end_tag = lexer_.Next();
    if (end_tag.type != Token::Type::kEndTag || end_tag.name != tag.name) return LostPlace(source_, end_tag.begin);
    end = end_tag.end;
    return {};
  }

  std::string_view source_;
  const SsmlLimits& limits_;
  xmlDoc* doc_;
  SourceLexer lexer_;
  SegmentList segments_;
  std::vector<Context> contexts_;
};

// What libxml2 reported while parsing one text.
struct ParseState {
  std::string_view source;
  bool doctype = false;
  size_t doctype_offset = 0;
  bool failed = false;
  std::string message;
  int line = 0, column = 0;
};

ParseState& StateOf(void* context) { return *static_cast<ParseState*>(static_cast<xmlParserCtxt*>(context)->_private); }

// Keeps the first error; never prints.
#if LIBXML_VERSION >= 21200
void OnXmlError(void* context, const xmlError* error) {
#else
void OnXmlError(void* context, xmlErrorPtr error) {
#endif
  ParseState& state = StateOf(context);
  if (error == nullptr || error->level < XML_ERR_ERROR || state.failed) return;
  state.failed = true;
  std::string_view message = View(reinterpret_cast<const xmlChar*>(error->message));
  while (!message.empty() && IsXmlSpace(message.back())) message.remove_suffix(1);
  state.message = message;
  state.line = error->line;
  state.column = error->int2;
}

// Any DOCTYPE stops the parse at once, before its declarations are read:
// no entity is ever defined, let alone expanded.
void OnDoctype(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* parser = static_cast<xmlParserCtxt*>(context);
  ParseState& state = StateOf(context);
  state.doctype = true;
  size_t offset = state.source.size();
  if (parser->input != nullptr && parser->input->cur != nullptr && parser->input->base != nullptr) {
    offset = static_cast<size_t>(parser->input->cur - parser->input->base) + parser->input->consumed;
  }
  const size_t at = state.source.rfind("<!DOCTYPE", offset);
  state.doctype_offset = at == std::string_view::npos ? 0 : at;
  xmlStopParser(parser);
}

}  // namespace

tts::Result<std::vector<SsmlSegment>> ParseSsml(std::string_view ssml, const SsmlLimits& limits) {
  if (ssml.size() > limits.max_bytes || ssml.size() > static_cast<size_t>(INT_MAX)) {
    return Invalid("the text is " + std::to_string(ssml.size()) + " bytes, more than the limit of " +
                   std::to_string(limits.max_bytes));
  }
  static std::once_flag initialized;
  std::call_once(initialized, xmlInitParser);

  std::unique_ptr<xmlParserCtxt, void (*)(xmlParserCtxtPtr)> parser(xmlNewParserCtxt(), xmlFreeParserCtxt);
  if (parser == nullptr) return tts::Error::Status(tts::StatusCode::kResourceExhausted, "SSML: out of memory");
  ParseState state;
  state.source = ssml;
  parser->_private = &state;
#if LIBXML_VERSION >= 21300
  xmlCtxtSetErrorHandler(parser.get(), OnXmlError, parser.get());
#else
  parser->sax->serror = OnXmlError;  // called with the parser as its context
#endif
  parser->sax->internalSubset = OnDoctype;
  // Never XML_PARSE_NOENT or XML_PARSE_DTDLOAD: nothing is substituted or
  // loaded. The text is UTF-8 whatever its declaration says, so that byte
  // offsets are the client's.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_IGNORE_ENC;
  std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> doc(
      xmlCtxtReadMemory(parser.get(), ssml.data(), static_cast<int>(ssml.size()), nullptr, "UTF-8", options),
      xmlFreeDoc);
  if (state.doctype || (doc != nullptr && (doc->intSubset != nullptr || doc->extSubset != nullptr))) {
    return Invalid("a DOCTYPE is not allowed (" + PlaceOf(ssml, state.doctype_offset) + ")");
  }
  if (doc == nullptr || !parser->wellFormed || state.failed) {
    if (!state.failed) return Invalid("malformed XML");
    return Invalid("malformed XML at line " + std::to_string(state.line) + ", column " + std::to_string(state.column) +
                   ": " + state.message);
  }
  return SsmlReader(ssml, limits, doc.get()).Read();
}

bool LooksLikeSsml(std::string_view text) {
  auto skip_space = [&] {
    while (!text.empty() && IsXmlSpace(text.front())) text.remove_prefix(1);
  };
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  skip_space();
  if (text.starts_with("<?xml")) {
    const size_t end = text.find("?>");
    if (end == std::string_view::npos) return false;
    text.remove_prefix(end + 2);
    skip_space();
  }
  if (!text.starts_with("<speak")) return false;
  text.remove_prefix(6);
  return text.empty() || IsXmlSpace(text.front()) || text.front() == '>' || text.front() == '/';
}

}  // namespace tts_server
