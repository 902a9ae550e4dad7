#ifndef LLM_TTS_SERVER_HTTP_SPEECH_STREAM_H_
#define LLM_TTS_SERVER_HTTP_SPEECH_STREAM_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "llm/base/error.h"
#include "llm/tts_server/core/speech_core.h"
#include "llm/tts_server/audio/audio_encoder.h"
#include "llm/tts_server/http/speech_api.h"

namespace tts_server::http {

// The path of the speech endpoint, which its calls are recorded under.
inline constexpr char kSpeechPath[] = "/v1/audio/speech";

// One call of the speech endpoint between the core and its connection: the
// core speaks into it whenever the connection takes (after the pool told it
// audio was made, and after each of its writes), and the audio is encoded
// here (framed as server-sent events for "stream_format": "sse") and left
// for the connection, at most `buffer_seconds` of it unwritten. No thread
// of its own; not thread-safe: one thread (the door's) uses it. Borrows
// `core` and `cut_off` (true once the door stops: the call ends), which
// must outlive it.
class SpeechStream final : public SpeechSink {
 public:
  SpeechStream(SpeechCore& core, SpeechCall call, double buffer_seconds, const std::atomic<bool>& cut_off);

  // Checks the call and takes its place; `ready` is told (on the pool's
  // threads) when there may be more to take. A refusal ends the stream
  // (see Take).
  void Open(std::function<void()> ready);

  struct Progress {
    bool started = false;   // the first audio or words came: the answer is 200
    bool finished = false;  // nothing more comes; `result` tells how it ended
    tts::Error result;
    std::string bytes;  // the body's bytes made since the last Take
  };

  // Takes what the synthesis has made, unless buffer_seconds of audio are
  // unwritten already: then the synthesis waits (in the pool's buffer,
  // which parks it when full).
  void Fill();

  // Fill, then the state and the body's bytes made since the last Take,
  // which count as unwritten until Written.
  Progress Take();

  // The bytes taken so far are written.
  void Written() { in_flight_seconds_ = 0; }

  // Whether the audio unwritten fills the buffer: synthesis waits.
  bool full() const { return !finished_ && pending_seconds_ + in_flight_seconds_ >= buffer_seconds_; }

  // The client has waited on for `waited` with the buffer full: see
  // SpeechCore::Call::StepAsideAfterWaiting; its error ends the stream.
  void WaitedOnClient(std::chrono::steady_clock::duration waited);

  // The client was answered `http_status`; `refusal` when that was an error
  // answer, `completed` when it had all the audio: the call ends, and its
  // synthesis stops if it still runs. Once.
  void End(int http_status, const tts::Error& refusal, bool completed);

  const SpeechCall& call() const { return call_; }

  // SpeechSink, within Take and Fill.
  tts::Error Start(int sample_rate) override;
  tts::Error Audio(std::vector<float>&& samples) override;
  tts::Error Words(std::vector<WordTiming>&& words) override;
  tts::Error Mark(const std::string& name, double audio_seconds) override;
  tts::Error Ended() override { return cut_off_ ? ClientGone() : tts::Error(); }

 private:
  // The synthesis is over with `result`; the encoder's tail follows the
  // audio when it succeeded.
  void Finish(tts::Error result);

  const SpeechCall call_;
  const double buffer_seconds_;
  const std::atomic<bool>& cut_off_;
  const std::unique_ptr<SpeechCore::Call> core_call_;
  std::unique_ptr<AudioEncoder> encoder_;
  int sample_rate_ = 1;
  bool started_ = false;
  bool finished_ = false;
  tts::Error result_;  // once finished_
  std::string pending_;
  double pending_seconds_ = 0;
  double in_flight_seconds_ = 0;
};

}  // namespace tts_server::http

#endif  // LLM_TTS_SERVER_HTTP_SPEECH_STREAM_H_
