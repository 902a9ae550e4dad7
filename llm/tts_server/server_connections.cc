#include "llm/tts_server/server_connections.h"

#include <grpc/grpc.h>
#include <grpc/support/alloc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

namespace tts_server {
namespace {

using google::protobuf::Struct;
using google::protobuf::Value;

// Parses a channelz answer (JSON, owned by the caller of the channelz call,
// freed here); nullopt for none or one that does not parse.
std::optional<Struct> ParseChannelz(char* json) {
  const std::unique_ptr<char, decltype(&gpr_free)> owned(json, &gpr_free);
  if (json == nullptr) return std::nullopt;
  Struct parsed;
  if (!google::protobuf::util::JsonStringToMessage(json, &parsed).ok()) return std::nullopt;
  return parsed;
}

// The list under `key`, or nullptr where there is none.
const google::protobuf::ListValue* ListAt(const Struct& s, const std::string& key) {
  auto it = s.fields().find(key);
  if (it == s.fields().end() || !it->second.has_list_value()) return nullptr;
  return &it->second.list_value();
}

bool IsEnd(const Struct& s) {
  auto it = s.fields().find("end");
  return it != s.fields().end() && it->second.bool_value();
}

}  // namespace

std::set<int64_t> ChannelzServerIds() {
  std::set<int64_t> ids;
  for (int64_t start = 0;;) {
    std::optional<Struct> page = ParseChannelz(grpc_channelz_get_servers(start));
    if (!page) return ids;
    const google::protobuf::ListValue* servers = ListAt(*page, "server");
    if (servers == nullptr) return ids;
    for (const Value& server : servers->values()) {
      // {"ref": {"serverId": "<id>"}, ...}; ids are 64-bit, so JSON strings.
      const auto& ref = server.struct_value().fields();
      auto r = ref.find("ref");
      if (r == ref.end()) continue;
      const auto& fields = r->second.struct_value().fields();
      auto id = fields.find("serverId");
      if (id == fields.end()) continue;
      const int64_t value = std::strtoll(id->second.string_value().c_str(), nullptr, 10);
      if (value > 0) ids.insert(value);
      start = std::max(start, value + 1);
    }
    if (IsEnd(*page) || servers->values().empty()) return ids;
  }
}

std::optional<bool> HasOpenConnections(int64_t server_id) {
  std::optional<Struct> page =
      ParseChannelz(grpc_channelz_get_server_sockets(server_id, /*start_socket_id=*/0, /*max_results=*/1));
  if (!page) return std::nullopt;
  const google::protobuf::ListValue* sockets = ListAt(*page, "socketRef");
  return sockets != nullptr && !sockets->values().empty();
}

}  // namespace tts_server
