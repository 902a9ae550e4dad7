/*
 * Renders HTTP/1.1 response heads and chunk framing into strings with Beast, so that no socket is
 * needed to make them.
 */
#include "llm/tts_server/http/response_head.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/status.hpp>

namespace tts_server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using ErrorCode = boost::system::error_code;

std::string ResponseHead(int status, const HeaderFields& fields) {
  bhttp::response<bhttp::empty_body> response{bhttp::int_to_status(static_cast<unsigned>(status)), 11};
  for (const auto& [name, value] : fields) response.insert(name, value);
  bhttp::response_serializer<bhttp::empty_body> serializer{response};
  // Makes the serializer stop after the header, so that the loop below hands out none of the
  // body's bytes.
  serializer.split(true);
  std::string head;
  ErrorCode ec;
  while (!ec && !serializer.is_header_done()) {
    serializer.next(ec, [&](ErrorCode&, const auto& buffers) {
      head += beast::buffers_to_string(buffers);
      // Without consume, next would hand out the same buffers again and the header would never be
      // done.
      serializer.consume(asio::buffer_size(buffers));
    });
  }
  return head;
}

std::string Chunk(std::string_view bytes) {
  if (bytes.empty()) return "";
  // "abc" becomes "3\r\nabc\r\n": the size in hex, then the bytes.
  return beast::buffers_to_string(bhttp::make_chunk(asio::const_buffer(bytes.data(), bytes.size())));
}

std::string LastChunk() { return beast::buffers_to_string(bhttp::make_chunk_last()); }

}  // namespace tts_server::http
