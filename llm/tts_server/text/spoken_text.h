#ifndef LLM_TTS_SERVER_TEXT_SPOKEN_TEXT_H_
#define LLM_TTS_SERVER_TEXT_SPOKEN_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tts_server {

// A text as an engine is to speak it, and, for every byte of it, where it
// came from in the text as the client sent it (the source): word timings
// and word events point into the source, whatever was read in its place.
// Built by appending, front to back; a value type, not thread-safe.
class SpokenText {
 public:
  // One stretch of the spoken text and the source stretch it stands for.
  // A verbatim part is the source itself, byte for byte; a reading stands
  // for all of its source stretch ("one thousand two hundred" for "1,200",
  // "" for markup that is not spoken).
  struct Part {
    size_t spoken_begin = 0, spoken_end = 0;
    size_t source_begin = 0, source_end = 0;
    bool verbatim = false;
    friend bool operator==(const Part&, const Part&) = default;
  };

  // Appends `text`, which is the source from `source_begin` on, as is.
  // Joins the last part when that is verbatim and ends where this begins.
  void AppendVerbatim(std::string_view text, size_t source_begin);

  // Appends `spoken`, read in place of the source's [source_begin,
  // source_end); `spoken` may be empty (the source is not spoken at all).
  void AppendReading(std::string_view spoken, size_t source_begin, size_t source_end);

  const std::string& text() const { return text_; }
  // In the order appended; spoken ranges adjoin and cover text().
  const std::vector<Part>& parts() const { return parts_; }

  // The source stretch that the spoken [spoken_begin, spoken_end) came
  // from: verbatim parts map byte for byte, a reading touched at all maps
  // to the whole of its source. An empty range maps to the empty range at
  // its place. Ranges beyond text() are clamped to it.
  std::pair<size_t, size_t> SourceOf(size_t spoken_begin, size_t spoken_end) const;

 private:
  std::string text_;
  std::vector<Part> parts_;
};

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_TEXT_SPOKEN_TEXT_H_
