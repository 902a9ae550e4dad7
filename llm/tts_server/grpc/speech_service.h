#ifndef LLM_TTS_SERVER_GRPC_SPEECH_SERVICE_H_
#define LLM_TTS_SERVER_GRPC_SPEECH_SERVICE_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "llm/base/file_system.h"
#include "llm/tts_grpc/tts_service_registration.h"
#include "llm/tts_server/core/presence_count.h"
#include "llm/tts_server/core/speech_core.h"
#include "llm/tts_server/core/stall_watch.h"
#include "llm/tts_server/grpc/output_files.h"

namespace tts_server {

struct GrpcDoorConfig {
  // Where GenerateTTSLocalFile writes its files; must be absolute.
  std::string output_dir;
  // Audio per streamed message, in seconds; clamped to [0.01, 1].
  double chunk_seconds = 0.5;
  // A streamed message left unsent this long (its client reads nothing)
  // cancels its call; zero or less never does.
  std::chrono::milliseconds stall_timeout{30000};
  // How the three speech calls read their text (LiveSpeech's start says
  // its own).
  Normalization normalization = Normalization::kOff;
  // The longest audio a local file may hold, in seconds: a text that must
  // speak longer is refused before synthesis (OutOfRange), and a file that
  // reaches it anyway ends its call with OutOfRange and is not kept.
  double max_audio_seconds = 600;
  // Where written files are counted and kept within bounds; borrowed, may
  // be null (no bounds).
  OutputFiles* output_files = nullptr;
  // Where files are written; borrowed, null for the real one.
  tts::FileSystem* file_system = nullptr;
};

// The largest reply a client accepts in one message.
inline constexpr size_t kMaxReplyBytes = 4194304;

// The gRPC door: the schema's three methods over `core`, which checks,
// admits, synthesizes, stops and reports each call (as method
// "GenerateTTS", "GenerateTTSStream" or "GenerateTTSLocalFile"). What the
// door adds is the answer's form: audio leaves as little-endian 32-bit float
// mono samples at the voice's own rate, with audio_sample_rate set on every
// message; a deadline or a client that goes away ends its call. Each call is
// driven by events (its audio made, its writes completed, its cancel): no
// thread waits on it, and a stream writes its next message only once the
// last one went out. A call keeps its place at the core until its answer is
// out; one whose client reads nothing (a streamed message or a reply left
// unsent) for the core's step_aside_after gives its place to others, and is
// cancelled then if it cannot or at config.stall_timeout, as `stall_watch`
// (made with those two) tells. Over TCP a call counts against its
// connection's and its address's shares of the places. Thread-safe; borrows
// `core` and `stall_watch`, which must outlive it; its destruction waits
// until every call it served is gone.
class SpeechService final : public tts_grpc::TTSServiceReactors {
 public:
  SpeechService(GrpcDoorConfig config, SpeechCore& core, StallWatch& stall_watch);

  // Writes a WAV file (the client's format) under a fresh name in
  // config.output_dir as the audio comes, and answers its absolute path; a
  // call that fails leaves no file. The file is written on the thread that
  // hands the call its audio.
  grpc::ServerUnaryReactor* GenerateTTSLocalFile(grpc::CallbackServerContext* ctx,
                                                 tts_grpc::GenerateTTSLocalFileRequest request,
                                                 grpc::ByteBuffer* response) override;

  // Answers the whole audio in one message; OutOfRange, pointing to the
  // streaming call, when it would exceed kMaxReplyBytes.
  grpc::ServerUnaryReactor* GenerateTTS(grpc::CallbackServerContext* ctx, tts_grpc::GenerateTTSRequest request,
                                        grpc::ByteBuffer* response) override;

  // Sends the audio as it is produced, in messages of config.chunk_seconds
  // (the last one shorter); a text without any sound gets one empty
  // message with the rate.
  grpc::ServerWriteReactor<grpc::ByteBuffer>* GenerateTTSStream(grpc::CallbackServerContext* ctx,
                                                                tts_grpc::GenerateTTSRequest request) override;

 private:
  const GrpcDoorConfig config_;
  SpeechCore& core_;
  tts::FileSystem& file_system_;
  StallWatch& stall_watch_;
  PresenceCount reactors_;  // last: the calls go before what they use
};

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_GRPC_SPEECH_SERVICE_H_
