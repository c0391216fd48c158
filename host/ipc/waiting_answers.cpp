#include "host/ipc/waiting_answers.h"

namespace orvane::host::ipc {

std::vector<WaitingAnswers::Closing> WaitingAnswers::hold(std::uint64_t id, std::size_t bytes,
                                                          async::SteadyTime moved,
                                                          const std::weak_ptr<Connection>& self) {
  std::lock_guard lock(mutex_);
  auto it = holders_.find(id);
  if (it != holders_.end() && it->second.condemned) {
    if (bytes == 0) return {};
    return {Closing{id, self, bytes}};
  }
  const std::size_t was = it == holders_.end() ? 0 : it->second.bytes;
  if (bytes == 0) {
    if (it != holders_.end()) holders_.erase(it);
    total_ -= was;
    return {};
  }
  if (it == holders_.end()) it = holders_.emplace(id, Holder{0, moved, self, false}).first;
  it->second.bytes = bytes;
  it->second.moved = moved;
  total_ = total_ - was + bytes;
  std::vector<Closing> closing;
  if (bytes > was) close_over_budget(closing);
  return closing;
}

namespace {

// Moved the longest ago, then holding the most, then the older connection.
template <typename Holder>
bool more_stalled(const Holder& a, std::uint64_t a_id, const Holder& b, std::uint64_t b_id) {
  if (a.moved != b.moved) return a.moved < b.moved;
  if (a.bytes != b.bytes) return a.bytes > b.bytes;
  return a_id < b_id;
}

}  // namespace

void WaitingAnswers::close_over_budget(std::vector<Closing>& closing) {
  while (total_ > budget_) {
    Holder* stalled = nullptr;
    std::uint64_t stalled_id = 0;
    std::size_t holding = 0;
    for (auto& [id, h] : holders_) {
      if (h.condemned) continue;
      ++holding;
      if (!stalled || more_stalled(h, id, *stalled, stalled_id)) {
        stalled = &h;
        stalled_id = id;
      }
    }
    if (holding < 2) return;
    closing.push_back(Closing{stalled_id, stalled->connection, stalled->bytes});
    total_ -= stalled->bytes;
    stalled->bytes = 0;
    stalled->condemned = true;
  }
}

void WaitingAnswers::forget(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = holders_.find(id);
  if (it == holders_.end()) return;
  total_ -= it->second.bytes;
  holders_.erase(it);
}

std::size_t WaitingAnswers::bytes() const {
  std::lock_guard lock(mutex_);
  return total_;
}

}  // namespace orvane::host::ipc
