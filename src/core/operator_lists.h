// The operator lists: Requests (1007), Jobs (1001) and Slaves (1002), the coordinator's live
// display of every request, job and slave and the state each is in.
//
// Each list keeps its lines sorted by text, ignoring case; an added line goes to its sorted place
// (after lines that compare equal) and Add returns that index. The scheduler, the job runners and
// the datagram listener change the lists, always holding the Global lock, so a find, delete and
// add on one line is one step. Front ends never take the Global lock: they read a snapshot with
// Lines() or follow the ordered change notifications of a ListObserver, both served under the
// lists' own inner lock (innermost: taken after Global and the Slave Table lock).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mutex.h"

namespace dryx {

enum class ListId : int { kJobs = 1001, kSlaves = 1002, kRequests = 1007 };

struct ListChange {
  enum class Kind { kAdded, kDeleted };
  ListId list = ListId::kJobs;
  Kind kind = Kind::kAdded;
  int index = 0;     // where the line was added, or which line was deleted
  std::string text;  // the added line; the deleted line's text for kDeleted
};

// Receives every change in the order the lists made them. Called with the lists' inner lock held
// (and usually the Global lock): it must not block and must not call back into the lists.
class ListObserver {
 public:
  virtual ~ListObserver() = default;
  virtual void OnListChange(const ListChange& change) = 0;
};

class OperatorLists {
 public:
  OperatorLists() = default;
  OperatorLists(const OperatorLists&) = delete;
  OperatorLists& operator=(const OperatorLists&) = delete;

  // Adds `text` (cut to 63 characters, the lines' buffer) at its sorted place; returns its index.
  int Add(ListId list, std::string_view text);
  // Deletes the line at `index`; an index of -1 or past the end deletes nothing.
  void Delete(ListId list, int index);
  // The index of the first line, in list order, that starts with `key` (ignoring case) followed
  // by a blank, a comma or the end of the line; -1 when none does. Whole keys only: "Job 1"
  // does not find "Job 12 ...".
  [[nodiscard]] int FindWholeKey(ListId list, std::string_view key) const;
  // A copy of one list's lines in list order.
  [[nodiscard]] std::vector<std::string> Lines(ListId list) const;
  // Sets the one observer (null: none). It first receives nothing of what is already listed;
  // front ends attach it before the coordinator starts.
  void SetObserver(ListObserver* observer);
  // Empties all three lists (start-up).
  void Clear();

 private:
  friend struct Store;  // declares the lock order over this lock
  std::vector<std::string>& lines(ListId list) REQUIRES(mu_);
  const std::vector<std::string>& lines(ListId list) const REQUIRES(mu_);
  void Notify(const ListChange& change) REQUIRES(mu_);

  mutable Mutex mu_;
  std::vector<std::string> jobs_ GUARDED_BY(mu_);
  std::vector<std::string> slaves_ GUARDED_BY(mu_);
  std::vector<std::string> requests_ GUARDED_BY(mu_);
  ListObserver* observer_ GUARDED_BY(mu_) = nullptr;
};

// The search keys of the three lists: "Request %u", "Job %u", the dotted address.
[[nodiscard]] std::string RequestKey(uint32_t request_id);
[[nodiscard]] std::string JobKey(uint32_t job_id);
[[nodiscard]] std::string SlaveKey(uint32_t address);

// FindListLine: the index of the line of a request id, job id or slave address (network order),
// by list; -1 when it is not listed.
[[nodiscard]] int FindListLine(const OperatorLists& lists, ListId list, uint32_t key);

// The line update: find the key's line, delete it (if found), add `text`; returns the new index.
int ReplaceListLine(OperatorLists& lists, ListId list, uint32_t key, std::string_view text);
// The removal: find the key's line and delete it. Returns the index found (or -1).
int RemoveListLine(OperatorLists& lists, ListId list, uint32_t key);

// Line formats (each cut to 63 characters by Add).
[[nodiscard]] std::string RequestLine(uint32_t id, uint32_t width, uint32_t height,
                                      std::string_view state);
[[nodiscard]] std::string JobLine(uint32_t job_id, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                                  uint32_t request_id, std::string_view state);
// "%s, power = %u [IDLE]": the line the listener adds for a new slave (with a comma).
[[nodiscard]] std::string NewSlaveLine(uint32_t address, uint32_t power);
// "%s power = %u [%s]": the lines the job runners write (no comma).
[[nodiscard]] std::string SlaveLine(uint32_t address, uint32_t power, std::string_view state);

}  // namespace dryx
