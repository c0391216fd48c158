/*
 * Indexes agents by ufrag and by transaction tag, so a message is offered only to agents whose key
 * matches. Keys may be shared, so Agent::owns decides among the matches. Each agent has one entry
 * in agents_ and one pair in both maps, which insert and erase keep in step.
 */
#include "lib/ice/demux.h"

#include <algorithm>
#include <cstring>

namespace ice {
namespace {

template <typename Map, typename Key>
void erase_value(Map& map, const Key& key, Agent* agent) {
  auto [first, last] = map.equal_range(key);
  for (auto it = first; it != last; ++it) {
    if (it->second == agent) {
      map.erase(it);
      return;
    }
  }
}

}  // namespace

void Demux::insert(Agent* agent) {
  erase(agent);
  const auto& ufrag = agent->local_credentials().ufrag;
  agents_.push_back({agent, ufrag});
  by_ufrag_.emplace(ufrag, agent);
  by_tag_.emplace(agent->transaction_tag(), agent);
}

// Needs a live agent with the tag it was inserted under. The ufrag comes from the entry, so the
// agent's own may have changed since.
void Demux::erase(Agent* agent) {
  auto it = std::find_if(agents_.begin(), agents_.end(),
                         [agent](const Entry& e) { return e.agent == agent; });
  if (it == agents_.end()) return;
  erase_value(by_ufrag_, it->ufrag, agent);
  erase_value(by_tag_, agent->transaction_tag(), agent);
  agents_.erase(it);
}

Agent* Demux::route(const stun::Message& m) const {
  const auto cls = m.cls();
  if (cls == stun::Class::Success || cls == stun::Class::Error) {
    std::uint32_t tag;
    std::memcpy(&tag, m.transaction_id().data(), 4);
    auto [first, last] = by_tag_.equal_range(tag);
    for (auto it = first; it != last; ++it) {
      if (it->second->owns(m)) return it->second;
    }
    return nullptr;
  }
  auto user = m.username();
  if (!user) return nullptr;
  // "abcd:efgh" gives "abcd"; a name without a colon is taken whole.
  const auto ufrag = user->substr(0, user->find(':'));
  auto [first, last] = by_ufrag_.equal_range(ufrag);
  for (auto it = first; it != last; ++it) {
    if (it->second->owns(m)) return it->second;
  }
  return nullptr;
}

}  // namespace ice
