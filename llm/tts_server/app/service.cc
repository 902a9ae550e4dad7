/*
 * Wires a worker pool, the speech core over it and the doors in front into one object, and takes
 * them down again. Start builds each part on the one before, because the doors hold a reference to
 * the core and the core one to the pool. Stop drains calls before the doors close, while
 * destruction waits for none.
 */
#include "llm/tts_server/app/service.h"

#include <utility>
#include <vector>

namespace tts_server {

// The lambda reads core_ at each call, not here: core_ is still null until Start sets it, and an
// empty CoreLoad stands in until then.
Service::Service(tts::Logger& log) : call_log_(log), metrics_([this] { return core_ ? core_->Load() : CoreLoad{}; }) {}

tts::Result<std::unique_ptr<Service>> Service::Start(const ServiceSettings& settings, WorkerFactory workers,
                                                     tts::Logger& log) {
  std::unique_ptr<Service> service(new Service(log));
  tts::Result<std::unique_ptr<SynthesisPool>> pool = SynthesisPool::Start(
      settings.workers, settings.call_buffer_bytes, settings.first_turn_seconds, std::move(workers), log);
  if (!pool.ok()) return pool.error();
  service->pool_ = std::move(pool).value();
  service->core_ = std::make_unique<SpeechCore>(settings.core, *service->pool_,
                                                std::vector<CallObserver*>{&service->call_log_, &service->metrics_});
  // The clock's timer thread, which its first timer starts, starts with the
  // service: its threads are one fixed set before any call waits.
  Clock& clock = service->core_->clock();
  clock.Cancel(clock.At(clock.Now() + std::chrono::hours(1), [] {}));
  tts::Result<std::unique_ptr<SpeechServer>> grpc =
      SpeechServer::Start(settings.listen, settings.grpc, *service->core_, settings.limits);
  if (!grpc.ok()) return grpc.error();
  service->grpc_ = std::move(grpc).value();
  if (settings.http) {
    tts::Result<std::unique_ptr<http::HttpDoor>> door =
        http::HttpDoor::Start(*settings.http, *service->core_, service->metrics_);
    if (!door.ok()) return door.error();
    service->http_ = std::move(door).value();
  }
  return service;
}

// The doors go first because they refer to core_; the remaining members then fall in reverse order
// of declaration, the core before its pool.
Service::~Service() {
  http_.reset();
  grpc_.reset();
}

void Service::Stop(std::chrono::milliseconds grace, const std::function<void()>& refusing) {
  // Fixed on entry, so time spent below counts: if 3 s of a 5 s grace are gone, WaitForCalls gets
  // 2 s.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  grpc_->StopTakingCalls(grace);
  refusing();
  // Waits for the calls of both doors.
  grpc_->Shutdown(grace);
  if (http_) {
    core_->WaitForCalls(deadline);
    http_->Stop();
  }
}

}  // namespace tts_server
