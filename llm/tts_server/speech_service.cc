/*
 * Serves three speech calls, which differ in where the audio goes: a WAV file on the server, one
 * reply, or a stream of fixed-size chunks. Each builds its CallStats first, which also counts the
 * call as in flight, then runs the shared Synthesize with its own sink and logs one line with the
 * result. Synthesize checks the request, waits for a turn at the gate and passes float bytes to
 * the sink until the audio ends or something stops it. Stopping sets a flag under the same mutex
 * as the call count, so shutdown can wait for the calls already admitted.
 */
#include "llm/tts_server/speech_service.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <google/protobuf/io/coded_stream.h>

#include "llm/base/audio_buffer.h"
#include "llm/base/file_system.h"
#include "llm/base/format.h"
#include "llm/base/wav_file.h"
#include "llm/tts_server/request_check.h"

namespace tts_server {
namespace {

using Clock = std::chrono::steady_clock;

// Little-endian 32-bit float bytes of `samples`.
std::string FloatBytes(std::span<const float> samples) {
  std::string bytes(samples.size() * sizeof(float), '\0');
  if constexpr (std::endian::native == std::endian::little) {
    // An empty span may carry a null pointer, which memcpy must not get.
    if (!bytes.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
  } else {
    for (size_t i = 0; i < samples.size(); ++i) {
      const uint32_t bits = std::bit_cast<uint32_t>(samples[i]);
      // Lowest byte first: 1.0f has the bits 0x3F800000 and becomes 00 00 80 3F.
      for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<char>(bits >> (8 * b));
    }
  }
  return bytes;
}

// The encoded size of a GenerateTTS reply holding `audio_bytes` of audio and
// `sample_rate`: each field's one-byte key, the audio's length and the rate
// as varints (a negative rate takes ten bytes).
size_t ReplySize(size_t audio_bytes, int32_t sample_rate) {
  using google::protobuf::io::CodedOutputStream;
  // For example, 48000 bytes at rate 24000 take 1 + 3 + 48000 + 1 + 3 = 48008 bytes, as both
  // numbers need three-byte varints.
  return 1 + CodedOutputStream::VarintSize64(audio_bytes) + audio_bytes + 1 +
         CodedOutputStream::VarintSize32SignExtended(sample_rate);
}

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

// Counts a call as in flight for its lifetime, unless the service was
// already stopping when it arrived: then refusal() says so.
class SpeechService::CallInFlight {
 public:
  explicit CallInFlight(SpeechService& service) : service_(service) {
    std::lock_guard<std::mutex> lock(service_.calls_mu_);
    // The flag is read and the count raised under one lock, so a call is either refused or seen by
    // StopAndWaitForCalls, with no gap between.
    if (service_.stopping_) {
      refusal_ = tts::Error::Status(tts::StatusCode::kUnavailable, "the service is stopping");
    } else {
      ++service_.calls_in_flight_;
    }
  }
  CallInFlight(const CallInFlight&) = delete;
  CallInFlight& operator=(const CallInFlight&) = delete;
  ~CallInFlight() {
    // A refused call was never counted, so lowering the count for it would end the wait while
    // another call still runs.
    if (refusal_) return;
    std::lock_guard<std::mutex> lock(service_.calls_mu_);
    if (--service_.calls_in_flight_ == 0) service_.calls_done_.notify_all();
  }

  const tts::Error& refusal() const { return refusal_; }

 private:
  SpeechService& service_;
  tts::Error refusal_;
};

struct SpeechService::CallStats {
  CallStats(SpeechService& service, const char* method, std::string voice, size_t text_bytes)
      : in_flight(service), method(method), voice(std::move(voice)), text_bytes(text_bytes) {}

  // Ties the in-flight count to the life of the stats: a call counts until its handler returns,
  // logging included.
  const CallInFlight in_flight;
  const char* method;
  std::string voice;
  size_t text_bytes;
  Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> first_audio;
  uint64_t audio_bytes = 0;
  int sample_rate = 0;
};

// The gate lets one synthesis run at a time. Its queue limit is read from config_, since the
// parameter has already been moved from.
SpeechService::SpeechService(ServiceConfig config, Synthesizer& synthesizer, tts::Logger& log)
    : config_(std::move(config)),
      synthesizer_(synthesizer),
      log_(log),
      gate_(/*max_active=*/1, config_.max_queue) {}

// Refuses new calls from here on, for good, and returns true once none is in flight. At the
// deadline it returns false if calls remain; with no calls it returns true at once, even if the
// deadline has passed.
bool SpeechService::StopAndWaitForCalls(std::chrono::system_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(calls_mu_);
  stopping_ = true;
  return calls_done_.wait_until(lock, deadline, [this] { return calls_in_flight_ == 0; });
}

// Cheap refusals come first, so a stopping service or a bad request never takes a place in the
// queue. The order of callbacks matters to the callers: their sinks use the sample rate that
// on_rate stored.
tts::Error SpeechService::Synthesize(grpc::ServerContextBase& ctx, const std::string& text,
                                     const std::string& voice, std::optional<float> rate,
                                     const std::function<void(int)>& on_rate, const AudioSink& sink,
                                     CallStats& stats) {
  if (stats.in_flight.refusal()) return stats.in_flight.refusal();
  tts::Result<double> checked_rate = CheckRequest(text, voice, rate, config_.max_text_bytes);
  if (!checked_rate.ok()) return checked_rate.error();
  // The predicate lets a call that has ended give up its wait. The turn is held until this
  // function returns, so a slow sink also holds back the calls queued behind it.
  tts::Result<AdmissionGate::Turn> turn = gate_.Enter([&ctx] { return tts_grpc::CallEnded(ctx); });
  if (!turn.ok()) return turn.error();

  tts::Error stopped_by;  // why a callback stopped the synthesis
  tts::Error err = synthesizer_.Synthesize(
      voice, text, *checked_rate,
      [&](int sample_rate) {
        stats.sample_rate = sample_rate;
        on_rate(sample_rate);
        return SinkAction::kContinue;
      },
      [&](std::span<const float> samples) {
        if (!stats.first_audio) stats.first_audio = Clock::now();
        stats.audio_bytes += samples.size() * sizeof(float);
        // Asked before each delivery, so a cancelled or expired call stops the engine at its next
        // samples and not at the end of the text.
        stopped_by = tts_grpc::CallEnded(ctx);
        if (!stopped_by) stopped_by = sink(FloatBytes(samples));
        return stopped_by ? SinkAction::kStop : SinkAction::kContinue;
      });
  // The synthesizer only knows that it was told to stop; the caller gets the reason recorded by
  // the callback, such as a full reply or a failed send. Other errors are reported as internal.
  if (err.Is(Cancelled()) && stopped_by) return stopped_by;
  if (err) return tts::Error::Status(tts::StatusCode::kInternal, "synthesis failed: " + err.text());
  // The last samples may have come just before the deadline: the call still
  // ends by it.
  return tts_grpc::CallEnded(ctx);
}

tts::Result<tts_grpc::GenerateTTSLocalFileResponse> SpeechService::GenerateTTSLocalFile(
    grpc::ServerContextBase& ctx, const tts_grpc::GenerateTTSLocalFileRequest& request) {
  CallStats stats{*this, "GenerateTTSLocalFile", request.voice_model(), request.input_text().size()};
  tts::AudioBuffer audio;
  tts::Error err = Synthesize(
      ctx, request.input_text(), request.voice_model(),
      request.has_speaking_rate() ? std::optional<float>(request.speaking_rate()) : std::nullopt,
      [](int) {},
      [&](std::string&& bytes) {
        audio.Append(std::move(bytes));
        return tts::Error();
      },
      stats);
  // Nothing is written unless the whole synthesis succeeded. The turn at the gate has ended by
  // now, so another call can synthesize while this file is saved.
  tts::Result<std::string> path = err ? tts::Result<std::string>(err)
                                      : tts::saveWav(audio, stats.sample_rate, tts::RealFileSystem(),
                                                     tts::DefaultTempNameRandom, config_.output_dir);
  if (!err && !path.ok()) {
    err = tts::Error::Status(tts::StatusCode::kInternal, "writing the audio file: " + path.error().text());
  }
  LogCall(stats, err);
  if (err) return err;
  tts_grpc::GenerateTTSLocalFileResponse response;
  response.set_local_tts_file_path(*path);
  return response;
}

tts::Result<tts_grpc::GenerateTTSResponse> SpeechService::GenerateTTS(
    grpc::ServerContextBase& ctx, const tts_grpc::GenerateTTSRequest& request) {
  CallStats stats{*this, "GenerateTTS", request.voice_model(), request.input_text().size()};
  tts_grpc::GenerateTTSResponse response;
  // Refers to the field inside the response, so the audio grows in place and needs no copy at the
  // end.
  std::string& audio = *response.mutable_audio_content();
  tts::Error err = Synthesize(
      ctx, request.input_text(), request.voice_model(),
      request.has_speaking_rate() ? std::optional<float>(request.speaking_rate()) : std::nullopt,
      [&](int sample_rate) { response.set_audio_sample_rate(sample_rate); },
      [&](std::string&& bytes) {
        // Checked before appending, and on the encoded size, so the audio held never passes the
        // limit even by one block.
        if (ReplySize(audio.size() + bytes.size(), response.audio_sample_rate()) > kMaxReplyBytes) {
          return tts::Error::Status(
              tts::StatusCode::kOutOfRange,
              "the audio for this text does not fit in one reply of at most " +
                  std::to_string(kMaxReplyBytes) +
                  " bytes; use the streaming call GenerateTTSStream (the client's default mode) "
                  "for texts this long");
        }
        audio += bytes;
        return tts::Error();
      },
      stats);
  LogCall(stats, err);
  if (err) return err;
  return response;
}

tts::Error SpeechService::GenerateTTSStream(const tts_grpc::GenerateTTSRequest& request,
                                            tts_grpc::TTSService_GenerateTTSStreamServer& stream) {
  CallStats stats{*this, "GenerateTTSStream", request.voice_model(), request.input_text().size()};
  int sample_rate = 0;
  size_t chunk_bytes = 0;
  std::string pending;
  bool sent_any = false;
  auto send = [&](std::string bytes) {
    tts_grpc::GenerateTTSResponse message;
    message.set_audio_content(std::move(bytes));
    message.set_audio_sample_rate(sample_rate);
    sent_any = true;
    return stream.Send(message);
  };
  tts::Error err = Synthesize(
      stream.Context(), request.input_text(), request.voice_model(),
      request.has_speaking_rate() ? std::optional<float>(request.speaking_rate()) : std::nullopt,
      [&](int rate) {
        sample_rate = rate;
        const double seconds = std::clamp(config_.chunk_seconds, 0.01, 1.0);
        // At rate 24000 and 0.5 seconds a chunk is 12000 samples, or 48000 bytes. The minimum of
        // one sample keeps the size above zero; with zero the loop below would take nothing and
        // never end.
        chunk_bytes = std::max<size_t>(1, static_cast<size_t>(rate * seconds)) * sizeof(float);
        pending.reserve(chunk_bytes);
      },
      [&](std::string&& bytes) {
        for (std::string_view rest = bytes; !rest.empty();) {
          // With chunks of 48000 bytes and 40000 pending, a block of 20000 gives 8000 to complete
          // the chunk, and the other 12000 start the next one.
          const size_t take = std::min(chunk_bytes - pending.size(), rest.size());
          pending.append(rest.substr(0, take));
          rest.remove_prefix(take);
          if (pending.size() < chunk_bytes) break;
          // Moving the string out takes its storage along, hence the new reserve after it. A
          // failed send returns at once and so stops the synthesis.
          if (tts::Error send_err = send(std::exchange(pending, std::string()))) return send_err;
          pending.reserve(chunk_bytes);
        }
        return tts::Error();
      },
      stats);
  // The remainder, or one empty message so that a text without any sound
  // still yields a (silent, empty) file rather than no answer at all.
  if (!err && (!pending.empty() || !sent_any)) err = send(std::move(pending));
  LogCall(stats, err);
  return err;
}

void SpeechService::LogCall(const CallStats& stats, const tts::Error& result) {
  const auto now = Clock::now();
  // 96000 bytes are 24000 samples, which at rate 24000 make 1.000 seconds. The rate is still 0
  // when a call fails before the engine reports one, and the guard avoids dividing by it.
  const double audio_seconds =
      stats.sample_rate > 0 ? static_cast<double>(stats.audio_bytes / sizeof(float)) / stats.sample_rate : 0;
  char first_audio[32] = "-";
  if (stats.first_audio) {
    std::snprintf(first_audio, sizeof first_audio, "%.1f", Milliseconds(*stats.first_audio - stats.start));
  }
  char figures[160];
  std::snprintf(figures, sizeof figures, "text_bytes=%zu audio_seconds=%.3f first_audio_ms=%s total_ms=%.1f",
                stats.text_bytes, audio_seconds, first_audio, Milliseconds(now - stats.start));
  // Only the size of the text is logged, not its content; the voice is quoted because it is logged
  // as the request gave it, even when the check refused it.
  log_.Print(std::string(stats.method) + " voice=" + tts::Quote(stats.voice) + " " + figures +
             " status=" + tts::StatusCodeName(result.code()));
}

}  // namespace tts_server
