/*
 * Builds the fixed 44-byte header of a mono float WAV file and stores it, followed by the audio,
 * in a newly created file with a random name. The short saveWav supplies the real file system, the
 * process-wide random source and the temporary directory, then hands over to the long one. That
 * one creates the file, writes the header and writes the audio, returning at the first failure
 * with the failed step put in front of the cause. The audio's size is known before anything is
 * written, so the header is final and is never patched afterwards.
 */
#include "llm/base/wav_file.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>
#include <vector>

namespace tts {
namespace {

constexpr std::string_view kTempNamePrefix = "tts_output_";
constexpr std::string_view kTempNameSuffix = ".wav";
constexpr int kMaxTempNameAttempts = 10000;

constexpr uint16_t kFormatIeeeFloat = 3;
constexpr uint16_t kChannels = 1;
constexpr uint16_t kBytesPerSample = 4;

// Reads four characters whatever the tag's length, so a tag must have at least four; "fmt " needs
// its trailing space.
void PutTag(uint8_t* at, std::string_view tag) {
  for (size_t i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(tag[i]);
}

void PutU16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

// Low byte first, as WAV requires, whatever the host's byte order: 24000 is 0x5DC0 and becomes C0
// 5D 00 00.
void PutU32(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
  at[2] = static_cast<uint8_t>(value >> 16);
  at[3] = static_cast<uint8_t>(value >> 24);
}

// `name` placed in `dir`, adding a separator only when `dir` lacks one.
std::string InDirectory(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace

std::array<uint8_t, kWavHeaderSize> WavHeader(uint64_t audio_bytes, int32_t sample_rate) {
  const auto data_size = static_cast<uint32_t>(audio_bytes);
  const auto rate = static_cast<uint32_t>(sample_rate);
  std::array<uint8_t, kWavHeaderSize> header{};
  uint8_t* h = header.data();
  PutTag(h + 0, "RIFF");
  // The RIFF size leaves out its own tag and size field: 44 - 8 = 36 bytes of header plus the
  // audio. The unsigned sum may wrap.
  PutU32(h + 4, data_size + 36u);
  PutTag(h + 8, "WAVE");
  PutTag(h + 12, "fmt ");
  PutU32(h + 16, 16);
  PutU16(h + 20, kFormatIeeeFloat);
  PutU16(h + 22, kChannels);
  PutU32(h + 24, rate);
  PutU32(h + 28, rate * kChannels * kBytesPerSample);
  PutU16(h + 32, kChannels * kBytesPerSample);
  PutU16(h + 34, kBytesPerSample * 8);
  PutTag(h + 36, "data");
  PutU32(h + 40, data_size);
  return header;
}

RandomSource NewSeededRandomSource() {
  struct State {
    std::mutex mutex;
    std::mt19937 engine;
  };
  // A std::function must be copyable and a mutex is not, so the state is shared: copies of the
  // source draw from one generator under one lock.
  auto state = std::make_shared<State>();
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
  state->engine.seed(seed);
  return [state]() -> uint32_t {
    std::lock_guard<std::mutex> lock(state->mutex);
    return static_cast<uint32_t>(state->engine());
  };
}

uint32_t DefaultTempNameRandom() {
  // Never deleted, so it stays usable by code that runs while the process exits.
  static const RandomSource* const kSource = new RandomSource(NewSeededRandomSource());
  return (*kSource)();
}

std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && dir[0] != '\0' ? std::string(dir) : std::string("/tmp");
}

Result<std::unique_ptr<WritableFile>> CreateWavTempFile(FileSystem& file_system, const RandomSource& random,
                                                        const std::string& temp_dir) {
  const std::string dir = temp_dir.empty() ? TempDirectory() : temp_dir;
  for (int attempt = 0; attempt < kMaxTempNameAttempts; ++attempt) {
    std::string name(kTempNamePrefix);
    name += std::to_string(random());
    name += kTempNameSuffix;
    Result<std::unique_ptr<WritableFile>> file = file_system.CreateExclusive(InDirectory(dir, name));
    // Only a taken name is worth another draw; any other error, such as a missing directory, is
    // returned after the first attempt.
    if (file.ok() || !file.error().Is(FileAlreadyExists())) return file;
  }
  std::string pattern(kTempNamePrefix);
  pattern += '*';
  pattern += kTempNameSuffix;
  return Error::Wrap("createtemp " + InDirectory(dir, pattern), FileAlreadyExists());
}

Result<std::string> saveWav(const AudioBuffer& audio, int32_t sample_rate) {
  static const RandomSource kDefaultRandom = DefaultTempNameRandom;
  return saveWav(audio, sample_rate, RealFileSystem(), kDefaultRandom, TempDirectory());
}

Result<std::string> saveWav(const AudioBuffer& audio, int32_t sample_rate, FileSystem& file_system,
                            const RandomSource& random, const std::string& temp_dir) {
  Result<std::unique_ptr<WritableFile>> created = CreateWavTempFile(file_system, random, temp_dir);
  if (!created.ok()) return Error::Wrap("creating temp file", created.error());
  const std::unique_ptr<WritableFile> file = std::move(created).value();

  const std::array<uint8_t, kWavHeaderSize> header = WavHeader(audio.size(), sample_rate);
  const std::string_view header_piece(reinterpret_cast<const char*>(header.data()), header.size());
  // An Error tests true when it holds a failure.
  if (Error error = file->Write({&header_piece, 1})) return Error::Wrap("writing header", error);

  // Views of the chunks, so the audio is not gathered into one large buffer first.
  std::vector<std::string_view> audio_pieces(audio.begin(), audio.end());
  if (Error error = file->Write(audio_pieces)) return Error::Wrap("writing data", error);
  return file->name();
}

}  // namespace tts
