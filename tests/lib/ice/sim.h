// A tiny in-memory network for agents: delivers transmits by destination address, lets a test
// drop or rewrite datagrams, and advances a manual instant to each agent's next wake-up.
#pragma once

#include <functional>
#include <map>
#include <vector>

#include "lib/ice/agent.h"

namespace ice::test {

struct Node {
  Agent* agent;
  std::vector<SocketAddress> addresses;
  std::vector<Event> events;
  std::vector<Transmit> sent;
};

class Sim {
 public:
  Instant now = Instant{} + std::chrono::hours(1);
  // Return false to drop a datagram.
  std::function<bool(const Transmit&)> filter = [](const Transmit&) { return true; };

  // add() returns a reference into the vector, and growth would move the nodes. Room for 16 keeps
  // those references valid for up to 16 nodes.
  Sim() { nodes_.reserve(16); }

  Node& add(Agent& agent, std::vector<SocketAddress> addresses) {
    nodes_.push_back(Node{&agent, std::move(addresses), {}, {}});
    return nodes_.back();
  }
  Node& node(std::size_t i) { return nodes_[i]; }

  // Handling a datagram can make a node already visited in this pass send or report something, so
  // passes repeat until one moves no datagram.
  void pump() {
    bool moved = true;
    while (moved) {
      moved = false;
      for (auto& n : nodes_) {
        while (auto e = n.agent->poll_event()) n.events.push_back(std::move(*e));
        while (auto t = n.agent->poll_transmit()) {
          moved = true;
          // Recorded before the filter runs, so sent also holds the datagrams a test drops.
          n.sent.push_back(*t);
          if (!filter(*t)) continue;
          deliver(*t);
        }
      }
    }
  }

  // Jumps from one wake-up to the next instead of ticking. With wake-ups due at 40 ms and 120 ms,
  // run_for(100ms) handles the first, leaves the second pending and ends at 100 ms.
  void run_for(Duration d) {
    const Instant end = now + d;
    for (;;) {
      pump();
      std::optional<Instant> next;
      for (auto& n : nodes_) {
        auto t = n.agent->poll_timeout();
        if (t && (!next || *t < *next)) next = t;
      }
      if (!next || *next > end) break;
      // An overdue wake-up may lie before now; max keeps the clock from going back.
      now = std::max(now, *next);
      for (auto& n : nodes_) {
        auto t = n.agent->poll_timeout();
        if (t && *t <= now) n.agent->handle_timeout(now);
      }
    }
    now = end;
    pump();
  }

 private:
  // The first node owning the destination takes the datagram. One with no owner, or that does not
  // parse, is silently lost.
  void deliver(const Transmit& t) {
    for (auto& n : nodes_) {
      for (const auto& a : n.addresses) {
        if (a != t.destination) continue;
        auto m = stun::Message::parse(t.bytes);
        if (m) n.agent->handle_stun(now, t.source, t.destination, *m);
        return;
      }
    }
  }
  std::vector<Node> nodes_;
};

template <typename E>
std::vector<E> events_of(const Node& n) {
  std::vector<E> out;
  for (const auto& e : n.events) {
    if (auto* p = std::get_if<E>(&e)) out.push_back(*p);
  }
  return out;
}

inline std::vector<ConnectionState> states_of(const Node& n) {
  std::vector<ConnectionState> out;
  for (const auto& e : events_of<events::StateChanged>(n)) out.push_back(e.state);
  return out;
}

inline SocketAddress sa(std::string_view s) {
  return *SocketAddress::parse(s);
}

}  // namespace ice::test
