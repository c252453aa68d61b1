#include "ui/console/line_reader.h"

#include <histedit.h>
#include <unistd.h>

#include <clocale>

namespace dryx {
namespace {

// The history a run keeps (it is not saved between runs).
constexpr int kHistoryLines = 500;
// How long a prompt waits for the replies before it to reach the terminal.
constexpr int kPromptFlushMs = 500;

char* Prompt(EditLine*) { return const_cast<char*>(kConsolePrompt.data()); }

void DropLineEnd(std::string& line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
}

}  // namespace

std::optional<std::string> StreamLineReader::Next() {
  std::string line;
  if (!std::getline(in_, line)) return std::nullopt;
  return line;
}

std::unique_ptr<TerminalLineReader> TerminalLineReader::Open(FILE* in, FILE* out, Log& screen) {
  termios saved{};
  if (isatty(fileno(in)) != 1 || tcgetattr(fileno(in), &saved) != 0) return nullptr;
  // Multibyte characters (a path with accents) are edited as characters in the user's locale;
  // only the character type is taken, so numbers print as they always did.
  (void)std::setlocale(LC_CTYPE, "");
  std::unique_ptr<TerminalLineReader> reader(new TerminalLineReader(in, out, screen, saved));
  reader->history_ = history_init();
  reader->editor_ = el_init("dryx-coordinator", in, out, stderr);
  if (reader->history_ == nullptr || reader->editor_ == nullptr) return nullptr;
  HistEvent event{};
  history(reader->history_, &event, H_SETSIZE, kHistoryLines);
  history(reader->history_, &event, H_SETUNIQUE, 1);
  el_set(reader->editor_, EL_EDITOR, "emacs");
  el_set(reader->editor_, EL_PROMPT, &Prompt);
  el_set(reader->editor_, EL_HIST, history, reader->history_);
  el_source(reader->editor_, nullptr);  // the user's ~/.editrc, when there is one
  return reader;
}

TerminalLineReader::~TerminalLineReader() {
  if (editor_ != nullptr) el_end(editor_);
  if (history_ != nullptr) history_end(history_);
}

std::optional<std::string> TerminalLineReader::Next() {
  (void)screen_.Flush(kPromptFlushMs);
  int count = 0;
  const char* typed = el_gets(editor_, &count);
  if (typed == nullptr || count <= 0) {
    // Ctrl-D: what follows starts on a line of its own, not after the prompt.
    std::fputs("\n", out_);
    std::fflush(out_);
    return std::nullopt;
  }
  std::string line(typed, static_cast<size_t>(count));
  DropLineEnd(line);
  if (line.find_first_not_of(" \t") != std::string::npos) {
    HistEvent event{};
    history(history_, &event, H_ENTER, line.c_str());
  }
  return line;
}

void TerminalLineReader::RestoreTerminal() const { (void)tcsetattr(fileno(in_), TCSANOW, &saved_); }

}  // namespace dryx
