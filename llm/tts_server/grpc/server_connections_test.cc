/*
 * Starts a real gRPC server on a loopback port and checks that the channelz queries follow one
 * client connection from open to closed. The server's id comes from comparing the ids listed
 * before and after its start, and every later query but the last uses that id.
 */
#include "llm/tts_server/grpc/server_connections.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>
#include <vector>

#include "llm/tts_grpc/tts_service_registration.h"

namespace tts_server {
namespace {

// Polls HasOpenConnections until it answers `want` (at most 5 s).
bool Becomes(int64_t server_id, bool want) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // nullopt equals neither true nor false, so an unknown server is polled until the time runs out.
  while (HasOpenConnections(server_id) != want) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(ServerConnections, FollowsAServersConnectionsOpenAndClosed) {
  const std::set<int64_t> before = ChannelzServerIds();
  tts_grpc::UnimplementedTTSServiceServer service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  const std::unique_ptr<grpc::Service> registered = tts_grpc::RegisterTTSService(builder, service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);

  std::vector<int64_t> added;
  // set_difference needs both ranges sorted, which std::set guarantees.
  std::ranges::set_difference(ChannelzServerIds(), before, std::back_inserter(added));
  ASSERT_EQ(added.size(), 1u) << "the new server is not listed once";
  const int64_t id = added.front();
  EXPECT_EQ(HasOpenConnections(id), false);

  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  // A channel connects lazily, and this wait starts the attempt. It reports the client's side
  // only, so the server's view is polled afterwards.
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5)));
  EXPECT_TRUE(Becomes(id, true));
  // No stub shares the channel, so dropping this reference closes the connection.
  channel.reset();
  EXPECT_TRUE(Becomes(id, false));

  server->Shutdown();
  EXPECT_EQ(HasOpenConnections(1 << 30), std::nullopt) << "an id no server has";
}

}  // namespace
}  // namespace tts_server
