// The console front end with the real coordinator (kept apart from the command layer, so that
// the commands can be built and tested against a fake core).
#include "core/coordinator.h"
#include "ui/console/console_core.h"
#include "ui/console/console_front_end.h"

namespace dryx {
namespace {

// The real coordinator behind the interface. Does not own it.
class CoordinatorConsoleCore final : public ConsoleCore {
 public:
  explicit CoordinatorConsoleCore(Coordinator& coordinator) : c_(coordinator) {}

  void CallForSlaves() override { c_.CallForSlaves(); }
  std::string AddFile(const std::string& path) override { return c_.AddFile(path); }
  std::string CheckRequest(const StagedRequest& request) override {
    return c_.CheckRequest(request);
  }
  void BeginHandOver(const StagedRequest& request) override { c_.BeginHandOver(request); }
  bool AwaitHandOver(int timeout_ms) override { return c_.AwaitHandOver(timeout_ms); }
  HandOverResult FinishHandOver() override { return c_.FinishHandOver(); }
  void ClosePreview(uint32_t request_id) override { c_.ClosePreview(request_id); }
  void Exit(bool kill_slaves) override { c_.Exit(kill_slaves); }
  void Shutdown() override { c_.Shutdown(); }
  std::vector<std::string> Lines(ListId list) override { return c_.lists().Lines(list); }
  int SlaveCount() override { return c_.SlaveCount(); }

 private:
  Coordinator& c_;
};

}  // namespace

int RunConsoleFrontEnd(const CoordinatorOptions& options, std::istream& in, Console& out) {
  ConsoleFrontEnd front(out);  // outlives the coordinator and its observer calls
  CoordinatorOptions core_options = options;
  if (core_options.console == nullptr) core_options.console = &out;
  Coordinator coordinator(core_options, front);
  CoordinatorConsoleCore core(coordinator);
  front.Attach(core);
  if (!coordinator.Start()) {
    out.Write("The coordinator could not start.\n");
    return 1;
  }
  front.RunCommands(in);
  return 0;
}

}  // namespace dryx
