#include "llm/tts_server/http/http_door.h"

#include <chrono>

#include <boost/asio/post.hpp>

#include "llm/tts_server/http/http_listener.h"

namespace tts_server::http {
namespace {

// At the stop, live sessions have this long to send their end and close.
constexpr auto kStopLinger = std::chrono::milliseconds(500);

}  // namespace

HttpDoor::HttpDoor(const HttpDoorOptions& options, SpeechCore& core, ServiceMetrics& metrics)
    : options_(options), core_(core), metrics_(metrics) {}

tts::Result<std::unique_ptr<HttpDoor>> HttpDoor::Start(const HttpDoorOptions& options, SpeechCore& core,
                                                       ServiceMetrics& metrics) {
  std::unique_ptr<HttpDoor> door(new HttpDoor(options, core, metrics));
  door->max_connections_ = options.max_connections > 0 ? options.max_connections : DefaultMaxConnections();
  door->listener_ =
      std::make_unique<HttpListener>(door->options_, core, metrics, door->cut_off_, door->max_connections_,
                                     [raw = door.get()] { raw->ConnectionsGone(); });
  tts::Result<int> port = door->listener_->Listen(options.listen);
  if (!port.ok()) return port.error();
  door->port_ = *port;
  door->listener_->Run();
  return door;
}

HttpDoor::~HttpDoor() { Stop(); }

void HttpDoor::Stop() {
  std::call_once(stop_once_, [this] {
    cut_off_ = true;
    if (!listener_) return;
    // Speech calls are cut off at once; live sessions end their calls at
    // once, send their end and close.
    boost::asio::post(listener_->ioc(), [this] { listener_->CloseAll(/*going_away=*/true); });
    {
      std::unique_lock<std::mutex> lock(stop_mu_);
      connections_done_.wait_for(lock, kStopLinger, [this] { return connections_gone_; });
    }
    boost::asio::post(listener_->ioc(), [this] { listener_->CloseAll(); });
    listener_->Finish();
    listener_.reset();
  });
}

void HttpDoor::ConnectionsGone() {
  std::lock_guard<std::mutex> lock(stop_mu_);
  connections_gone_ = true;
  connections_done_.notify_all();
}

}  // namespace tts_server::http
