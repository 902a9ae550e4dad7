/*
 * Turns pieces of audio into one WAV output through the OutputFile that the opener gives. Append
 * opens it if need be, puts a header before the first piece and counts the bytes; Finish uses that
 * count to rewrite a seekable file's header and then commits. The first failure is kept in error_,
 * which later calls return and which makes Finish discard the file.
 */
#include "llm/tts_live/live_wav_writer.h"

#include <utility>

namespace tts {
namespace {

std::string_view Bytes(const std::array<uint8_t, kWavHeaderSize>& header) {
  return {reinterpret_cast<const char*>(header.data()), header.size()};
}

// Lowest byte first: 8008, which is 0x1F48, is stored as 48 1F 00 00.
void PutLittleEndian32(std::array<uint8_t, kWavHeaderSize>& header, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) header[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

constexpr size_t kRiffSizeOffset = 4;
constexpr size_t kDataSizeOffset = 40;

}  // namespace

std::array<uint8_t, kWavHeaderSize> StreamingWavHeader(int32_t sample_rate) {
  std::array<uint8_t, kWavHeaderSize> header = WavHeader(0, sample_rate);
  PutLittleEndian32(header, kRiffSizeOffset, 0xFFFFFFFFu);
  PutLittleEndian32(header, kDataSizeOffset, 0xFFFFFFFFu);
  return header;
}

LiveWavWriter::LiveWavWriter(Opener open) : open_(std::move(open)) {}

Error LiveWavWriter::Open() {
  // finished_ counts here because Finish drops file_; without it a later Open would call the
  // opener again.
  if (error_ || file_ || finished_) return error_;
  Result<std::unique_ptr<OutputFile>> opened = open_();
  if (!opened.ok()) return error_ = opened.error();
  file_ = std::move(opened).value();
  return Error();
}

Error LiveWavWriter::Append(int32_t sample_rate, std::string_view audio) {
  if (finished_ && !error_) error_ = Error::New("writing data: file already finished");
  if (Error err = Open()) return err;
  if (!has_audio_) {
    // Set even when the first piece is empty, so such a file gets a header and Finish accepts it.
    has_audio_ = true;
    sample_rate_ = sample_rate;
    // A file gets its sizes at Finish; until then they read 0.
    const auto header = file_->seekable() ? WavHeader(0, sample_rate) : StreamingWavHeader(sample_rate);
    if (Error err = file_->Write(Bytes(header))) return error_ = Error::Wrap("writing header", err);
  }
  if (Error err = file_->Write(audio)) return error_ = Error::Wrap("writing data", err);
  audio_bytes_ += audio.size();
  return Error();
}

Result<std::string> LiveWavWriter::Finish() {
  finished_ = true;
  if (!error_ && !has_audio_) error_ = Error::New("no audio to write");
  if (!error_ && file_->seekable()) {
    if (Error err = file_->WriteAt(0, Bytes(WavHeader(audio_bytes_, sample_rate_)))) {
      error_ = Error::Wrap("writing header", err);
    }
  }
  if (error_) {
    Discard();
    return error_;
  }
  Result<std::string> path = file_->Commit();
  file_.reset();
  return path;
}

void LiveWavWriter::Discard() {
  if (file_) file_->Discard();
  file_.reset();
}

}  // namespace tts
