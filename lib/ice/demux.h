// Routes one parsed STUN message to the agent it belongs to, among many agents that share a
// socket: requests by the ufrag in USERNAME, responses by the transaction id prefix each agent
// stamps on its requests. The message is parsed once, whatever the number of agents.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/ice/agent.h"

namespace ice {

class Demux {
 public:
  // The agent must outlive its entry; re-insert after changing its local credentials.
  void insert(Agent* agent);
  void erase(Agent* agent);
  std::size_t size() const { return agents_.size(); }

  // The agent that owns the message, or null.
  Agent* route(const stun::Message& message) const;

 private:
  struct Entry {
    Agent* agent;
    std::string ufrag;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  std::vector<Entry> agents_;
  std::unordered_multimap<std::string, Agent*, TextHash, std::equal_to<>> by_ufrag_;
  std::unordered_multimap<std::uint32_t, Agent*> by_tag_;
};

}  // namespace ice
