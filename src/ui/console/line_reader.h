// LineReader: where the console's command lines come from. A pipe, a file or a test's text is
// read as it is, line by line, with nothing written back (StreamLineReader), so a script's output
// holds only the replies. A terminal is read through libedit (TerminalLineReader): a prompt,
// line editing, and the history of the run on the arrow keys.
//
// Threads: a reader is used by the front end's thread alone, except RestoreTerminal.
#pragma once

#include <termios.h>

#include <cstdio>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/log.h"

struct editline;  // libedit's EditLine
struct history;   // libedit's History

namespace dryx {

class LineReader {
 public:
  virtual ~LineReader() = default;
  // The next line, without its line end; empty at the end of input.
  [[nodiscard]] virtual std::optional<std::string> Next() = 0;
};

class StreamLineReader final : public LineReader {
 public:
  explicit StreamLineReader(std::istream& in) : in_(in) {}
  [[nodiscard]] std::optional<std::string> Next() override;

 private:
  std::istream& in_;
};

// What the terminal shows before each command line.
inline constexpr std::string_view kConsolePrompt = "dryx> ";

class TerminalLineReader final : public LineReader {
 public:
  // Reads the terminal `in`, echoing and prompting on `out`; null when `in` is not a terminal or
  // libedit cannot take it. `screen` is the log whose lines reach the same terminal: it is
  // flushed before each prompt, so the replies to a command stand above the next prompt.
  [[nodiscard]] static std::unique_ptr<TerminalLineReader> Open(FILE* in, FILE* out, Log& screen);
  ~TerminalLineReader() override;
  TerminalLineReader(const TerminalLineReader&) = delete;
  TerminalLineReader& operator=(const TerminalLineReader&) = delete;

  // A line typed at the prompt; a line that is not blank enters the history (a line repeated
  // right after itself once). Ctrl-D on an empty line is the end of input.
  [[nodiscard]] std::optional<std::string> Next() override;

  // Puts the terminal's modes back as they were before the first prompt, for a process that
  // ends while a line is being edited (the stop by a signal) without this reader's destructor.
  // Safe from any thread.
  void RestoreTerminal() const;

 private:
  TerminalLineReader(FILE* in, FILE* out, Log& screen, const termios& saved)
      : in_(in), out_(out), screen_(screen), saved_(saved) {}

  FILE* const in_;
  FILE* const out_;
  Log& screen_;
  const termios saved_;  // the terminal's modes before libedit changed them
  struct editline* editor_ = nullptr;
  struct history* history_ = nullptr;  // `struct`: libedit's history() hides the bare name
};

}  // namespace dryx
