/*
 * Carries out one live call from opened outputs to saved files and an exit status. Run opens the
 * WAV and caption outputs, then hands itself to the session, whose audio and words arrive through
 * OnAudio and OnWord; afterwards it logs a summary and completes the files. Interrupt cancels the
 * call, and mu_ guards the interrupted_ flag it shares with OnAudio. Failures go through Fail,
 * which discards the outputs and yields status 1.
 */
#include "llm/tts_live/live_run.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "llm/base/format.h"

namespace tts {
namespace {

constexpr double kBytesPerSample = 4;  // 32-bit float mono

std::string Seconds(double seconds) {
  char out[32];
  std::snprintf(out, sizeof out, "%.2f", seconds);
  return out;
}

// Chooses the destination now but opens nothing until the returned function is called. Each
// closure holds its own copy of the descriptor, directory or path and does not depend on the
// arguments' lifetime.
LiveWavWriter::Opener WavOpener(const LiveOptions& options, const LiveRunIo& io) {
  if (options.output == kStandardOutputName) {
    return
        [fd = io.output_fd] { return Result<std::unique_ptr<OutputFile>>(OutputFile::Stream(fd, "standard output")); };
  }
  if (options.output.empty()) {
    return [dir = io.temp_dir] { return OutputFile::NewTempWav(dir); };
  }
  return [path = options.output] { return OutputFile::Replacing(path); };
}

LiveCallSettings CallSettings(const LiveOptions& options, const LiveRunIo& io) {
  LiveCallSettings settings;
  settings.voice = options.voice;
  settings.rate = options.rate;
  settings.input_fd = io.input_fd;
  settings.cancel_wait = io.cancel_wait;
  return settings;
}

}  // namespace

// The session and the WAV writer are built from options_ and io_, so those two must stay declared
// before them in the class: members are initialised in declaration order. The logger is held by
// reference and must outlive the run.
LiveRun::LiveRun(LiveOptions options, std::shared_ptr<grpc::ChannelInterface> channel, LiveRunIo io, Logger& log)
    : options_(std::move(options)),
      io_(std::move(io)),
      log_(log),
      session_(std::move(channel), CallSettings(options_, io_)),
      wav_(WavOpener(options_, io_)) {}

// Only the first call acts. The flag is set before the cancel, so a write error that follows the
// cancel already counts as late in OnAudio.
void LiveRun::Interrupt() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (interrupted_) return;
    interrupted_ = true;
  }
  log_.Print("Interrupted: cancelling the call (Ctrl-C again stops at once)");
  session_.Cancel();
}

Error LiveRun::OnAudio(LiveAudio& audio) {
  const int32_t rate = audio.audio_sample_rate();
  if (!wav_.has_audio()) {
    log_.Print("Receiving audio. Sample rate: " + std::to_string(rate));
  } else if (rate != last_rate_) {
    log_.Print("Warning: Sample rate changed mid-stream from " + std::to_string(last_rate_) + " to " +
               std::to_string(rate));
  }
  // Stored even when the audio is dropped below, so one rate change is warned about once and not
  // for each later chunk.
  last_rate_ = rate;
  if (late_write_error_) return Error();
  const Error err = wav_.Append(rate, audio.audio_content());
  if (!err) return err;
  {
    // After an interrupt a failed write is kept instead of returned, so that it does not stop the
    // wait for the call's end. Run can then still log how much was spoken before it fails with
    // this error.
    std::lock_guard<std::mutex> lock(mu_);
    if (interrupted_) {
      late_write_error_ = err;
      return Error();
    }
  }
  return Error::Wrap("saving audio", err);
}

void LiveRun::OnWord(const WordTiming& word) {
  words_.push_back({word.word(), word.text_start(), word.text_end(), word.audio_start(), word.audio_end()});
}

// Returns the exit status so that callers can leave with it directly. An empty `what` drops the
// prefix, as in "live speech error: received no audio".
int LiveRun::Fail(std::string_view what, const Error& cause) {
  wav_.Discard();
  if (captions_) captions_->Discard();
  log_.Print("live speech error: " + (what.empty() ? cause.text() : std::string(what) + ": " + cause.text()));
  return 1;
}

