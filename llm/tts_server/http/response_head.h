#ifndef LLM_TTS_SERVER_HTTP_RESPONSE_HEAD_H_
#define LLM_TTS_SERVER_HTTP_RESPONSE_HEAD_H_

// The pieces of an HTTP/1.1 answer as bytes, written by Beast's serializer
// and chunk encoder: for answers the door writes piece by piece (a body
// whose audio is still being made) or at once without waiting (a refusal
// at the connection limit).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tts_server::http {

// Header fields of an answer, in order: name and value.
using HeaderFields = std::vector<std::pair<std::string_view, std::string>>;

// The status line and header fields of an answer, ending with the blank
// line. The body, if any, follows as it is (Content-Length) or in chunks
// (Chunk, then LastChunk). Thread-safe.
std::string ResponseHead(int status, const HeaderFields& fields);

// `bytes` as one chunk of a chunked body; nothing for no bytes (that would
// be the last chunk).
std::string Chunk(std::string_view bytes);

// The end of a chunked body.
std::string LastChunk();

}  // namespace tts_server::http

#endif  // LLM_TTS_SERVER_HTTP_RESPONSE_HEAD_H_
