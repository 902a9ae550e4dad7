#include "llm/tts_client/stream_collector.h"

#include <optional>

#include "llm/base/audio_buffer.h"
#include "llm/tts_client/synthesis_request.h"
#include "llm/base/wav_file.h"

namespace tts {

Result<std::string> handleStream(grpc::ClientContext& context, tts_grpc::TTSServiceClient& client,
                                 const ClientOptions& options, Logger& log) {
  const auto request = NewSynthesisRequest<tts_grpc::GenerateTTSRequest>(options);
  auto stream = client.GenerateTTSStream(context, request);
  if (!stream.ok()) return Error::Wrap("calling GenerateTTSStream", stream.error());

  // Empty until the first chunk: every int32 is a rate a service may send.
  std::optional<int32_t> sample_rate;
  AudioBuffer audio;
  for (;;) {
    auto chunk = (*stream)->Recv();
    if (!chunk.ok()) {
      if (chunk.error().Is(EndOfStream())) break;
      return Error::Wrap("receiving stream", chunk.error());
    }
    const int32_t chunk_rate = tts_grpc::GetAudioSampleRate(chunk->get());
    if (!sample_rate) {
      sample_rate = chunk_rate;
    } else if (chunk_rate != *sample_rate) {
      log.Print("Warning: Sample rate changed mid-stream from " + std::to_string(*sample_rate) +
                " to " + std::to_string(chunk_rate));
    }
    std::string* bytes = (*chunk)->mutable_audio_content();
    log.Print("Received chunk: size=" + std::to_string(bytes->size()));
    audio.Append(std::move(*bytes));  // takes the message's bytes, no copy
  }
  if (!sample_rate) return Error::New("received no data from stream");

  log.Print("Stream finished. Total size: " + std::to_string(audio.size()) +
            " bytes, Sample rate: " + std::to_string(*sample_rate));
  return saveWav(audio, *sample_rate);
}

}  // namespace tts
