#include "llm/tts_server/grpc/speech_service.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <google/protobuf/io/coded_stream.h>

#include "llm/base/audio_buffer.h"
#include "llm/base/file_system.h"
#include "llm/base/format.h"
#include "llm/base/wav_file.h"
#include "llm/tts_server/core/request_check.h"
#include "llm/tts_server/synthesis/sentence_splitter.h"

namespace tts_server {
namespace {

using Clock = std::chrono::steady_clock;

// The encoded size of a GenerateTTS reply holding `audio_bytes` of audio and
// `sample_rate`: each field's one-byte key, the audio's length and the rate
// as varints (a negative rate takes ten bytes).
size_t ReplySize(size_t audio_bytes, int32_t sample_rate) {
  using google::protobuf::io::CodedOutputStream;
  return 1 + CodedOutputStream::VarintSize64(audio_bytes) + audio_bytes + 1 +
         CodedOutputStream::VarintSize32SignExtended(sample_rate);
}

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// How often a call waiting for audio looks at its deadline and cancellation.
constexpr std::chrono::milliseconds kPollInterval(20);

}  // namespace

// Counts a call as in flight for its lifetime, unless the service was
// already stopping when it arrived: then refusal() says so.
class SpeechService::CallInFlight {
 public:
  explicit CallInFlight(SpeechService& service) : service_(service) {
    std::lock_guard<std::mutex> lock(service_.calls_mu_);
    if (service_.stopping_) {
      refusal_ = tts::Error::Status(tts::StatusCode::kUnavailable, "the service is stopping");
    } else {
      ++service_.calls_in_flight_;
    }
  }
  CallInFlight(const CallInFlight&) = delete;
  CallInFlight& operator=(const CallInFlight&) = delete;
  ~CallInFlight() {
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

  const CallInFlight in_flight;
  const char* method;
  std::string voice;
  size_t text_bytes;
  Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> first_audio;
  uint64_t audio_bytes = 0;
  int sample_rate = 0;
};

SpeechService::SpeechService(ServiceConfig config, SynthesisPool& pool, tts::Logger& log)
    : config_(std::move(config)),
      pool_(pool),
      log_(log),
      gate_(pool.workers(), config_.max_queue),
      stall_watch_(config_.stall_timeout) {}

bool SpeechService::StopAndWaitForCalls(std::chrono::system_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(calls_mu_);
  stopping_ = true;
  return calls_done_.wait_until(lock, deadline, [this] { return calls_in_flight_ == 0; });
}

tts::Error SpeechService::Synthesize(const std::function<tts::Error()>& ended, const std::string& text,
                                     const std::string& voice, std::optional<float> rate,
                                     const std::function<tts::Error(int)>& on_rate,
                                     std::optional<double> chunk_seconds, const AudioSink& sink,
                                     CallStats& stats) {
  if (stats.in_flight.refusal()) return stats.in_flight.refusal();
  tts::Result<double> checked_rate = CheckRequest(text, voice, rate, config_.max_text_bytes);
  if (!checked_rate.ok()) return checked_rate.error();
  tts::Result<AdmissionGate::Ticket> ticket = gate_.Enter();
  if (!ticket.ok()) return ticket.error();

  // One sentence per turn at a worker. A text of blanks only still goes to
  // the engine, which tells its sample rate.
  std::vector<std::string> pieces;
  for (std::string_view piece : SplitSentences(text)) pieces.emplace_back(piece);
  if (pieces.empty()) pieces.push_back(text);
  const std::unique_ptr<SynthesisPool::Call> call = pool_.Begin(voice, std::move(pieces), *checked_rate);
  for (;;) {
    if (tts::Error err = ended()) return err;
    SynthesisPool::Call::Progress progress = call->Take(chunk_seconds, kPollInterval);
    if (progress.error) return progress.error;
    if (progress.sample_rate != 0 && stats.sample_rate == 0) {
      stats.sample_rate = progress.sample_rate;
      if (tts::Error err = on_rate(progress.sample_rate)) return err;
    }
    if (!progress.audio.empty()) {
      if (!stats.first_audio) stats.first_audio = Clock::now();
      stats.audio_bytes += progress.audio.size();
      if (tts::Error err = sink(std::move(progress.audio))) return err;
    }
    if (progress.ended) break;
  }
  // The last audio may have come just before the deadline: the call still
  // ends by it.
  return ended();
}

tts::Error SpeechService::Speak(const std::string& text, const std::string& voice, std::optional<float> rate,
                                const std::function<tts::Error(int)>& on_rate, const AudioSink& sink,
                                const std::function<tts::Error()>& ended) {
  CallStats stats{*this, "Speak", voice, text.size()};
  return Synthesize(ended, text, voice, rate, on_rate, std::nullopt, sink, stats);
}

tts::Result<tts_grpc::GenerateTTSLocalFileResponse> SpeechService::GenerateTTSLocalFile(
    grpc::ServerContextBase& ctx, const tts_grpc::GenerateTTSLocalFileRequest& request) {
  CallStats stats{*this, "GenerateTTSLocalFile", request.voice_model(), request.input_text().size()};
  tts::AudioBuffer audio;
  const auto ended = [&ctx] { return tts_grpc::CallEnded(ctx); };
  tts::Error err = Synthesize(
      ended, request.input_text(), request.voice_model(),
      request.has_speaking_rate() ? std::optional<float>(request.speaking_rate()) : std::nullopt,
      [](int) { return tts::Error(); }, std::nullopt,
      [&](std::string&& bytes) {
        audio.Append(std::move(bytes));
        return tts::Error();
      },
      stats);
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
  std::string& audio = *response.mutable_audio_content();
  const auto ended = [&ctx] { return tts_grpc::CallEnded(ctx); };
  tts::Error err = Synthesize(
      ended, request.input_text(), request.voice_model(),
      request.has_speaking_rate() ? std::optional<float>(request.speaking_rate()) : std::nullopt,
      [&](int sample_rate) {
        response.set_audio_sample_rate(sample_rate);
        return tts::Error();
      },
      std::nullopt,
      [&](std::string&& bytes) {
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
  auto& ctx = stream.Context();
  int sample_rate = 0;
  bool sent_any = false;
  // A client that reads nothing leaves Send waiting once the flow-control
  // windows are full; the stall watch then cancels the call, which ends the
  // Send.
  auto send = [&](std::string bytes) {
    tts_grpc::GenerateTTSResponse message;
    message.set_audio_content(std::move(bytes));
    message.set_audio_sample_rate(sample_rate);
    sent_any = true;
    StallWatch::Sending sending(stall_watch_, [&ctx] { ctx.TryCancel(); });
    tts::Error err = stream.Send(message);
    if (err && sending.stalled()) {
      return tts::Error::Status(tts::StatusCode::kCanceled,
                                "the client read nothing for " +
                                    tts::FormatShortest(std::chrono::duration<double>(stall_watch_.timeout()).count()) +
                                    " s");
    }
    return err;
  };
  const auto ended = [&ctx] { return tts_grpc::CallEnded(ctx); };
  tts::Error err = Synthesize(
      ended, request.input_text(), request.voice_model(),
      request.has_speaking_rate() ? std::optional<float>(request.speaking_rate()) : std::nullopt,
      [&](int rate) {
        sample_rate = rate;
        return tts::Error();
      },
      std::clamp(config_.chunk_seconds, 0.01, 1.0),
      [&](std::string&& bytes) { return send(std::move(bytes)); }, stats);
  // One empty message so that a text without any sound still yields a
  // (silent, empty) file rather than no answer at all.
  if (!err && !sent_any) err = send(std::string());
  LogCall(stats, err);
  return err;
}

void SpeechService::LogCall(const CallStats& stats, const tts::Error& result) {
  const auto now = Clock::now();
  const double audio_seconds =
      stats.sample_rate > 0 ? static_cast<double>(stats.audio_bytes / sizeof(float)) / stats.sample_rate : 0;
  char first_audio[32] = "-";
  if (stats.first_audio) {
    std::snprintf(first_audio, sizeof first_audio, "%.1f", Milliseconds(*stats.first_audio - stats.start));
  }
  char figures[160];
  std::snprintf(figures, sizeof figures, "text_bytes=%zu audio_seconds=%.3f first_audio_ms=%s total_ms=%.1f",
                stats.text_bytes, audio_seconds, first_audio, Milliseconds(now - stats.start));
  std::string line = std::string(stats.method) + " voice=" + tts::Quote(stats.voice) + " " + figures;
  // Why a call failed, for the operator; request checks never repeat the
  // text in their messages. The status stays last on the line.
  if (result) {
    const tts::StatusDetail* status = result.FindStatus();
    line += " error=" + tts::Quote(status != nullptr ? status->message : result.text());
  }
  log_.Print(line + " status=" + tts::StatusCodeName(result.code()));
}

}  // namespace tts_server
