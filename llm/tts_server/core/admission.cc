#include "llm/tts_server/core/admission.h"

#include <algorithm>
#include <string>

namespace tts_server {

AdmissionGate::Ticket::~Ticket() {
  if (gate_ != nullptr) gate_->Leave();
}

AdmissionGate::AdmissionGate(int workers, int max_queue)
    : workers_(std::max(1, workers)), max_queue_(std::max(0, max_queue)) {}

tts::Result<AdmissionGate::Ticket> AdmissionGate::Enter() {
  std::lock_guard<std::mutex> lock(mu_);
  if (admitted_ >= capacity()) {
    return tts::Error::Status(tts::StatusCode::kResourceExhausted,
                              "the service is busy: " + std::to_string(admitted_) +
                                  " calls in progress (" + std::to_string(workers_) +
                                  " synthesis workers and " + std::to_string(max_queue_) +
                                  " more waiting their turn); try again later");
  }
  ++admitted_;
  return Ticket(this);
}

void AdmissionGate::Leave() {
  std::lock_guard<std::mutex> lock(mu_);
  --admitted_;
}

int AdmissionGate::admitted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return admitted_;
}

}  // namespace tts_server
