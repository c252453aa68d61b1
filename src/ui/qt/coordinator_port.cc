#include "ui/qt/coordinator_port.h"

#include "coordinator/coordinator.h"

namespace dryx {

void CoordinatorAdapter::CallForSlaves() {
  if (coordinator_ != nullptr) coordinator_->CallForSlaves();
}

std::string CoordinatorAdapter::AddFile(const std::string& path) {
  return coordinator_ != nullptr ? coordinator_->AddFile(path) : std::string();
}

std::string CoordinatorAdapter::CheckRequest(const StagedRequest& request) {
  return coordinator_ != nullptr ? coordinator_->CheckRequest(request) : std::string();
}

void CoordinatorAdapter::BeginHandOver(const StagedRequest& request) {
  if (coordinator_ != nullptr) coordinator_->BeginHandOver(request);
}

bool CoordinatorAdapter::AwaitHandOver(int timeout_ms) {
  // Detached, nothing was handed over: there is nothing to wait for.
  return coordinator_ == nullptr || coordinator_->AwaitHandOver(timeout_ms);
}

HandOverResult CoordinatorAdapter::FinishHandOver() {
  return coordinator_ != nullptr ? coordinator_->FinishHandOver() : HandOverResult{};
}

void CoordinatorAdapter::ClosePreview(uint32_t request_id) {
  if (coordinator_ != nullptr) coordinator_->ClosePreview(request_id);
}

void CoordinatorAdapter::Exit(bool kill_slaves) {
  if (coordinator_ != nullptr) coordinator_->Exit(kill_slaves);
}

void CoordinatorAdapter::Shutdown() {
  if (coordinator_ != nullptr) coordinator_->Shutdown();
}

std::vector<std::string> CoordinatorAdapter::Lines(ListId list) {
  return coordinator_ != nullptr ? coordinator_->Lines(list) : std::vector<std::string>();
}

int CoordinatorAdapter::SlaveCount() {
  return coordinator_ != nullptr ? coordinator_->SlaveCount() : 0;
}

}  // namespace dryx