int LiveRun::Run() {
  log_.Print("Speaking standard input: voice=" + Quote(options_.voice) + ", rate=" + FormatFixed(options_.rate));
  // Both outputs are opened before the call starts, so a destination that cannot be opened fails
  // before any speech is requested.
  if (Error err = wav_.Open()) return Fail("saving audio", err);
  std::optional<CaptionFormat> caption_format;
  if (!options_.captions.empty()) {
    Result<CaptionFormat> format = CaptionFormatForPath(options_.captions);
    if (!format.ok()) return Fail("saving captions", format.error());
    caption_format = *format;
    Result<std::unique_ptr<OutputFile>> file = OutputFile::Replacing(options_.captions);
    if (!file.ok()) return Fail("saving captions", file.error());
    captions_ = std::move(file).value();
  }

  Result<LiveSummary> result = session_.Run(*this);
  if (!result.ok()) return Fail("", result.error());
  const LiveSummary& summary = *result;

  // The rate is zero while no audio has come, hence the guard against dividing by it.
  const double received_seconds =
      wav_.sample_rate() > 0 ? static_cast<double>(wav_.audio_bytes()) / kBytesPerSample / wav_.sample_rate() : 0;
  int64_t spoken_end = static_cast<int64_t>(summary.text.size());
  double spoken_seconds = received_seconds;
  // The service's own figures win over those derived from the bytes: 1600 bytes at 1000 Hz make
  // 0.40 s, but an end reporting 0.3 s is logged as 0.30.
  if (summary.end) {
    spoken_end = summary.end->spoken_text_end();
    spoken_seconds = summary.end->audio_seconds();
  }
  // An interrupted call without audio passes here, so that its "Spoken" line is still logged.
  if (!summary.interrupted && !wav_.has_audio()) return Fail("", Error::New("received no audio"));
  if (summary.interrupted) {
    if (!summary.end) {
      log_.Print("The service sent no end: counting the words whose audio arrived");
      // Starts from zero because spoken_end held the whole text's size. With 0.4 s received, a
      // word ending at 0.25 s counts and one ending at 0.5 s does not.
      spoken_end = 0;
      for (const TimedWord& w : words_) {
        // A word timed to the very last sample counts, whatever the rounding.
        if (w.audio_end <= received_seconds + 1e-6) spoken_end = std::max(spoken_end, w.text_end);
      }
    }
    log_.Print("Spoken: " + std::to_string(spoken_end) + " of " + std::to_string(summary.text.size()) +
               " bytes of text, " + Seconds(spoken_seconds) + " s of audio");
  } else {
    log_.Print("Live speech finished. Text: " + std::to_string(summary.text.size()) +
               " bytes, audio: " + std::to_string(wav_.audio_bytes()) + " bytes (" + Seconds(spoken_seconds) +
               " s), Sample rate: " + std::to_string(wav_.sample_rate()));
  }
  if (late_write_error_) return Fail("saving audio", late_write_error_);
  // Reached only after an interrupt, as a completed call without audio has failed above.
  if (!wav_.has_audio()) {
    log_.Print("No audio was spoken: no file written");
    wav_.Discard();
    if (captions_) captions_->Discard();
    return 1;
  }

  size_t cue_count = 0;
  if (captions_) {
    std::vector<TimedWord> spoken;
    for (const TimedWord& w : words_) {
      // After an interrupt, captions stop where speech did. With "One two. Three four." and an end
      // at byte 8, "two" ends at 7 and stays, while "Three" ends at 14 and is left out.
      if (!summary.interrupted || w.text_end <= spoken_end) spoken.push_back(w);
    }
    // Takes the whole text even after an interrupt, because the word offsets count from its
    // beginning.
    const std::vector<Cue> cues = GroupCues(spoken, summary.text);
    cue_count = cues.size();
    if (Error err = captions_->Write(FormatCaptions(*caption_format, cues))) return Fail("saving captions", err);
  }
  // The captions are written but not yet committed, so if the WAV cannot be finished Fail can
  // still discard them.
  Result<std::string> wav_path = wav_.Finish();
  if (!wav_path.ok()) return Fail("saving audio", wav_path.error());
  log_.Print(options_.output == kStandardOutputName ? "Audio written to standard output"
                                                    : "Saved audio to: " + *wav_path);
  if (captions_) {
    Result<std::string> captions_path = captions_->Commit();
    if (!captions_path.ok()) return Fail("saving captions", captions_path.error());
    log_.Print("Saved captions to: " + *captions_path + " (" + std::to_string(cue_count) +
               (cue_count == 1 ? " cue)" : " cues)"));
  }
  // An interrupted run reports 1 even though its files were saved.
  return summary.interrupted ? 1 : 0;
}

}  // namespace tts
