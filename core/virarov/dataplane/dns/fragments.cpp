/*
 * Rebuilds IPv4 datagrams from their fragments within fixed limits on count, bytes and time. `add`
 * checks one fragment, files it under source, destination, identification and protocol, and
 * reports whether it was dropped, held or made the datagram whole. A fragment that contradicts
 * those held discards the entire set. `bytes_` and `by_source_` mirror what `parts_` holds, so
 * entries must leave through `forget`, which settles all three.
 */
#include "core/virarov/dataplane/dns/fragments.h"

#include <algorithm>

namespace orvane::virarov::dataplane::dns_fragments {

namespace {

std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// Gives 0 over an intact header with its checksum included, and the checksum to store when that
// field is zero. `add` uses it both ways.
std::uint16_t header_sum(std::span<const std::uint8_t> h) {
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) acc += get16(h, i);
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<std::uint16_t>(~acc);
}

}  // namespace

void Reassembler::forget(std::map<Key, Partial>::iterator it) {
  bytes_ -= it->second.held;
  const auto source = by_source_.find(std::get<0>(it->first));
  source->second.bytes -= it->second.held;
  // A source's entry goes with its last datagram, so the map does not grow with every address
  // seen.
  if (--source->second.datagrams == 0) by_source_.erase(source);
  parts_.erase(it);
}

Outcome Reassembler::add(std::span<const std::uint8_t> p, DnsInstant now, Bytes& whole) {
  // Expiring first frees places before the limits are tested and keeps a late fragment from
  // joining a set that has timed out.
  expire(now);
  if (!is_fragment(p)) return Outcome::Dropped;
  const std::size_t ihl = (p[0] & 0x0F) * 4u;
  const std::size_t total = get16(p, 2);
  // These tests run in order, so `first(ihl)` stays within the packet. Bytes past `total` are
  // ignored.
  if (ihl < 20 || total < ihl || total > p.size() || header_sum(p.first(ihl)) != 0)
    return Outcome::Dropped;
  const bool more = (p[6] & 0x20) != 0;
  if (p[6] & 0x40) return Outcome::Dropped;  // "don't fragment" on a fragment
  // The 13-bit field counts units of 8 bytes: a value of 185 means offset 1480.
  const std::size_t offset = static_cast<std::size_t>(((p[6] & 0x1F) << 8) | p[7]) * 8;
  const auto data = p.subspan(ihl, total - ihl);
  // Every fragment but the last carries a multiple of 8 bytes; none is empty.
  if (data.empty() || (more && data.size() % 8 != 0) || offset + data.size() > 65535 - 20)
    return Outcome::Dropped;
  const Key key{{p[12], p[13], p[14], p[15]}, {p[16], p[17], p[18], p[19]}, get16(p, 4), p[9]};
  auto it = parts_.find(key);
  if (it == parts_.end()) {
    const auto source = by_source_.find(std::get<0>(key));
    if (parts_.size() >= kMaxDatagrams ||
        (source != by_source_.end() && source->second.datagrams >= kMaxDatagramsPerSource))
      return Outcome::Dropped;
    it = parts_.emplace(key, Partial{}).first;
    // Set once by the first fragment to arrive; later ones do not extend it.
    it->second.deadline = now + kTimeout;
    ++by_source_[std::get<0>(key)].datagrams;
  }
  Held& source = by_source_[std::get<0>(key)];
  Partial& d = it->second;
  const std::size_t end = offset + data.size();
  // Overlap with a piece held, or past (or short of) the end already known: the datagram goes.
  const auto next = d.pieces.lower_bound(offset);
  // Held pieces are sorted and disjoint, so checking the two neighbours is enough. With bytes 0 to
  // 1480 held, offset 1472 overlaps; an exact duplicate does too.
  const bool overlaps = (next != d.pieces.end() && next->first < end) ||
                        (next != d.pieces.begin() &&
                         std::prev(next)->first + std::prev(next)->second.size() > offset);
  const bool past_end = d.length && (end > *d.length || (!more && end != *d.length));
  // The last fragment may arrive early or late, so pieces already held are checked against the end
  // it sets.
  const bool short_end = !more && std::any_of(d.pieces.begin(), d.pieces.end(), [&](const auto& e) {
    return e.first + e.second.size() > end;
  });
  if (overlaps || past_end || short_end || d.pieces.size() >= kMaxFragments ||
      bytes_ + p.size() > kMaxBytes || source.bytes + p.size() > kMaxBytesPerSource) {
    // For a set created just now `held` is 0, so only its place is given back.
    forget(it);
    return Outcome::Dropped;
  }
  d.pieces.emplace(offset, Bytes(data.begin(), data.end()));
  // The whole packet is counted, header included, and `forget` later subtracts this same sum.
  d.held += p.size();
  bytes_ += p.size();
  source.bytes += p.size();
  if (offset == 0) d.header.assign(p.begin(), p.begin() + static_cast<long>(ihl));
  if (!more) d.length = end;
  if (!d.length || d.header.empty()) return Outcome::Held;
  std::size_t covered = 0;
  for (const auto& [at, piece] : d.pieces) {
    // Pieces come in offset order, so the first mismatch is a gap: 0 and 1480 with 1480 bytes each
    // must be followed by 2960.
    if (at != covered) return Outcome::Held;
    covered += piece.size();
  }
  if (covered != *d.length) return Outcome::Held;
  // Whole: the first fragment's header without options, as one datagram.
  whole.assign(d.header.begin(), d.header.begin() + 20);
  whole[0] = 0x45;
  // Cannot exceed 65535, because each fragment's end was limited to 65515.
  const std::size_t length = 20 + *d.length;
  whole[2] = static_cast<std::uint8_t>(length >> 8);
  whole[3] = static_cast<std::uint8_t>(length);
  whole[6] = 0;
  whole[7] = 0;
  // The checksum field must be zero while the new sum is taken.
  whole[10] = whole[11] = 0;
  const std::uint16_t sum = header_sum(whole);
  whole[10] = static_cast<std::uint8_t>(sum >> 8);
  whole[11] = static_cast<std::uint8_t>(sum);
  for (const auto& [at, piece] : d.pieces) whole.insert(whole.end(), piece.begin(), piece.end());
  // Must follow the copy above, since `d` lives in the entry being erased.
  forget(it);
  return Outcome::Whole;
}

void Reassembler::expire(DnsInstant now) {
  for (auto it = parts_.begin(); it != parts_.end();) {
    // The iterator moves on before `forget` erases the entry it pointed to.
    auto here = it++;
    if (here->second.deadline <= now) forget(here);
  }
}

std::optional<DnsInstant> Reassembler::next_deadline() const {
  std::optional<DnsInstant> at;
  for (const auto& [key, d] : parts_)
    if (!at || d.deadline < *at) at = d.deadline;
  return at;
}

}  // namespace orvane::virarov::dataplane::dns_fragments
