// CoordinatorPort: what the windows ask of the coordinator. The window front end talks to the
// Coordinator only through this interface, so the dialogs can be tested against a fake.
//
// Every call runs on the UI thread and returns without waiting for the Global lock (the
// Coordinator's front-end calls are made that way).
#pragma once

#include <cstdint>
#include <string>

#include "core/request_form.h"
#include "core/store.h"

namespace dryx {

class Coordinator;

class CoordinatorPort {
 public:
  virtual ~CoordinatorPort() = default;

  // "Call for slaves...".
  virtual void CallForSlaves() = 0;
  // "Add File...": the refusal text, or "" when the file joined the pending files.
  [[nodiscard]] virtual std::string AddFile(const std::string& path) = 0;
  // The hand-over of OK, in this order: CheckRequest (a non-empty text refuses), BeginHandOver,
  // AwaitHandOver(0) until true, FinishHandOver.
  [[nodiscard]] virtual std::string CheckRequest(const StagedRequest& request) = 0;
  virtual void BeginHandOver(const StagedRequest& request) = 0;
  [[nodiscard]] virtual bool AwaitHandOver(int timeout_ms) = 0;
  [[nodiscard]] virtual HandOverResult FinishHandOver() = 0;
  // A preview window was closed.
  virtual void ClosePreview(uint32_t request_id) = 0;
  // The number of known slaves (takes only the Slave Table lock).
  [[nodiscard]] virtual int SlaveCount() = 0;
};

// The port of a real Coordinator. The coordinator needs its observer at construction and the
// windows need the port first, so the coordinator is attached afterwards; until then, and after
// Detach(), every call does nothing.
class CoordinatorAdapter final : public CoordinatorPort {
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
  [[nodiscard]] int SlaveCount() override;

 private:
  Coordinator* coordinator_ = nullptr;  // UI thread only
};

}  // namespace dryx
