#ifndef LLM_TTS_GRPC_TTS_CLIENT_STUB_H_
#define LLM_TTS_GRPC_TTS_CLIENT_STUB_H_

#include <memory>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "llm/base/error.h"
#include "llm/tts_grpc/tts_protocol.h"

namespace tts_grpc {

// The response stream of a GenerateTTSStream call. Used by one thread at a
// time.
class TTSService_GenerateTTSStreamClient {
 public:
  virtual ~TTSService_GenerateTTSStreamClient() = default;

  // Receives the next message. Returns a freshly allocated message owned by
  // the caller; tts::EndOfStream() (compare with Error::Is) when the service
  // ended the call with status OK after its last message; or a status error
  // (among them the expiry of the call's deadline). After an error every
  // further call returns the same error.
  virtual tts::Result<std::unique_ptr<GenerateTTSResponse>> Recv() = 0;

  // The call's context, for the RPC library's header and trailer metadata.
  virtual grpc::ClientContext& Context() = 0;
};

// The client side of TTSService. Each call takes the call's context, which
// carries its deadline and cancellation, and returns either its result or an
// error, never both; errors are the RPC library's statuses, converted by
// ErrorFromStatus, with no retry. The one text of the stub's own is for a
// reply that does not decode: status Internal "grpc: failed to unmarshal the
// received message: invalid wire data for <message type>", which also ends a
// stream (cancelling the call). The stub holds nothing that changes: calls
// may be made from several threads at once, each with its own context.
class TTSServiceClient {
 public:
  virtual ~TTSServiceClient() = default;

  virtual tts::Result<GenerateTTSLocalFileResponse> GenerateTTSLocalFile(
      grpc::ClientContext& context, const GenerateTTSLocalFileRequest& request) = 0;

  virtual tts::Result<GenerateTTSResponse> GenerateTTS(grpc::ClientContext& context,
                                                       const GenerateTTSRequest& request) = 0;

  // Opens the server stream and sends the one request, ending the client's
  // side of the call. Fails (rather than its first receive) when the call
  // cannot start, e.g. when the first connection attempt fails. The returned
  // stream borrows `context`, which must outlive it.
  virtual tts::Result<std::unique_ptr<TTSService_GenerateTTSStreamClient>> GenerateTTSStream(
      grpc::ClientContext& context, const GenerateTTSRequest& request) = 0;
};

// Makes the stub over a client connection. Sends nothing and does not look
// at the connection's state. The stub shares ownership of `cc`; closing the
// connection stays the caller's business.
std::unique_ptr<TTSServiceClient> NewTTSServiceClient(std::shared_ptr<grpc::ChannelInterface> cc);

}  // namespace tts_grpc

#endif  // LLM_TTS_GRPC_TTS_CLIENT_STUB_H_
