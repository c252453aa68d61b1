#include "ui/console/operator_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace dryx {

std::string LogTimestamp(int64_t epoch_ms) {
  const std::time_t seconds = static_cast<std::time_t>(epoch_ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%03dZ ", static_cast<int>(epoch_ms % 1000));
  return text;
}

void OperatorLog::Put(Level level, std::string_view text) {
  if (file_ != nullptr) PutStamped(level, text);
  if (!quiet_ || level == Level::kOperator) screen_.Put(level, text);
}

// Every line of `text` after the same timestamp, as one write; a text that does not end its last
// line gets its end here, so that the next text's stamp starts a line.
void OperatorLog::PutStamped(Level level, std::string_view text) {
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const std::string stamp = LogTimestamp(now_ms);
  std::string stamped;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const size_t n = end == std::string_view::npos ? text.size() : end + 1;
    stamped.append(stamp).append(text.substr(0, n));
    text.remove_prefix(n);
  }
  if (!stamped.ends_with('\n')) stamped += '\n';
  file_->Put(level, stamped);
}

bool OperatorLog::Flush(int timeout_ms) {
  const bool file_done = file_ == nullptr || file_->Flush(timeout_ms);
  return screen_.Flush(timeout_ms) && file_done;
}

}  // namespace dryx
