/*
 * Cuts a byte stream into frames of equal size, whatever the sizes of the pieces it arrives in.
 * MakeFrameShape validates the length and works out the bytes per frame, Add emits frames as they
 * fill and keeps the remainder in pending_, and Finish, called after the last Add, pads that
 * remainder with silence.
 */
#include "llm/tts_server/audio/audio_frames.h"

#include <string>

namespace tts_server {

tts::Result<FrameShape> MakeFrameShape(int frame_ms, int rate, std::string silence) {
  if (frame_ms < kMinFrameMs || frame_ms > kMaxFrameMs) {
    return tts::Error::Status(tts::StatusCode::kInvalidArgument, "frame_ms " + std::to_string(frame_ms) +
                                                                     " is not offered (" + std::to_string(kMinFrameMs) +
                                                                     " to " + std::to_string(kMaxFrameMs) + ")");
  }
  const long long scaled = static_cast<long long>(rate) * frame_ms;
  // 22050 Hz for 20 ms gives 441000, so 441 samples; for 25 ms it gives 551250, a quarter sample
  // over, and is refused.
  if (rate <= 0 || silence.empty() || scaled % 1000 != 0) {
    return tts::Error::Status(tts::StatusCode::kInvalidArgument, "frame_ms " + std::to_string(frame_ms) + " at " +
                                                                     std::to_string(rate) +
                                                                     " Hz is not a whole number of samples");
  }
  FrameShape shape;
  shape.frame_bytes = static_cast<size_t>(scaled / 1000) * silence.size();
  shape.silence = std::move(silence);
  return shape;
}

void AudioFrames::Add(std::string_view bytes, std::vector<std::string>& frames) {
  const size_t size = shape_.frame_bytes;
  // Whole frames straight from `bytes` once what was pending is complete.
  if (!pending_.empty()) {
    const size_t fill = std::min(size - pending_.size(), bytes.size());
    pending_.append(bytes.substr(0, fill));
    bytes.remove_prefix(fill);
    if (pending_.size() < size) return;
    frames.push_back(std::move(pending_));
    // A moved-from string has unspecified contents, so it is cleared explicitly.
    pending_.clear();
  }
  while (bytes.size() >= size) {
    frames.emplace_back(bytes.substr(0, size));
    bytes.remove_prefix(size);
  }
  // What is left is shorter than a frame, which Add's fill computation and Finish both rely on.
  pending_.assign(bytes);
}

std::string AudioFrames::Finish() {
  std::string last = std::move(pending_);
  pending_.clear();
  if (last.empty()) return last;
  const std::string& silence = shape_.silence;
  // Completes a sample cut in half: 5 bytes of pcm get the second byte of a silent sample. On a
  // sample boundary this adds one whole silent sample, which fits because the remainder is shorter
  // than a frame.
  last.append(silence.substr(last.size() % silence.size()));
  while (last.size() < shape_.frame_bytes) last.append(silence);
  return last;
}

}  // namespace tts_server
