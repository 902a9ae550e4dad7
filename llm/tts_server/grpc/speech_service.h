#ifndef LLM_TTS_SERVER_GRPC_SPEECH_SERVICE_H_
#define LLM_TTS_SERVER_GRPC_SPEECH_SERVICE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "llm/base/logger.h"
#include "llm/tts_grpc/tts_service.h"
#include "llm/tts_server/core/admission.h"
#include "llm/tts_server/core/stall_watch.h"
#include "llm/tts_server/workers/synthesis_pool.h"

namespace tts_server {

struct ServiceConfig {
  // Where GenerateTTSLocalFile writes its files; must be absolute.
  std::string output_dir;
  // The longest text accepted, in bytes.
  size_t max_text_bytes = 20000;
  // Calls that may be in progress beyond one per synthesis worker.
  int max_queue = 16;
  // Audio per streamed message, in seconds; at most 1.
  double chunk_seconds = 0.5;
  // Audio of a call's first turn on a worker, in seconds (0: a whole piece):
  // one streamed message, so that every call's first message comes after
  // short turns of the calls ahead of it, however long their sentences.
  double first_turn_seconds = 0.5;
  // Synthesis workers: calls synthesized at the same moment.
  int workers = 1;
  // Audio a call may hold for its client before it gives up its turns, in
  // bytes (4 s at 16 kHz, 3 s at 22.05 kHz).
  size_t call_buffer_bytes = 256 * 1024;
  // A streamed message left unsent this long (its client reads nothing)
  // cancels its call; zero or less never does.
  std::chrono::milliseconds stall_timeout{30000};
};

// The largest reply a client accepts in one message.
inline constexpr size_t kMaxReplyBytes = 4194304;

// The reference speech service: checks each request, admits at most one
// call per worker and config.max_queue more (AdmissionGate), has the text
// synthesized by `pool` sentence by sentence, taking turns with the other
// calls, and answers in the call's form. Audio leaves as little-endian
// 32-bit float mono samples at the voice's own rate, with audio_sample_rate
// set on every message. A deadline or a client that goes away stops its
// call's synthesis; a streaming client that reads nothing for
// config.stall_timeout has its call cancelled. Logs one line per call
// (method, voice, text length in bytes, audio seconds, time to first audio,
// total time, the error's message when there is one, and last the status)
// and never the text. Once stopping, it refuses new calls and lets those in flight
// finish. Thread-safe; `pool` and `log` are borrowed and must outlive the
// service.
class SpeechService final : public tts_grpc::UnimplementedTTSServiceServer {
 public:
  SpeechService(ServiceConfig config, SynthesisPool& pool, tts::Logger& log);

  // Writes a WAV file (the client's format) under a fresh name in
  // config.output_dir and answers its absolute path.
  tts::Result<tts_grpc::GenerateTTSLocalFileResponse> GenerateTTSLocalFile(
      grpc::ServerContextBase& ctx, const tts_grpc::GenerateTTSLocalFileRequest& request) override;

  // Answers the whole audio in one message; OutOfRange, pointing to the
  // streaming call, when it would exceed kMaxReplyBytes.
  tts::Result<tts_grpc::GenerateTTSResponse> GenerateTTS(
      grpc::ServerContextBase& ctx, const tts_grpc::GenerateTTSRequest& request) override;

  // Sends the audio as it is produced, in messages of config.chunk_seconds.
  tts::Error GenerateTTSStream(const tts_grpc::GenerateTTSRequest& request,
                               tts_grpc::TTSService_GenerateTTSStreamServer& stream) override;

  // Refuses every call from now on with Unavailable "the service is
  // stopping", and waits until the calls already in flight have returned or
  // `deadline` has passed. Returns true when none is left. Thread-safe.
  bool StopAndWaitForCalls(std::chrono::system_clock::time_point deadline);

  // Receives audio as little-endian float bytes; a returned error stops the
  // synthesis and becomes the call's error.
  using AudioSink = std::function<tts::Error(std::string&& bytes)>;

  // A call from another door (the HTTP one), taken like a gRPC call: the
  // same request checks, a place at the same AdmissionGate (one max_queue
  // for both doors), turns at the same workers, refused with Unavailable
  // once stopping and waited for by StopAndWaitForCalls. Calls `on_rate`
  // once with the sample rate, then `sink` with the audio as it comes (no
  // fixed chunk size); an error either returns ends the call with it.
  // `ended` is polled while the call waits for audio (every 20 ms or so); an
  // error it returns ends the call with that error. Returns no error when
  // all the text was spoken. Logs nothing: the door logs the call in the
  // same line format with what it answered. Thread-safe; blocks the caller
  // for the whole call.
  tts::Error Speak(const std::string& text, const std::string& voice, std::optional<float> rate,
                   const std::function<tts::Error(int sample_rate)>& on_rate, const AudioSink& sink,
                   const std::function<tts::Error()>& ended);

  const AdmissionGate& gate() const { return gate_; }
  const SynthesisPool& pool() const { return pool_; }

 private:
  class CallInFlight;
  struct CallStats;

  // Checks, admits and synthesizes, handing audio to `sink` after `on_rate`
  // has been told the sample rate: in pieces of exactly `chunk_seconds`
  // (the last one shorter), or as it comes without.
  // `ended` says whether the call has ended on its side (deadline, client
  // gone) and is asked while waiting and once all the audio is out.
  tts::Error Synthesize(const std::function<tts::Error()>& ended, const std::string& text,
                        const std::string& voice, std::optional<float> rate,
                        const std::function<tts::Error(int)>& on_rate, std::optional<double> chunk_seconds,
                        const AudioSink& sink, CallStats& stats);

  void LogCall(const CallStats& stats, const tts::Error& result);

  const ServiceConfig config_;
  SynthesisPool& pool_;
  tts::Logger& log_;
  AdmissionGate gate_;
  StallWatch stall_watch_;

  std::mutex calls_mu_;
  std::condition_variable calls_done_;
  bool stopping_ = false;  // guarded by calls_mu_
  int calls_in_flight_ = 0;  // guarded by calls_mu_
};

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_GRPC_SPEECH_SERVICE_H_
