// FakeFrontEndPort: the coordinator as a front end sees it, scripted by the test, for the
// console front end's tests and the windows' tests.
//
// It records the calls that act, in order, as short words in `calls` ("call", "add PATH",
// "begin", "await", "finish", "close ID", "cancel ID", "remove PATH", "exit", "exit-kill",
// "shutdown"; CheckRequest and the reads are left out, as they change nothing) and, for checks
// that want the arguments, in typed records (the paths given to AddFile, the requests checked
// and handed over, the previews closed, the Exit buttons, the requests cancelled, the files
// removed). The script: refusals for AddFile, CheckRequest, CancelRequest and RemoveFile, how
// many AwaitHandOver calls answer false before the scheduler takes the request (and whether it
// ever does), FinishHandOver's result, the operator lists' lines, the number of slaves, and what
// Progress (and how it moves from one read to the next), Outcome and PendingFiles answer.
//
// Threads: calls and the script belong to the front end's thread, except `slaves` and the
// lines, which a test's helper threads may change while the front end reads them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "coordinator/front_end_port.h"
#include "platform/mutex.h"

namespace dryx::testing {

class FakeFrontEndPort final : public FrontEndPort {
 public:
  void CallForSlaves() override { calls.push_back("call"); }
  void CallForSlavesAt(std::string_view names) override {
    calls.push_back("call " + std::string(names));
  }
  [[nodiscard]] std::string AddFile(const std::string& path) override {
    calls.push_back("add " + path);
    added_files.push_back(path);
    return add_refusal;
  }
  [[nodiscard]] std::string CheckRequest(const StagedRequest& request) override {
    checked.push_back(request);
    return check_refusal;
  }
  void BeginHandOver(const StagedRequest& request) override {
    calls.push_back("begin");
    handed_over.push_back(request);
  }
  [[nodiscard]] bool AwaitHandOver(int) override {
    calls.push_back("await");
    if (awaits_before_answer > 0) {
      --awaits_before_answer;
      return false;
    }
    return scheduler_takes_it;
  }
  [[nodiscard]] HandOverResult FinishHandOver() override {
    calls.push_back("finish");
    return result;
  }
  void ClosePreview(uint32_t request_id) override {
    calls.push_back("close " + std::to_string(request_id));
    closed_previews.push_back(request_id);
  }
  void Exit(bool kill_slaves) override {
    calls.push_back(kill_slaves ? "exit-kill" : "exit");
    exits.push_back(kill_slaves);
  }
  void Shutdown() override { calls.push_back("shutdown"); }
  [[nodiscard]] std::vector<std::string> Lines(ListId list) override {
    MutexLock lock(lines_mu_);
    return lines_[list];
  }
  [[nodiscard]] int SlaveCount() override { return slaves.load(); }
  [[nodiscard]] std::string CancelRequest(uint32_t request_id) override {
    calls.push_back("cancel " + std::to_string(request_id));
    cancelled.push_back(request_id);
    return cancel_answer;
  }
  [[nodiscard]] FarmProgress Progress() override {
    if (progress_moves) progress_moves(progress);
    return progress;
  }
  [[nodiscard]] OutcomeReport Outcome(uint32_t request_id) override {
    const auto it = outcomes.find(request_id);
    return it != outcomes.end() ? it->second : OutcomeReport{};
  }
  [[nodiscard]] std::vector<PendingFile> PendingFiles() override { return pending; }
  [[nodiscard]] std::string RemoveFile(const std::string& path) override {
    calls.push_back("remove " + path);
    removed.push_back(path);
    return remove_refusal;
  }

  [[nodiscard]] std::vector<HistoryEntry> History(int n) override {
    calls.push_back("history " + std::to_string(n));
    return history;
  }
  [[nodiscard]] std::string PrepareResubmit(uint32_t request_id, StagedRequest& staged) override {
    calls.push_back("resubmit " + std::to_string(request_id));
    if (resubmit_refusal.empty()) staged = resubmit_staged;
    return resubmit_refusal;
  }

  void SetLines(ListId list, std::vector<std::string> lines) {
    MutexLock lock(lines_mu_);
    lines_[list] = std::move(lines);
  }
  // How many calls were `word` exactly.
  [[nodiscard]] int Count(const std::string& word) const {
    int n = 0;
    for (const std::string& c : calls) n += c == word ? 1 : 0;
    return n;
  }
  // Forgets what was recorded (not the script).
  void ClearRecord() {
    calls.clear();
    added_files.clear();
    checked.clear();
    handed_over.clear();
    closed_previews.clear();
    exits.clear();
    cancelled.clear();
    removed.clear();
  }

  // The script.
  std::string add_refusal;
  std::string check_refusal;
  int awaits_before_answer = 0;    // AwaitHandOver answers false this many times first,
  bool scheduler_takes_it = true;  // then this
  HandOverResult result{true, 1, ""};
  std::atomic<int> slaves{0};
  std::string cancel_answer;   // CancelRequest's answer ("" or a refusal)
  std::string remove_refusal;  // RemoveFile's answer
  FarmProgress progress;
  // When set, changes `progress` before each Progress answer: figures that move between reads.
  std::function<void(FarmProgress&)> progress_moves;
  std::map<uint32_t, OutcomeReport> outcomes;  // absent: kUnknown
  std::vector<PendingFile> pending;
  std::vector<HistoryEntry> history;  // History's answer
  std::string resubmit_refusal;       // PrepareResubmit's answer
  StagedRequest resubmit_staged;      // what PrepareResubmit stages when it does not refuse

  // The record.
  std::vector<std::string> calls;
  std::vector<std::string> added_files;  // every path given to AddFile, refused or not
  std::vector<StagedRequest> checked;
  std::vector<StagedRequest> handed_over;
  std::vector<uint32_t> closed_previews;
  std::vector<bool> exits;  // kill_slaves of each Exit
  std::vector<uint32_t> cancelled;
  std::vector<std::string> removed;

 private:
  Mutex lines_mu_;
  std::map<ListId, std::vector<std::string>> lines_ GUARDED_BY(lines_mu_);
};

}  // namespace dryx::testing
