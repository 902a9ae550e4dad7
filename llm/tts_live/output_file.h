#ifndef LLM_TTS_LIVE_OUTPUT_FILE_H_
#define LLM_TTS_LIVE_OUTPUT_FILE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "llm/base/error.h"
#include "llm/base/file_system.h"
#include "llm/base/wav_file.h"

namespace tts {

// A file the tool writes a result to, in one of three places. Until Commit
// it is partial: Discard (or the destructor) removes it, and so does
// RemovePartialOutputFiles. Every descriptor it opens is close-on-exec.
// One thread uses an OutputFile; see RemovePartialOutputFiles for others.
class OutputFile {
 public:
  // A new file in `temp_dir` (empty: TempDirectory()), named and created as
  // tts_client's WAV files are (CreateWavTempFile: tts_output_<n>.wav, mode
  // 0600); it is written where it stays. Fails as CreateWavTempFile does.
  static Result<std::unique_ptr<OutputFile>> NewTempWav(const std::string& temp_dir,
                                                        FileSystem& file_system = RealFileSystem(),
                                                        RandomSource random = DefaultTempNameRandom);

  // A file written under a hidden name beside `path` (".<name>.<n>.part" in
  // the same directory), created new with mode 0666 less the umask; Commit
  // renames it to `path`, replacing what is there. A failed run thus leaves
  // an earlier file at `path` as it was. Fails with "open <hidden path>:
  // <cause>".
  static Result<std::unique_ptr<OutputFile>> Replacing(const std::string& path);

  // A stream such as standard output, written as it goes: not owned, never
  // closed, never removed, no WriteAt. `name` names it in errors.
  static std::unique_ptr<OutputFile> Stream(int fd, std::string name);

  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Whether WriteAt works (every kind but a stream).
  bool seekable() const { return seekable_; }

  // Appends `data`, whole, retrying partial writes. Returns "write <name>:
  // <cause>" (e.g. "write standard output: broken pipe") or ShortWrite().
  Error Write(std::string_view data);

  // Writes `data` at `offset` without moving the append position. Fails on
  // a stream.
  Error WriteAt(uint64_t offset, std::string_view data);

  // Closes the file and puts it in place; returns its final path (a
  // stream's name). Returns "rename <path>: <cause>" when a Replacing file
  // cannot take its name (it is removed then). Call at most once.
  Result<std::string> Commit();

  // Closes and removes a file not yet committed; nothing for a stream.
  // Idempotent.
  void Discard();

 private:
  OutputFile() = default;

  std::unique_ptr<WritableFile> file_;
  FileSystem* file_system_ = nullptr;  // for removing; null: unlink
  std::string partial_path_;           // empty for a stream
  std::string final_path_;
  bool seekable_ = true;
  bool settled_ = false;  // committed or discarded
};

// Removes every file that an OutputFile created and has neither committed
// nor discarded, for a process about to end abruptly. Thread-safe against
// the OutputFiles' own Commit and Discard in other threads; not
// async-signal-safe.
void RemovePartialOutputFiles();

}  // namespace tts

#endif  // LLM_TTS_LIVE_OUTPUT_FILE_H_
