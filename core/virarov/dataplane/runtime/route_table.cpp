/*
 * Finds the peer whose prefix matches an address most closely, and remembers which single IPv4
 * addresses carried traffic. Networks are grouped into one hash table per prefix length, longest
 * first, so the first hit in find is the answer. A rebuild is clear followed by add for each
 * prefix; clear saves the use marks and add gives them back. The table has no lock of its own, so
 * callers guard it, const lookups included, because these can set marks.
 */
#include "core/virarov/dataplane/runtime/route_table.h"

#include <algorithm>
#include <cstring>

namespace orvane::virarov::dataplane::runtime {

void RouteTable::clear() {
  // Only the marks present at this clear are carried; those left from an earlier one are dropped.
  carried_marks_.clear();
  for (const auto& level : levels_[0]) {
    if (level.length != 32) continue;
    for (const auto& [key, entry] : level.networks) {
      if (entry.used) carried_marks_.insert(key);
    }
  }
  for (auto& family : levels_) family.clear();
}

// The family is not visible here, and an IPv6 /32 network has the same length as a single IPv4
// address, so callers must check for IPv4 first. The test of `used` avoids rewriting a mark that
// is already set.
void RouteTable::mark(const Entry& entry, std::uint8_t length) {
  // Only single addresses routed to a peer are tracked: the tunnel's routes learnt from answers.
  if (length == 32 && !entry.own && !entry.used) entry.used = true;
}

void RouteTable::take_used(std::vector<net::IpAddress>& out) {
  // The carried set outlives the adds that read it. Left in place, it would mark a route added
  // later for use already reported here.
  carried_marks_.clear();
  for (const auto& level : levels_[0]) {
    if (level.length != 32) continue;
    for (const auto& [key, entry] : level.networks) {
      if (!entry.used) continue;
      entry.used = false;
      out.push_back(net::IpAddress::v4({key.bytes[0], key.bytes[1], key.bytes[2], key.bytes[3]}));
    }
  }
}

RouteTable::Key RouteTable::masked(const net::IpAddress& address, std::uint8_t length) {
  // Whole bytes kept, one partial byte masked, the rest left zero: no loop over single bits.
  Key key;
  const std::size_t whole = std::min<std::size_t>(length / 8, address.size());
  std::memcpy(key.bytes.data(), address.data(), whole);
  if (const unsigned rest = length % 8; rest != 0 && whole < address.size())
    key.bytes[whole] = std::uint8_t(address.data()[whole] & (0xFF << (8 - rest)));
  return key;
}

std::size_t RouteTable::KeyHash::operator()(const Key& k) const noexcept {
  std::uint64_t a = 0, b = 0;
  std::memcpy(&a, k.bytes.data(), 8);
  std::memcpy(&b, k.bytes.data() + 8, 8);
  return std::size_t((a * 0x9E3779B97F4A7C15ULL) ^ (b + 0x632BE59BD9B4E019ULL + (a >> 7)));
}

void RouteTable::add(const wg_data::ParsedPrefix& prefix, const RoutePeer& peer, bool own) {
  const bool v4 = prefix.address.is_v4();
  if (prefix.length > (v4 ? 32 : 128)) return;
  auto& family = levels_[v4 ? 0 : 1];
  auto it = std::find_if(family.begin(), family.end(),
                         [&](const Level& l) { return l.length == prefix.length; });
  if (it == family.end()) {
    // With levels 32, 24 and 8 present, length 16 goes in before 8, which keeps the longest-first
    // order find depends on.
    it = family.insert(
        std::upper_bound(family.begin(), family.end(), prefix.length,
                         [](std::uint8_t len, const Level& l) { return len > l.length; }),
        Level{prefix.length, {}});
  }
  auto [slot, inserted] =
      it->networks.try_emplace(masked(prefix.address, prefix.length), Entry{peer, own});
  auto& held = slot->second;
  // The winner does not depend on the order of adds: an own address replaces a route, and between
  // equals the smaller id stays. `peer` must not be null.
  if (!inserted && (own != held.own ? own : *peer < *held.peer)) {
    held.peer = peer;
    held.own = own;
  }
  if (inserted && v4 && prefix.length == 32 && !carried_marks_.empty()) {
    const auto& key = slot->first;
    // Matched by address alone, so a mark survives the route moving to another peer.
    held.used = carried_marks_.contains(key);
  }
}

const RouteTable::Entry* RouteTable::find(const net::IpAddress& address,
                                          std::uint8_t* length) const {
  for (const auto& level : levels_[address.is_v4() ? 0 : 1]) {
    const auto it = level.networks.find(masked(address, level.length));
    if (it == level.networks.end()) continue;
    if (length) *length = level.length;
    return &it->second;
  }
  return nullptr;
}

RoutePeer RouteTable::lookup(const net::IpAddress& destination, bool mark_use) const {
  std::uint8_t length = 0;
  const auto* found = find(destination, &length);
  if (!found) return nullptr;
  if (mark_use && destination.is_v4()) mark(*found, length);
  return found->peer;
}

bool RouteTable::picks(const net::IpAddress& address, std::string_view peer, bool mark_use) const {
  std::uint8_t length = 0;
  const auto* found = find(address, &length);
  // Compares the id in place, without copying the shared pointer.
  if (!found || *found->peer != peer) return false;
  if (mark_use && address.is_v4()) mark(*found, length);
  return true;
}

}  // namespace orvane::virarov::dataplane::runtime
