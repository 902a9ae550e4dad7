/*
 * Makes one synthesis call, obtains the path of an audio file and, if asked, plays that file.
 * RunClient prepares the call's context and picks one of three modes; each yields a path, so
 * playback does not depend on how the audio arrived. Bytes mode saves the reply's audio as a WAV
 * file, local-file mode takes the path from the reply, and streaming is left to handleStream.
 * Failed calls and saves end in log.Fatal, so the code after each check relies on having a value.
 */
#include "llm/tts_client/run.h"

#include <chrono>

#include <grpcpp/client_context.h>

#include "llm/base/audio_buffer.h"
#include "llm/base/format.h"
#include "llm/base/wav_file.h"
#include "llm/tts_client/player.h"
#include "llm/tts_client/stream_collector.h"
#include "llm/tts_client/synthesis_request.h"
#include "llm/tts_grpc/tts_client_stub.h"

namespace tts {
namespace {

constexpr std::chrono::seconds kCallDeadline{60};

std::string BytesMode(grpc::ClientContext& context, tts_grpc::TTSServiceClient& client, const ClientOptions& options,
                      Logger& log) {
  auto reply = client.GenerateTTS(context, NewSynthesisRequest<tts_grpc::GenerateTTSRequest>(options));
  if (!reply.ok()) log.Fatal("could not generate TTS (bytes): " + reply.error().text());
  const int32_t sample_rate = tts_grpc::GetAudioSampleRate(&*reply);
  AudioBuffer audio;
  // Hands the audio over as an rvalue, so the reply's content must not be read after this.
  audio.Append(std::move(*reply->mutable_audio_content()));
  log.Print("TTS bytes received. Sample rate: " + std::to_string(sample_rate) +
            ", Size: " + std::to_string(audio.size()) + " bytes");
  Result<std::string> path = saveWav(audio, sample_rate);
  if (!path.ok()) log.Fatal("could not save WAV file: " + path.error().text());
  log.Print("Saved audio to: " + *path);
  return *path;
}

std::string LocalFileMode(grpc::ClientContext& context, tts_grpc::TTSServiceClient& client,
                          const ClientOptions& options, Logger& log) {
  auto reply =
      client.GenerateTTSLocalFile(context, NewSynthesisRequest<tts_grpc::GenerateTTSLocalFileRequest>(options));
  if (!reply.ok()) log.Fatal("could not generate TTS (local file): " + reply.error().text());
  std::string path = tts_grpc::GetLocalTtsFilePath(&*reply);
  log.Print("TTS generated successfully. File path: " + path);
  return path;
}

}  // namespace

int RunClient(const ClientOptions& options, const std::shared_ptr<grpc::Channel>& channel, Logger& log) {
  const std::unique_ptr<tts_grpc::TTSServiceClient> client = tts_grpc::NewTTSServiceClient(channel);
  {
    // A gRPC context serves a single call, so each run makes its own.
    grpc::ClientContext context;
    // An absolute point in time: in streaming mode the 60 seconds cover the whole stream, not each
    // receive. Playback starts after the call and is not bound by it.
    context.set_deadline(std::chrono::system_clock::now() + kCallDeadline);

    log.Print("Sending request: text=" + Quote(options.text) + ", voice=" + Quote(options.voice) +
              ", rate=" + FormatFixed(options.rate));

    std::string result_path;
    if (options.stream) {
      Result<std::string> path = handleStream(context, *client, options, log);
      if (!path.ok()) log.Fatal("streaming error: " + path.error().text());
      result_path = *path;
    } else if (options.use_bytes) {
      result_path = BytesMode(context, *client, options, log);
    } else {
      result_path = LocalFileMode(context, *client, options, log);
    }

    if (options.play) {
      log.Print("Playing audio file: " + result_path);
      if (Error err = playAudio(result_path)) log.Print("Failed to play audio: " + err.text());
    }
  }
  return 0;
}

}  // namespace tts
