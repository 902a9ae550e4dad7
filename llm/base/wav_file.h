#ifndef LLM_BASE_WAV_FILE_H_
#define LLM_BASE_WAV_FILE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "llm/base/audio_buffer.h"
#include "llm/base/error.h"
#include "llm/base/file_system.h"

namespace tts {

inline constexpr size_t kWavHeaderSize = 44;

// The header of a mono, 32-bit IEEE float WAV file holding `audio_bytes`
// bytes of samples at `sample_rate` Hz. Sizes are stored modulo 2^32 and the
// rate as its two's-complement bit pattern, so every input gives a header.
// Pure; thread-safe.
std::array<uint8_t, kWavHeaderSize> WavHeader(uint64_t audio_bytes, int32_t sample_rate);

// A source of random numbers for temporary file names.
using RandomSource = std::function<uint32_t()>;

// A new source with its own generator, seeded from std::random_device so that
// sources made at the same moment, in one process or several, differ.
// Thread-safe: the returned source may be called from several threads.
RandomSource NewSeededRandomSource();

// The process-wide source, seeded once on first use. Thread-safe.
uint32_t DefaultTempNameRandom();

// The directory for temporary files: $TMPDIR, or "/tmp" when it is unset or
// empty. Returned as given, not cleaned. Reads the environment, so it must not
// race with a change of it.
std::string TempDirectory();

// Creates the new, empty file that saveWav (below) writes to: the name is
// drawn as saveWav describes, in `temp_dir`, or TempDirectory() when that is
// empty. Returns the open file, or the cause (e.g. "open <path>: <cause>")
// without saveWav's "creating temp file" prefix. Thread-safe when `random` is.
Result<std::unique_ptr<WritableFile>> CreateWavTempFile(FileSystem& file_system, const RandomSource& random,
                                                        const std::string& temp_dir);

// Writes `audio` as a new WAV file (WavHeader, then the audio bytes unchanged)
// in TempDirectory() and returns the file's path: the directory, "/" unless
// the directory already ends with one, then "tts_output_<n>.wav" with n a
// random unsigned 32-bit number in decimal. The path is relative when the
// directory is.
//
// An existing file is never reused: a taken name makes it draw another number,
// up to 10000 names in all. On failure returns
//   "creating temp file: <cause>" when no file could be created (then nothing
//       is written), e.g. "creating temp file: createtemp /tmp/tts_output_*.wav:
//       file already exists" when every name drawn was taken;
//   "writing header: <cause>" or "writing data: <cause>" when a write failed;
//       the file is left in place, holding whatever was stored.
// The file is closed on every way out.
//
// Thread-safe: calls may run concurrently (each creates its own file).
Result<std::string> saveWav(const AudioBuffer& audio, int32_t sample_rate);

// As above, with the file system, the random source and the directory given.
// An empty `temp_dir` means TempDirectory(). Thread-safe when `random` is.
Result<std::string> saveWav(const AudioBuffer& audio, int32_t sample_rate, FileSystem& file_system,
                            const RandomSource& random, const std::string& temp_dir);

}  // namespace tts

#endif  // LLM_BASE_WAV_FILE_H_
