// The console front end with the real coordinator (kept apart from the command layer, so that
// the commands can be built and tested against a fake port).
#include "coordinator/coordinator.h"
#include "coordinator/front_end_port.h"
#include "ui/console/console_front_end.h"

namespace dryx {

int RunConsoleFrontEnd(const CoordinatorOptions& options, std::istream& in, Console& out) {
  ConsoleFrontEnd front(out);  // outlives the coordinator and its observer calls
  CoordinatorOptions core_options = options;
  if (core_options.console == nullptr) core_options.console = &out;
  Coordinator coordinator(core_options, front);
  front.Attach(coordinator);
  if (!coordinator.Start()) {
    out.Write("The coordinator could not start.\n");
    return 1;
  }
  front.RunCommands(in);
  return 0;
}

}  // namespace dryx
