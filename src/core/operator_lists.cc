#include "core/operator_lists.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "wire/protocol.h"

namespace dryx {

namespace {

constexpr size_t kMaxLine = 63;  // lines are formatted into 64-byte buffers

int CompareIgnoringCase(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const int ca = std::tolower(static_cast<unsigned char>(a[i]));
    const int cb = std::tolower(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool StartsWithWholeKey(std::string_view line, std::string_view key) {
  if (line.size() < key.size()) return false;
  if (CompareIgnoringCase(line.substr(0, key.size()), key) != 0) return false;
  if (line.size() == key.size()) return true;
  const char next = line[key.size()];
  return next == ' ' || next == ',';
}

std::string Format(const char* fmt, auto... args) {
  char buf[128];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

}  // namespace

std::vector<std::string>& OperatorLists::lines(ListId list) {
  switch (list) {
    case ListId::kJobs:
      return jobs_;
    case ListId::kSlaves:
      return slaves_;
    case ListId::kRequests:
      break;
  }
  return requests_;
}

const std::vector<std::string>& OperatorLists::lines(ListId list) const {
  return const_cast<OperatorLists*>(this)->lines(list);
}

void OperatorLists::Notify(const ListChange& change) {
  if (observer_ != nullptr) observer_->OnListChange(change);
}

int OperatorLists::Add(ListId list, std::string_view text) {
  std::string line(text.substr(0, kMaxLine));
  MutexLock lock(mu_);
  auto& v = lines(list);
  auto at = std::upper_bound(
      v.begin(), v.end(), line,
      [](const std::string& a, const std::string& b) { return CompareIgnoringCase(a, b) < 0; });
  const int index = static_cast<int>(at - v.begin());
  v.insert(at, line);
  Notify({list, ListChange::Kind::kAdded, index, std::move(line)});
  return index;
}

void OperatorLists::Delete(ListId list, int index) {
  MutexLock lock(mu_);
  auto& v = lines(list);
  if (index < 0 || index >= static_cast<int>(v.size())) return;
  std::string text = std::move(v[index]);
  v.erase(v.begin() + index);
  Notify({list, ListChange::Kind::kDeleted, index, std::move(text)});
}

int OperatorLists::FindWholeKey(ListId list, std::string_view key) const {
  MutexLock lock(mu_);
  const auto& v = lines(list);
  for (size_t i = 0; i < v.size(); ++i) {
    if (StartsWithWholeKey(v[i], key)) return static_cast<int>(i);
  }
  return -1;
}

std::vector<std::string> OperatorLists::Lines(ListId list) const {
  MutexLock lock(mu_);
  return lines(list);
}

void OperatorLists::SetObserver(ListObserver* observer) {
  MutexLock lock(mu_);
  observer_ = observer;
}

void OperatorLists::Clear() {
  MutexLock lock(mu_);
  jobs_.clear();
  slaves_.clear();
  requests_.clear();
}

std::string RequestKey(uint32_t request_id) { return Format("Request %u", request_id); }
std::string JobKey(uint32_t job_id) { return Format("Job %u", job_id); }
std::string SlaveKey(uint32_t address) { return DottedAddress(address); }

int FindListLine(const OperatorLists& lists, ListId list, uint32_t key) {
  switch (list) {
    case ListId::kJobs:
      return lists.FindWholeKey(list, JobKey(key));
    case ListId::kSlaves:
      return lists.FindWholeKey(list, SlaveKey(key));
    case ListId::kRequests:
      break;
  }
  return lists.FindWholeKey(list, RequestKey(key));
}

int ReplaceListLine(OperatorLists& lists, ListId list, uint32_t key, std::string_view text) {
  lists.Delete(list, FindListLine(lists, list, key));
  return lists.Add(list, text);
}

int RemoveListLine(OperatorLists& lists, ListId list, uint32_t key) {
  const int index = FindListLine(lists, list, key);
  lists.Delete(list, index);
  return index;
}

std::string RequestLine(uint32_t id, uint32_t width, uint32_t height, std::string_view state) {
  return Format("Request %u (%ux%u) [%.*s]", id, width, height, static_cast<int>(state.size()),
                state.data());
}

std::string JobLine(uint32_t job_id, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                    uint32_t request_id, std::string_view state) {
  return Format("Job %u (%u,%u)->(%u,%u) of Request %u [%.*s]", job_id, static_cast<uint32_t>(x0),
                static_cast<uint32_t>(y0), static_cast<uint32_t>(x1), static_cast<uint32_t>(y1),
                request_id, static_cast<int>(state.size()), state.data());
}

std::string NewSlaveLine(uint32_t address, uint32_t power) {
  return Format("%s, power = %u [IDLE]", DottedAddress(address).c_str(), power);
}

std::string SlaveLine(uint32_t address, uint32_t power, std::string_view state) {
  return Format("%s power = %u [%.*s]", DottedAddress(address).c_str(), power,
                static_cast<int>(state.size()), state.data());
}

}  // namespace dryx
