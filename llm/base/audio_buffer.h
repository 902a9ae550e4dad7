#ifndef LLM_BASE_AUDIO_BUFFER_H_
#define LLM_BASE_AUDIO_BUFFER_H_

#include <cstdint>
#include <deque>
#include <string>
#include <utility>

namespace tts {

// Audio bytes gathered from a stream of chunks. Each chunk is kept as the
// string it arrived in: Append takes the string's buffer over by move, so the
// audio is never copied and never gathered into one growing contiguous block
// that would have to reallocate (30 minutes of audio is about 170 MB).
//
// Not copyable, so that a second copy of the audio cannot be made by
// accident; movable. Not thread-safe: one writer, or readers only.
class AudioBuffer {
 public:
  AudioBuffer() = default;
  AudioBuffer(const AudioBuffer&) = delete;
  AudioBuffer& operator=(const AudioBuffer&) = delete;
  AudioBuffer(AudioBuffer&&) = default;
  AudioBuffer& operator=(AudioBuffer&&) = default;

  // Takes ownership of `chunk`'s bytes and adds them after those already
  // held; `chunk` is left in a valid but unspecified state. An empty chunk
  // adds nothing and no piece.
  void Append(std::string&& chunk) {
    if (chunk.empty()) return;
    size_ += chunk.size();
    // A deque never relocates the pieces already held.
    pieces_.push_back(std::move(chunk));
  }

  // The total number of audio bytes held.
  uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The pieces in the order they were appended, none of them empty. Valid
  // until the next Append or until the buffer is moved from or destroyed.
  const std::deque<std::string>& pieces() const { return pieces_; }
  std::deque<std::string>::const_iterator begin() const { return pieces_.begin(); }
  std::deque<std::string>::const_iterator end() const { return pieces_.end(); }

 private:
  std::deque<std::string> pieces_;
  uint64_t size_ = 0;
};

}  // namespace tts

#endif  // LLM_BASE_AUDIO_BUFFER_H_
