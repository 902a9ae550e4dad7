/*
 * Pulls synthesized audio from the core when the connection asks, encodes it and holds the bytes
 * until they are taken. Take calls Fill, whose Pump calls back into Start, Audio, Words and Mark;
 * Start must come before Audio, since it creates the encoder. Audio seconds move from pending to
 * in flight on Take and are cleared by Written, and their sum limits how much more is pumped.
 */
#include "llm/tts_server/http/speech_stream.h"

#include <utility>

namespace tts_server::http {

// call_ is declared before core_call_, so it is already filled when Begin reads it; reordering the
// members would break this.
SpeechStream::SpeechStream(SpeechCore& core, SpeechCall call, double buffer_seconds, const std::atomic<bool>& cut_off)
    : call_(std::move(call)),
      buffer_seconds_(buffer_seconds),
      cut_off_(cut_off),
      core_call_(core.Begin(Door::kHttp, kSpeechPath, call_.request.voice, call_.request.text.size())) {}

void SpeechStream::Open(std::function<void()> ready) {
  if (tts::Error err = core_call_->Open(call_.request, std::move(ready))) Finish(err);
}

void SpeechStream::Fill() {
  if (finished_ || full()) return;
  // Asks for just the room left: with a 2 s buffer, 0.5 s pending and 1 s in flight, that is 0.5
  // s.
  tts::Result<bool> ended = core_call_->Pump(*this, buffer_seconds_ - pending_seconds_ - in_flight_seconds_);
  if (!ended.ok()) {
    Finish(ended.error());
  } else if (*ended) {
    Finish(tts::Error());
  }
}

SpeechStream::Progress SpeechStream::Take() {
  Fill();
  Progress p{.started = started_, .finished = finished_, .result = result_, .bytes = std::move(pending_)};
  pending_.clear();
  in_flight_seconds_ += pending_seconds_;
  pending_seconds_ = 0;
  return p;
}

void SpeechStream::WaitedOnClient(std::chrono::steady_clock::duration waited) {
  if (tts::Error err = core_call_->StepAsideAfterWaiting(waited)) Finish(err);
}

void SpeechStream::End(int http_status, const tts::Error& refusal, bool completed) {
  tts::Error outcome;
  if (completed) {
    outcome = tts::Error();
  } else if (refusal) {
    outcome = refusal;
  } else {
    // A synthesis error outranks the client's leaving; a synthesis that succeeded but was not
    // fully delivered counts as ClientGone.
    outcome = finished_ && result_ && !result_.Is(ClientGone()) ? result_ : ClientGone();
  }
  core_call_->End(outcome, http_status, std::string(FormatName(call_.format)));
}

tts::Error SpeechStream::Start(int sample_rate) {
  tts::Result<std::unique_ptr<AudioEncoder>> encoder = MakeAudioEncoder(call_.format, sample_rate, call_.sample_rate);
  if (!encoder.ok()) return InternalUnlessStatus(encoder.error());
  encoder_ = std::move(*encoder);
  sample_rate_ = sample_rate;
  started_ = true;
  return tts::Error();
}

tts::Error SpeechStream::Audio(std::vector<float>&& samples) {
  std::string bytes;
  if (tts::Error err = encoder_->Encode(samples, bytes)) return InternalUnlessStatus(err);
  // Events are framed here, in the order words and audio come.
  if (call_.sse && !bytes.empty()) bytes = SseAudioDelta(bytes);
  pending_ += bytes;
  // Measured at the synthesis rate, even if the encoder resamples or holds bytes back.
  pending_seconds_ += static_cast<double>(samples.size()) / sample_rate_;
  return tts::Error();
}

tts::Error SpeechStream::Words(std::vector<WordTiming>&& words) {
  if (!call_.sse) return tts::Error();
  for (const WordTiming& word : words) pending_ += SseWord(word);
  return tts::Error();
}

tts::Error SpeechStream::Mark(const std::string& name, double audio_seconds) {
  if (call_.sse) pending_ += SseMark(name, audio_seconds);
  return tts::Error();
}

void SpeechStream::Finish(tts::Error result) {
  // The first result stands; a later error cannot replace it or flush the encoder twice.
  if (finished_) return;
  finished_ = true;
  if (!result && encoder_) {
    std::string tail;
    if (tts::Error err = encoder_->Finish(tail)) {
      result = InternalUnlessStatus(err);
    } else {
      pending_ += call_.sse && !tail.empty() ? SseAudioDelta(tail) : tail;
    }
  }
  result_ = std::move(result);
}

}  // namespace tts_server::http
