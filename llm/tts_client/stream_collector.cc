#include "llm/tts_client/stream_collector.h"

#include <optional>

#include "llm/tts_client/synthesis_request.h"

namespace tts {

Result<std::string> handleStream(grpc::ClientContext& context, tts_grpc::TTSServiceClient& client,
                                 const ClientOptions& options, Logger& log, const WavOutput& output) {
  const auto request = NewSynthesisRequest<tts_grpc::GenerateTTSRequest>(options);
  auto stream = client.GenerateTTSStream(context, request);
  if (!stream.ok()) return Error::Wrap("calling GenerateTTSStream", stream.error());

  // Empty until the first chunk: every int32 is a rate a service may send.
  std::optional<int32_t> sample_rate;
  // Begun at the first chunk, whose rate goes into the header.
  std::optional<WavStreamWriter> wav;
  for (;;) {
    auto chunk = (*stream)->Recv();
    if (!chunk.ok()) {
      if (chunk.error().Is(EndOfStream())) break;
      if (wav) wav->Abandon();  // nothing of a failed stream stays on disk
      return Error::Wrap("receiving stream", chunk.error());
    }
    const int32_t chunk_rate = tts_grpc::GetAudioSampleRate(chunk->get());
    if (!sample_rate) {
      sample_rate = chunk_rate;
    } else if (chunk_rate != *sample_rate) {
      log.Print("Warning: Sample rate changed mid-stream from " + std::to_string(*sample_rate) + " to " +
                std::to_string(chunk_rate));
    }
    std::string* bytes = (*chunk)->mutable_audio_content();
    log.Print("Received chunk: size=" + std::to_string(bytes->size()));
    if (!wav) wav.emplace(*sample_rate, output);
    wav->Append(std::move(*bytes));  // takes the message's bytes, no copy
  }
  if (!sample_rate) return Error::New("received no data from stream");

  log.Print("Stream finished. Total size: " + std::to_string(wav->size()) +
            " bytes, Sample rate: " + std::to_string(*sample_rate));
  return wav->Finish();
}

}  // namespace tts
