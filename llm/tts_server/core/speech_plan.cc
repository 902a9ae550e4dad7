/*
 * Turns one request's text into the ordered pieces the workers speak, together with the whole
 * spoken text that the pieces' offsets index. Plain text is prepared once and then cut into turns.
 * SSML is parsed into segments that are walked in order, and each text segment is appended to
 * `plan.spoken` before it is split. Marks wait in a pending list until the next piece is added,
 * then are filed under that piece's index. A parse error or a language without a voice returns at
 * once, so a half-built plan is never handed out.
 */
#include "llm/tts_server/core/speech_plan.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "llm/tts_server/core/request_check.h"
#include "llm/tts_server/synthesis/sentence_splitter.h"
#include "llm/tts_server/synthesis/voice_catalog.h"
#include "llm/tts_server/text/screen_text.h"
#include "llm/tts_server/text/ssml.h"

namespace tts_server {
namespace {

tts::Error Refused(std::string message) {
  return tts::Error::Status(tts::StatusCode::kInvalidArgument, "SSML: " + std::move(message));
}

// "line L, column C" of byte `offset` of `text`, columns counting characters.
std::string PlaceOf(std::string_view text, size_t offset) {
  // Both counts start at 1, and a byte of the form 10xxxxxx continues a UTF-8 character, so it
  // adds no column. In "é<" the `<` is at byte offset 2 but in column 2.
  size_t line = 1, column = 1;
  for (size_t i = 0; i < std::min(offset, text.size()); ++i) {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      ++line;
      column = 1;
    } else if ((byte & 0xC0) != 0x80) {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The voice-name language letter of an xml:lang value, or 0 for a language
// no voice speaks.
char LanguageLetter(std::string_view tag, char current) {
  std::string lower(tag);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::string language = lower.substr(0, lower.find_first_of("-_"));
  if (language == "en") {
    if (lower == "en-gb" || lower.starts_with("en-gb-")) return 'b';
    if (lower == "en-us" || lower.starts_with("en-us-")) return 'a';
    // Bare "en" and other regions keep the accent of an English call voice: "en-AU" gives 'b' for
    // "bf_emma", but 'a' when the call voice begins with 'f'.
    return current == 'a' || current == 'b' ? current : 'a';
  }
  static const std::pair<const char*, char> kLetters[] = {{"es", 'e'}, {"fr", 'f'}, {"hi", 'h'}, {"it", 'i'},
                                                          {"ja", 'j'}, {"pt", 'p'}, {"zh", 'z'}};
  for (const auto& [name, letter] : kLetters) {
    if (language == name) return letter;
  }
  return 0;
}

SpeechPlan PlanPlainText(std::string_view text, Normalization mode, const Lexicon* lexicon) {
  SpeechPlan plan;
  plan.spoken = PrepareText(text, mode, lexicon);
  const std::string& spoken = plan.spoken.text();
  // The pieces are views into `spoken`, so subtracting the data pointers gives a byte offset.
  // `plan.spoken` must stay unchanged while they are in use.
  for (std::string_view piece : SplitForTurns(spoken)) {
    plan.pieces.push_back(
        SynthesisPool::Piece::Text(std::string(piece), static_cast<size_t>(piece.data() - spoken.data())));
  }
  if (plan.pieces.empty()) plan.pieces.push_back(SynthesisPool::Piece::Text(spoken, 0));
  return plan;
}

}  // namespace

tts::Result<SpeechPlan> PlanSpeech(std::string_view text, std::string_view voice, double rate, Normalization mode,
                                   const Lexicon* lexicon) {
  if (!LooksLikeSsml(text)) return PlanPlainText(text, mode, lexicon);
  SsmlLimits limits;
  limits.phonemes = false;
  tts::Result<std::vector<SsmlSegment>> segments = ParseSsml(text, limits);
  if (!segments.ok()) return segments.error();

  // The first letter of a voice name is its language, so an empty name has to be replaced before
  // `call_voice[0]` is read below.
  const std::string call_voice(voice.empty() ? kDefaultVoiceName : voice);
  SpeechPlan plan;
  std::vector<std::string> pending_marks;
  auto add = [&](SynthesisPool::Piece piece) {
    if (!pending_marks.empty()) {
      piece.reported = true;
      // The size before the push is the index this piece will get. A moved-from vector has an
      // unspecified state, hence the clear before it gathers more marks.
      plan.marks[plan.pieces.size()] = std::move(pending_marks);
      pending_marks.clear();
    }
    plan.pieces.push_back(std::move(piece));
  };
  for (SsmlSegment& segment : *segments) {
    switch (segment.kind) {
      case SsmlSegment::Kind::kMark:
        pending_marks.push_back(std::move(segment.mark));
        break;
      case SsmlSegment::Kind::kBreak:
        // A break of no length adds no piece, and marks before it go on waiting for the next one.
        if (segment.pause.count() <= 0) break;
        add(SynthesisPool::Piece::Pause(segment.pause.count() / 1000.0, plan.spoken.text().size()));
        break;
      case SsmlSegment::Kind::kPhoneme:  // refused by the parser
      case SsmlSegment::Kind::kText: {
        std::string piece_voice;
        if (!segment.language.empty()) {
          const char letter = LanguageLetter(segment.language, call_voice[0]);
          const size_t at = segment.text.parts().empty() ? 0 : segment.text.parts().front().source_begin;
          if (letter == 0) {
            return Refused("no voice speaks xml:lang=\"" + segment.language + "\" (the text at " + PlaceOf(text, at) +
                           ")");
          }
          // Set only when the language differs, so text in the call's own language leaves the
          // piece's voice empty.
          if (letter != call_voice[0]) piece_voice = std::string(1, letter) + call_voice.substr(1);
        }
        const double piece_rate = std::clamp(rate * segment.rate, kMinSpeakingRate, kMaxSpeakingRate);
        SpokenText words = lexicon != nullptr ? lexicon->Apply(segment.text).spoken : std::move(segment.text);
        if (!plan.spoken.text().empty()) {
          // The joining space stands for nothing in the source, so it maps to an empty range where
          // the next words begin, or at the end of the text when there are none.
          const size_t at = words.parts().empty() ? text.size() : words.parts().front().source_begin;
          plan.spoken.AppendReading(" ", at, at);
        }
        const size_t begin = plan.spoken.text().size();
        AppendSettled(words, plan.spoken);
        // The view is taken after the append, which may reallocate the string. It starts past the
        // joining space, so adding `begin` turns a piece's position in it into an offset in the
        // whole spoken text.
        const std::string_view spoken = std::string_view(plan.spoken.text()).substr(begin);
        for (std::string_view piece : SplitForTurns(spoken)) {
          SynthesisPool::Piece text_piece =
              SynthesisPool::Piece::Text(std::string(piece), begin + static_cast<size_t>(piece.data() - spoken.data()));
          text_piece.voice = piece_voice;
          text_piece.rate = piece_rate;
          // If the stretch splits into several pieces, the first takes the waiting marks and the
          // later ones find none.
          add(std::move(text_piece));
        }
        break;
      }
    }
  }
  // Nothing that tells the voice's rate (marks only, which are yet to be
  // placed): an empty text does.
  if (plan.pieces.empty()) plan.pieces.push_back(SynthesisPool::Piece{});
  // Marks at the end: a point where the audio ends.
  if (!pending_marks.empty()) add(SynthesisPool::Piece::Pause(0, plan.spoken.text().size()));
  return plan;
}

}  // namespace tts_server
