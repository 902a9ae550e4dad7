#include "llm/tts_server/testing/service_under_test.h"

#include "llm/tts_server/testing/in_process_workers.h"

namespace tts_server::testing_support {

tts::Result<std::unique_ptr<ServiceUnderTest>> ServiceUnderTest::Start(const std::string& listen,
                                                                       ServiceConfig config, WorkerFactory workers,
                                                                       tts::Logger& log,
                                                                       const ConnectionLimits& limits) {
  std::unique_ptr<ServiceUnderTest> service(new ServiceUnderTest(log));
  tts::Result<std::unique_ptr<SynthesisPool>> pool = SynthesisPool::Start(
      config.workers, config.call_buffer_bytes, config.first_turn_seconds, std::move(workers), log);
  if (!pool.ok()) return pool.error();
  service->pool_ = std::move(pool).value();
  service->core_ = std::make_unique<SpeechCore>(CoreConfig{config.max_text_bytes, config.max_queue},
                                                *service->pool_, std::vector<CallObserver*>{&service->call_log_});
  tts::Result<std::unique_ptr<SpeechServer>> server = SpeechServer::Start(
      listen,
      GrpcDoorConfig{config.output_dir, config.chunk_seconds, config.stall_timeout, config.max_audio_seconds},
      *service->core_,
      limits);
  if (!server.ok()) return server.error();
  service->server_ = std::move(server).value();
  return service;
}

tts::Result<std::unique_ptr<ServiceUnderTest>> ServiceUnderTest::Start(const std::string& listen,
                                                                       ServiceConfig config,
                                                                       Synthesizer& synthesizer, tts::Logger& log) {
  return Start(listen, std::move(config), InProcessWorkers(synthesizer), log);
}

ServiceUnderTest::~ServiceUnderTest() { server_.reset(); }

}  // namespace tts_server::testing_support
