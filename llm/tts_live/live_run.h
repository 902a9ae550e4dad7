#ifndef LLM_TTS_LIVE_LIVE_RUN_H_
#define LLM_TTS_LIVE_LIVE_RUN_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/channel.h>

#include "llm/base/error.h"
#include "llm/base/logger.h"
#include "llm/tts_live/captions.h"
#include "llm/tts_live/live_options.h"
#include "llm/tts_live/live_session.h"
#include "llm/tts_live/live_wav_writer.h"
#include "llm/tts_live/output_file.h"

namespace tts {

// The process's surroundings of a run; tests put their own in.
struct LiveRunIo {
  int input_fd = 0;      // the text; read, never closed
  int output_fd = 1;     // the WAV stream for -o -; written, never closed
  std::string temp_dir;  // the default WAV file's directory; empty: TempDirectory()
  // How long a cancelled call may take to send its end.
  std::chrono::milliseconds cancel_wait{5000};
};

// One run of tts_live: a live call speaking the input as it arrives, its
// audio written as a WAV file (options.output: a path, "-" for
// io.output_fd, or a new tts_output_<n>.wav in the temporary directory) and
// its word timings as captions (options.captions), with progress logged to
// `log`.
//
// Both files are opened before the call, so that an unusable place fails
// first; they appear under their names only when complete. A run that fails
// leaves neither (what went to a stream stays sent) and logs one line
// "live speech error: <cause>". An interrupted run keeps what was spoken:
// the audio received, and the captions of the words within the service's
// spoken_text_end (without an end from the service: of the words whose
// audio arrived), and logs "Spoken: N of M bytes of text, S s of audio".
class LiveRun : private LiveReplies {
 public:
  // Shares `channel`; borrows `log`, which must outlive the run.
  LiveRun(LiveOptions options, std::shared_ptr<grpc::ChannelInterface> channel, LiveRunIo io, Logger& log);

  // Runs the call. Returns the exit status: 0 when all the text was spoken
  // and the files are in place; 1 after an interruption or a failure. Call
  // once, from one thread.
  int Run();

  // Cancels the call (LiveSession::Cancel) and logs that it does. Only the
  // first call counts. Thread-safe; any time, also before Run.
  void Interrupt();

 private:
  Error OnAudio(LiveAudio& audio) override;
  void OnWord(const WordTiming& word) override;
  int Fail(std::string_view what, const Error& cause);

  const LiveOptions options_;
  const LiveRunIo io_;
  Logger& log_;
  LiveSession session_;
  LiveWavWriter wav_;
  std::unique_ptr<OutputFile> captions_;

  std::mutex mu_;
  bool interrupted_ = false;

  // The calling thread's, while Run runs.
  std::vector<TimedWord> words_;
  int32_t last_rate_ = 0;
  // A write that failed after the interruption, when the output may have
  // gone away with the rest of the pipeline: the spoken count still comes.
  Error late_write_error_;
};

}  // namespace tts

#endif  // LLM_TTS_LIVE_LIVE_RUN_H_
