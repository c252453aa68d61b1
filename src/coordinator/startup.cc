#include "coordinator/startup.h"

#include <unistd.h>

namespace dryx {

std::string TitleSequence(std::string_view title) {
  std::string out = "\x1b]0;";
  for (const char c : title) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7F) out += c;
  }
  out += '\a';
  return out;
}

std::string BannerText(std::string_view version) {
  std::string out;
  out += "\n";
  out.append("dRyx ").append(version);
  out += " - the distributed Ryx ray tracer: this coordinator shares pictures out among slaves\n";
  out += "===================================================\n";
  out += "COORDINATOR MODULE.\n";
  out += "* This work is based on the free distribution code, and is freely available too\n";
  out += "* The new code implements support for network load sharing and balancing \n";
  out += "\n";
  return out;
}

bool StandardOutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

void PrintStartupHeader(Log& out, bool terminal, std::string_view version) {
  if (terminal) out.Write(TitleSequence(kConsoleTitle));
  out.Write(BannerText(version));
}

}  // namespace dryx
