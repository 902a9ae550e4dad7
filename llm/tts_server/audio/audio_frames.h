#ifndef LLM_TTS_SERVER_AUDIO_AUDIO_FRAMES_H_
#define LLM_TTS_SERVER_AUDIO_AUDIO_FRAMES_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "llm/base/error.h"

namespace tts_server {

// The lengths a client may ask audio frames to have, in milliseconds: 20 is
// what telephone platforms carry.
inline constexpr int kMinFrameMs = 10;
inline constexpr int kMaxFrameMs = 60;

// The shape of one frame of a headerless sample format: its length in
// bytes and the bytes of one sample of silence, which pad the last frame.
struct FrameShape {
  size_t frame_bytes = 0;
  std::string silence;  // one sample's bytes; frame_bytes is a multiple of its size
};

// The shape of frames of `frame_ms` milliseconds of samples of
// `sample_bytes` bytes each (silence `silence`, of that length) at `rate`
// Hz. Fails with an InvalidArgument status whose reason() names the value
// and says what is offered, so the door can put the field's name before it:
// "frame_ms 70 is not offered (10 to 60)", or "frame_ms 15 at 22050 Hz is
// not a whole number of samples" (at 22050 Hz, even lengths only). Pure.
tts::Result<FrameShape> MakeFrameShape(int frame_ms, int rate, std::string silence);

// Cuts a byte stream of audio into frames of one length: every frame is
// exactly FrameShape::frame_bytes long, and the last is padded with silence,
// so that a relay can forward frames as they are. One thread at a time.
class AudioFrames {
 public:
  explicit AudioFrames(FrameShape shape) : shape_(std::move(shape)) {}

  // Appends `bytes` (whole samples or not) and moves every frame now
  // complete to the end of `frames`.
  void Add(std::string_view bytes, std::vector<std::string>& frames);

  // Ends the stream: the bytes left, padded with silence to a whole frame
  // (an incomplete sample is completed from the silence sample's bytes), or
  // an empty string when none are left. Add may not follow.
  std::string Finish();

  // The bytes added but not yet given out in a frame.
  size_t pending() const { return pending_.size(); }
  const FrameShape& shape() const { return shape_; }

 private:
  const FrameShape shape_;
  std::string pending_;
};

}  // namespace tts_server

#endif  // LLM_TTS_SERVER_AUDIO_AUDIO_FRAMES_H_
