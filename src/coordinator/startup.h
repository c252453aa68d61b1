// Start-up of the program, shared by both front ends: the console window's title and the banner
// that every run prints before the coordinator comes up. The rest of the start-up (store, Slave
// Table, events, scheduler, sockets, listener) is Coordinator::Start().
#pragma once

#include <string>
#include <string_view>

#include "platform/log.h"

namespace dryx {

inline constexpr std::string_view kConsoleTitle =
    "dRyx - Distributed Ryx [COORDINATOR MODULE] - Console Output";

// The terminal's title escape sequence for `title` (OSC 0, ended by BEL). Control characters of
// the title are left out, so the title cannot end the sequence early.
[[nodiscard]] std::string TitleSequence(std::string_view title);

// The banner, every piece in order, ending with its empty line. Its title line says what dRyx
// is and gives the program's `version`; the pieces after it are fixed texts, kept as they are.
[[nodiscard]] std::string BannerText(std::string_view version);

// True when standard output is a terminal (only a terminal gets the title sequence).
[[nodiscard]] bool StandardOutputIsTerminal();

// The first two steps of program start: the console title, written only when `terminal` is true,
// then the banner of `version`, both on `out`.
void PrintStartupHeader(Log& out, bool terminal, std::string_view version);

}  // namespace dryx
