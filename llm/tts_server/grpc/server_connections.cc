#include "llm/tts_server/grpc/server_connections.h"

#include <grpc/grpc.h>
#include <grpc/support/alloc.h>

#include <algorithm>
#include <memory>

#include <google/protobuf/util/json_util.h>

#include "channelz_answers.pb.h"  // generated into the build tree

namespace tts_server {
namespace {

// Parses a channelz answer (JSON from a channelz call, which the caller
// owns; freed here) into `page`. False for no answer or one that does not
// parse.
bool ParseChannelz(char* json, google::protobuf::Message& page) {
  const std::unique_ptr<char, decltype(&gpr_free)> owned(json, &gpr_free);
  if (json == nullptr) return false;
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  return google::protobuf::util::JsonStringToMessage(json, &page, options).ok();
}

}  // namespace

std::set<int64_t> ChannelzServerIds() {
  std::set<int64_t> ids;
  for (int64_t start = 0;;) {
    channelz::ServersPage page;
    if (!ParseChannelz(grpc_channelz_get_servers(start), page)) return ids;
    for (const channelz::Server& server : page.server()) {
      const int64_t id = server.ref().server_id();
      ids.insert(id);
      start = std::max(start, id + 1);
    }
    if (page.end() || page.server().empty()) return ids;
  }
}

std::optional<bool> HasOpenConnections(int64_t server_id) {
  channelz::ServerSocketsPage page;
  if (!ParseChannelz(grpc_channelz_get_server_sockets(server_id, /*start_socket_id=*/0, /*max_results=*/1), page)) {
    return std::nullopt;
  }
  return !page.socket_ref().empty();
}

}  // namespace tts_server
