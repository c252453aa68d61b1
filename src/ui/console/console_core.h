// ConsoleCore: what the console front end asks of the coordinator, as an interface, so the
// command layer can run against the real Coordinator (see RunConsoleFrontEnd) or against a fake
// in tests. Every call is one of Coordinator's front-end calls: none waits for the Global lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/operator_lists.h"
#include "core/request_form.h"
#include "core/store.h"

namespace dryx {

class ConsoleCore {
 public:
  virtual ~ConsoleCore() = default;

  virtual void CallForSlaves() = 0;
  // The refusal text, or "" when the file was added (the core prints "Selected file: ...").
  [[nodiscard]] virtual std::string AddFile(const std::string& path) = 0;
  // The hand-over of a converted request: check, begin, await, finish (see Coordinator).
  [[nodiscard]] virtual std::string CheckRequest(const StagedRequest& request) = 0;
  virtual void BeginHandOver(const StagedRequest& request) = 0;
  [[nodiscard]] virtual bool AwaitHandOver(int timeout_ms) = 0;
  [[nodiscard]] virtual HandOverResult FinishHandOver() = 0;
  virtual void ClosePreview(uint32_t request_id) = 0;
  // The Exit buttons, then the stop of everything.
  virtual void Exit(bool kill_slaves) = 0;
  virtual void Shutdown() = 0;

  [[nodiscard]] virtual std::vector<std::string> Lines(ListId list) = 0;
  [[nodiscard]] virtual int SlaveCount() = 0;
};

}  // namespace dryx
