// The one-shot client: `dryx-coordinator submit URL --token-file F --size WxH [--aa T] FILE...
// -o OUT.png`. It uploads the files to a coordinator's web side (POST /api/v1/requests), shows
// the request's progress (a bar on a terminal, a plain line per tenth otherwise), and writes the
// finished picture as PNG. Exit status: 0 finished and written, 1 failed or refused (the reason
// printed), 2 a bad command line, 130 after Ctrl-C (or 143 after SIGTERM), once the request is
// cancelled. SIGINT and SIGTERM must be blocked by the caller (main blocks them before anything).
#pragma once

#include "platform/log.h"

namespace dryx {

// argv[0] is "submit".
[[nodiscard]] int RunSubmitClient(int argc, const char* const* argv, Log& out, Log& err);

}  // namespace dryx
