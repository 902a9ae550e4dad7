#ifndef LLM_TTS_SERVER_TEXT_LEXICON_H_
#define LLM_TTS_SERVER_TEXT_LEXICON_H_

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "llm/base/error.h"
#include "llm/tts_server/text/spoken_text.h"

namespace tts_server {

// Pronunciation lexicons: entries that say how words and phrases are to be
// spoken, loaded from files an operator gives the server.
//
// Two file formats, told apart by content: a file whose first text (after an
// optional byte order mark and white space) is "<?xml", "<lexicon" or "<!--"
// is a W3C Pronunciation Lexicon (PLS 1.0) document, anything else is the
// line format below.
//
// The line format. UTF-8, one entry per line; blank lines and lines whose
// first non-blank character is '#' are ignored ('#' elsewhere is text, as in
// "C# = C sharp"):
//
//   # word or phrase = respelling: the key is spoken as the respelling
//   colonel = kernel
//   New  York = noo york
//   # word = /IPA/: a phoneme entry, the key is pronounced as the IPA says
//   Zürich = /ˈtsyːrɪç/
//   # an optional flag, a word, a colon and white space, before the key;
//   # case: matches the key's letters exactly (without it, keys match
//   # under Unicode case folding)
//   case: NASA = nasa
//
// The key is everything before the first '=', the replacement everything
// after it, both with surrounding white space removed and neither empty; a
// run of white space inside a key matches any run of white space in a text.
// A key defined twice in one file (the same key under the same case rule) is
// refused, naming both lines; across files the later file wins (see Load).
//
// PLS documents: <lexicon alphabet="ipa"> holding <lexeme>s, each with one
// or more <grapheme>s (keys) and pronunciations, <phoneme> (IPA, a phoneme
// entry) or <alias> (a respelling). The pronunciation marked prefer="true",
// else the first, is used. Only the ipa alphabet is accepted, on <lexicon> or
// on a <phoneme>. Graphemes match under case folding; a grapheme given twice
// is refused as in the line format; xml:lang is not used to choose entries.
// <example>, <meta> and <metadata> are ignored; other elements are refused.
// Documents with a DOCTYPE are refused before it is read, and nothing is
// fetched from the network or the file system.
//
// Every error names the lexicon and, where the content is at fault, the line:
// "lexicon /etc/x.lex line 12: expected 'word = respelling'".
//
// Matching. Keys match whole words only: a key that begins (ends) with a
// letter, mark or digit matches only where the text has no such character
// just before (after) it, so "cat" matches in "a cat." but never in
// "category", "bobcat" or "cat's" (an apostrophe, ' or ’, between two letters
// is inside a word; the two apostrophes are the same character in keys).
// Keys and text are compared after canonical decomposition, so "Zürich"
// matches however its ü is encoded. At each place, left to right, the longest
// matching key wins (a phrase over a word at the same place), a case-
// sensitive entry over a case-folded one of the same length; matching resumes
// after the replaced stretch, never inside a replacement.
class Lexicon {
 public:
  enum class Kind {
    kRespelling,  // the key is spoken as the replacement's text
    kPhonemes,    // the key is pronounced as the replacement's IPA
  };

  // One entry as loaded.
  struct Entry {
    std::string file;         // the name given to Parse, or the path given to Load
    int line = 0;             // 1-based line of the key in `file`
    std::string key;          // as written, with its white space runs kept
    std::string replacement;  // the respelling, or the IPA without slashes
    Kind kind = Kind::kRespelling;
    bool case_sensitive = false;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // A stretch of Applied::spoken that a phoneme entry matched.
  struct Phonemes {
    size_t spoken_begin = 0, spoken_end = 0;  // in Applied::spoken.text()
    std::string ipa;
    friend bool operator==(const Phonemes&, const Phonemes&) = default;
  };

