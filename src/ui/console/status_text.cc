#include "ui/console/status_text.h"

#include <cstdio>

namespace dryx {

namespace {

std::string Format(const char* fmt, auto... args) {
  char line[256];
  std::snprintf(line, sizeof line, fmt, args...);
  return line;
}

std::string RequestLine(const RequestProgress& r) {
  const std::string eta = r.eta_s < 0 ? "ETA unknown" : Format("ETA %.1f s", r.eta_s);
  return Format("Request %u: %dx%d, %d/%d rows (%.1f%%), elapsed %.1f s, %s, %s\n", r.request_id,
                r.width, r.height, r.rows_received, r.rows_total, r.percent, r.elapsed_s,
                eta.c_str(), r.state.c_str());
}

std::string StripLine(const StripProgress& s) {
  return Format("  columns %d-%d on %s: %d/%d rows\n", s.x_begin, s.x_end - 1, s.slave.c_str(),
                s.rows_received, s.rows_total);
}

std::string SlaveLine(const SlaveProgress& s) {
  const std::string strip =
      s.request_id == 0 ? "idle"
                        : Format("request %u columns %d-%d", s.request_id, s.x_begin, s.x_end - 1);
  return Format("Slave %s: %.1f rows/s, %s\n", s.slave.c_str(), s.rows_per_s, strip.c_str());
}

}  // namespace

std::string StatusText(const FarmProgress& farm) {
  std::string block;
  if (farm.requests.empty()) block += "No request is working.\n";
  for (const RequestProgress& r : farm.requests) {
    block += RequestLine(r);
    if (!r.failure.empty()) block += "  failed: " + r.failure + "\n";
    for (const StripProgress& s : r.strips) block += StripLine(s);
  }
  if (farm.slaves.empty()) block += "No slaves.\n";
  for (const SlaveProgress& s : farm.slaves) block += SlaveLine(s);
  return block;
}

}  // namespace dryx
