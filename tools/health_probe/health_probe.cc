// tts_health_probe: asks a gRPC server's standard health service whether it
// serves, for container health checks (Docker's HEALTHCHECK) and scripts.
//
//   tts_health_probe [-addr 127.0.0.1:50051] [-service ""] [-timeout 2]
//
// Exit status: 0 when the answer is SERVING; 1 for any other answer, an
// error or no answer within the timeout (one line on standard error says
// which); 2 for a bad command line.

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "health.grpc.pb.h"
#include "llm/base/flags.h"

int main(int argc, char** argv) {
  std::string addr, service;
  double timeout = 0;
  tts::FlagSet flags(argv[0]);
  flags.AddString("addr", "the server: host:port, dns:///host:port or unix:/path", "127.0.0.1:50051", &addr);
  flags.AddString("service", "the service to ask about (empty: the server as a whole)", "", &service);
  flags.AddFloat("timeout", "seconds to wait for the answer", 2, &timeout);
  tts::ParseOutcome outcome = flags.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (!outcome.ok()) return tts::WriteEarlyExit(outcome.exit);

  auto channel = grpc::CreateChannel(addr, grpc::InsecureChannelCredentials());
  auto stub = grpc::health::v1::Health::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::milliseconds(static_cast<int64_t>(timeout * 1000)));
  grpc::health::v1::HealthCheckRequest request;
  request.set_service(service);
  grpc::health::v1::HealthCheckResponse response;
  const grpc::Status status = stub->Check(&context, request, &response);
  if (!status.ok()) {
    std::fprintf(stderr, "health check of %s failed: code %d: %s\n", addr.c_str(),
                 static_cast<int>(status.error_code()), status.error_message().c_str());
    return 1;
  }
  const std::string name = grpc::health::v1::HealthCheckResponse::ServingStatus_Name(response.status());
  if (response.status() != grpc::health::v1::HealthCheckResponse::SERVING) {
    std::fprintf(stderr, "%s is %s\n", addr.c_str(), name.c_str());
    return 1;
  }
  std::printf("%s\n", name.c_str());
  return 0;
}