  // What Apply makes of a text.
  struct Applied {
    // The text with every respelling entry's match replaced by its
    // respelling, as a reading whose source is the whole source stretch the
    // matched text stood for. A phoneme entry's match keeps its text (what
    // an engine without phoneme input is to say) but becomes one reading in
    // the same way. Everything else is as it was in the input, verbatim
    // parts with their byte-exact map.
    SpokenText spoken;
    // The phoneme entries' matches, in text order: the stage that hands the
    // text to an engine that takes phonemes puts the IPA, in the engine's
    // syntax, in place of these stretches.
    std::vector<Phonemes> phonemes;
  };

  // Reads and parses the files at `paths`, in order, into one lexicon; for a
  // key defined in several files the last file's entry is the one kept. No
  // paths give an empty lexicon. Fails with the first file that cannot be
  // read ("lexicon <path>: <system's reason>") or parsed (as Parse).
  // Thread-safe.
  static tts::Result<std::shared_ptr<const Lexicon>> Load(const std::vector<std::string>& paths);

  // Parses one lexicon from `contents`, choosing the format by content;
  // `name` stands for the file in errors and entries. Fails on the first
  // fault, with its line. A pure function of its arguments; thread-safe.
  static tts::Result<std::shared_ptr<const Lexicon>> Parse(std::string_view contents, std::string_view name);

  // Rewrites the whole words and phrases of `in.text()` that keys match, as
  // described for Applied. Matches are found in the spoken text, readings of
  // earlier stages included, and may span parts: an unspoken part (markup)
  // inside a match is absorbed into the match's reading, one at its edge is
  // kept beside it. Costs time in proportion to the text's length
  // and the matched keys' lengths, not to the number of entries.
  // Thread-safe (the lexicon is never changed once built).
  Applied Apply(const SpokenText& in) const;

  // The entries in effect, in the order of their files and lines (an entry
  // another file overrode is not among them).
  const std::vector<Entry>& entries() const { return entries_; }

  ~Lexicon();

 private:
  struct Index;
  Lexicon();
  // One lexicon of the entries of files in order (a later file's entry
  // replaces an earlier one's for the same key under the same case rule).
  static std::shared_ptr<const Lexicon> Merge(std::vector<std::vector<Entry>> files);

  std::vector<Entry> entries_;
  std::unique_ptr<const Index> index_;
};

// The lexicon of a fixed list of files as it is now, to be reloaded when the
// files change. Thread-safe: Current, Reload and Changed may be called from
// any threads at once.
class LexiconHolder {
 public:
  // Loads `paths` as Lexicon::Load does and fails as it does.
  static tts::Result<std::unique_ptr<LexiconHolder>> Open(std::vector<std::string> paths);

  // The lexicon now in effect. A caller keeps what it got for as long as it
  // needs (say, for one utterance), whatever Reload does meanwhile.
  std::shared_ptr<const Lexicon> Current() const;

  // Loads the files again. On success the new lexicon is in effect for
  // every later Current(); on failure the one before stays in effect and
  // the error (as Lexicon::Load's) is returned.
  tts::Error Reload();

  // True when any of the files differs, by device, inode, size or
  // modification time (or by being there at all), from what the latest
  // Reload (or Open) read, whether that load succeeded or not: a file that
  // failed to load is not reported again until it changes again. Costs one
  // stat(2) per file; reads nothing.
  bool Changed() const;

  const std::vector<std::string>& paths() const { return paths_; }

 private:
  // What stat(2) said of a file; `exists` false when it said nothing.
  struct Stamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified = {};
    bool operator==(const Stamp& other) const;
  };
  static Stamp StampOf(const std::string& path);

  explicit LexiconHolder(std::vector<std::string> paths);

  const std::vector<std::string> paths_;
  std::mutex reload_mutex_;   // one Reload at a time; held while loading
  mutable std::mutex mutex_;  // guards current_ and stamps_
  std::shared_ptr<const Lexicon> current_;
  std::vector<Stamp> stamps_;
};

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_TEXT_LEXICON_H_
