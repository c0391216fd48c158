#include "host/ipc/waiting_answers.h"

#include <tuple>

namespace orvane::host::ipc {

std::vector<WaitingAnswers::Closing> WaitingAnswers::hold(std::uint64_t id, const Holding& holding,
                                                          async::SteadyTime now,
                                                          const std::weak_ptr<Connection>& self) {
  std::lock_guard lock(mutex_);
  auto it = holders_.find(id);
  if (it != holders_.end() && it->second.condemned) {
    if (holding.bytes == 0) return {};
    return {Closing{id, self, holding.bytes}};
  }
  const std::size_t was = it == holders_.end() ? 0 : it->second.holding.bytes;
  if (holding.bytes == 0) {
    if (it != holders_.end()) holders_.erase(it);
    total_ -= was;
    return {};
  }
  if (it == holders_.end()) it = holders_.emplace(id, Holder{holding, self, false}).first;
  it->second.holding = holding;
  total_ = total_ - was + holding.bytes;
  std::vector<Closing> closing;
  if (holding.bytes > was) close_over_budget(holding.setup_user, now, closing);
  return closing;
}

namespace {

// Other users' connections before root's and the setup users', then the one whose owed answers
// have waited the longest, then the one holding the most, then the older connection.
auto rank(const WaitingAnswers::Holding& h, std::uint64_t id) {
  return std::make_tuple(h.setup_user, h.owed_since, ~h.bytes, id);
}

}  // namespace

void WaitingAnswers::close_over_budget(bool for_setup_user, async::SteadyTime now,
                                       std::vector<Closing>& closing) {
  while (total_ > budget_) {
    Holder* first = nullptr;
    std::uint64_t first_id = 0;
    std::size_t live = 0;
    for (auto& [id, h] : holders_) {
      if (h.condemned) continue;
      ++live;
      if (h.holding.setup_user && !for_setup_user) continue;
      if (!first || rank(h.holding, id) < rank(first->holding, first_id)) {
        first = &h;
        first_id = id;
      }
    }
    if (!first) return;
    // Alone, root's or a setup user's is left to its own bounds while it takes whole answers. A
    // member's never: one taking a whole answer now and then would keep every answer in flight
    // waiting for as long as it went on, so its answers stay within the budget.
    if (live == 1 && first->holding.setup_user && now - first->holding.owed_since < unread_limit_) {
      return;
    }
    closing.push_back(Closing{first_id, first->connection, first->holding.bytes});
    total_ -= first->holding.bytes;
    first->holding.bytes = 0;
    first->condemned = true;
  }
}

void WaitingAnswers::forget(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = holders_.find(id);
  if (it == holders_.end()) return;
  total_ -= it->second.holding.bytes;
  holders_.erase(it);
}

std::size_t WaitingAnswers::bytes() const {
  std::lock_guard lock(mutex_);
  return total_;
}

}  // namespace orvane::host::ipc
