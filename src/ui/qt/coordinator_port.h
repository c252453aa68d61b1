// The windows' port to the coordinator. The window front end talks to the Coordinator only
// through FrontEndPort (src/core/front_end_port.h), so the dialogs can be tested against a fake.
//
// Every call runs on the UI thread and returns without waiting for the Global lock (the
// Coordinator's front-end calls are made that way).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "coordinator/front_end_port.h"

namespace dryx {

class Coordinator;

// The port of a real Coordinator. The coordinator needs its observer at construction and the
// windows need the port first, so the coordinator is attached afterwards; until then, and after
// Attach(nullptr), every call does nothing.
class CoordinatorAdapter final : public FrontEndPort {
 public:
  CoordinatorAdapter() = default;
  void Attach(Coordinator* coordinator) { coordinator_ = coordinator; }

  void CallForSlaves() override;
  [[nodiscard]] std::string AddFile(const std::string& path) override;
  [[nodiscard]] std::string CheckRequest(const StagedRequest& request) override;
  void BeginHandOver(const StagedRequest& request) override;
  [[nodiscard]] bool AwaitHandOver(int timeout_ms) override;
  [[nodiscard]] HandOverResult FinishHandOver() override;
  void ClosePreview(uint32_t request_id) override;
  void Exit(bool kill_slaves) override;
  void Shutdown() override;
  [[nodiscard]] std::vector<std::string> Lines(ListId list) override;
  [[nodiscard]] int SlaveCount() override;

 private:
  Coordinator* coordinator_ = nullptr;  // UI thread only
};

}  // namespace dryx
