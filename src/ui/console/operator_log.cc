#include "ui/console/operator_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace dryx {

namespace {

// The trace, by the start of its lines (the runner's header block is "-----", "Job Id = ",
// "Request Id = ", "Rectangle (", "Slave: " and a blank line; a stopped job's end names the rows
// the scheduler and the slave saw last).
constexpr std::string_view kTraceStarts[] = {
    "Scheduler relasing lock",
    "JobStopped_Event Detected",
    "New Request has arrived...",
    "Starting to read bitmap",
    "Finished reading bitmap",
    "Waiting completion command",
    "Received completion command",
    "Sending GETFILES command",
    "Received answer to GETFILES",
    "Already have files",
    "Sending files...",
    "No row yet: sending RENDER",
    "----------------------------",
    "Job Id = ",
    "Request Id = ",
    "Rectangle (",
    "Slave: ",
    "Job stopped by scheduler",
};
// Job lines of the trace, by what follows "Job N".
constexpr std::string_view kJobTrace[] = {" acquired lock Global", " releasing lock Global",
                                          " terminating ", ": ignoring a late answer"};

bool JobTraceLine(std::string_view line) {
  constexpr std::string_view kJob = "Job ";
  if (!line.starts_with(kJob)) return false;
  size_t i = kJob.size();
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  if (i == kJob.size()) return false;
  const std::string_view rest = line.substr(i);
  for (const std::string_view t : kJobTrace) {
    if (rest.starts_with(t)) return true;
  }
  return false;
}

}  // namespace

bool IsTraceLine(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.empty()) return true;
  for (const std::string_view t : kTraceStarts) {
    if (line.starts_with(t)) return true;
  }
  return JobTraceLine(line);
}

std::string LogTimestamp(int64_t epoch_ms) {
  const std::time_t seconds = static_cast<std::time_t>(epoch_ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%03dZ ", static_cast<int>(epoch_ms % 1000));
  return text;
}

void OperatorLog::Write(std::string_view text) {
  if (log_ == nullptr && !quiet_) {
    screen_.Write(text);
    return;
  }
  std::string shown;
  std::string logged;
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const std::string stamp = log_ != nullptr ? LogTimestamp(now_ms) : "";
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const size_t n = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(0, n);
    text.remove_prefix(n);
    if (log_ != nullptr) logged.append(stamp).append(line);
    if (!quiet_ || !IsTraceLine(line)) shown.append(line);
  }
  if (log_ != nullptr) {
    if (!logged.ends_with('\n')) logged += '\n';
    log_->Write(logged);
  }
  if (!shown.empty()) screen_.Write(shown);
}

bool OperatorLog::Flush(int timeout_ms) {
  const bool log_done = log_ == nullptr || log_->Flush(timeout_ms);
  return screen_.Flush(timeout_ms) && log_done;
}

}  // namespace dryx
