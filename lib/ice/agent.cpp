/*
 * Runs ICE connectivity checks over UDP without doing network I/O or reading a clock. The caller
 * passes in candidates, received STUN messages and the current time, then drains the queued
 * datagrams and events and asks when to call again. Candidates form pairs ranked by priority;
 * paced checks move pairs to Succeeded or Failed, one pair is nominated and selected, and consent
 * checks then keep it alive. Pairs, transactions and the triggered queue refer to candidates and
 * pairs by index, so entries are marked discarded or failed rather than erased until new local
 * credentials clear the pairs.
 */
#include "lib/ice/agent.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ostream>

#include "lib/stun/builder.h"
#include "lib/stun/crypto.h"

namespace ice {
namespace {

using stun::Class;
namespace attr = stun::attr;
namespace method = stun::method;

// The span does not own the bytes. Callers here pass it straight to an integrity call and do not
// keep it.
std::span<const std::uint8_t> key_of(const secret::String& pwd) {
  auto v = pwd.reveal();
  return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size()};
}

std::uint64_t random_u64() {
  std::uint64_t v;
  std::uint8_t b[8];
  stun::random_bytes(b);
  std::memcpy(&v, b, 8);
  return v;
}

// Takes the local preference from bits 8 to 23 of the candidate priority. For 2130706431
// (0x7EFFFFFF) the shift gives 0x7EFFFF and the mask leaves 65535.
std::uint16_t local_pref_of(const Candidate& c) {
  return static_cast<std::uint16_t>((c.priority >> 8) & 0xFFFF);
}

}  // namespace

std::size_t TransactionIdHash::operator()(const stun::TransactionId& id) const noexcept {
  // Ids are random; their last eight bytes are a good hash as they stand.
  std::uint64_t v;
  // Skips the first four bytes, because new_transaction_id writes the agent's tag there and it is
  // the same in each id of one agent.
  std::memcpy(&v, id.data() + 4, 8);
  return static_cast<std::size_t>(v);
}

// A 64-bit word yields ten characters of six bits, and its last four bits are dropped. Eight
// characters take one word; 24 take three (10 + 10 + 4).
std::string random_ice_chars(std::size_t n, const std::function<std::uint64_t()>& next_word) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(n);
  std::uint64_t bits = 0;
  int left = 0;
  while (out.size() < n) {
    if (left < 6) {
      bits = next_word();
      left = 64;
    }
    // The alphabet has exactly 64 characters, so six random bits pick one without bias.
    out.push_back(kAlphabet[bits & 63]);
    bits >>= 6;
    left -= 6;
  }
  return out;
}

namespace {

// RFC 8839 ice-char.
bool in_ice_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

bool credential_chars(std::string_view text, std::size_t min) {
  return text.size() >= min && text.size() <= kMaxCredentialChars &&
         std::all_of(text.begin(), text.end(), in_ice_alphabet);
}

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as its IPv4 address.
std::optional<std::array<std::uint8_t, 4>> v4_of(const stun::IpAddress& ip) {
  if (ip.is_v4()) return ip.v4_octets();
  const auto& b = ip.v6_octets();
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return std::nullopt;
  if (b[10] != 0xFF || b[11] != 0xFF) return std::nullopt;
  return std::array<std::uint8_t, 4>{b[12], b[13], b[14], b[15]};
}

// True when the first 15 bytes are zero and the final one equals `last`: 0 matches the unspecified
// address ::, and 1 matches loopback ::1.
bool v6_is(const std::array<std::uint8_t, 16>& b, std::uint8_t last) {
  for (int i = 0; i < 15; ++i)
    if (b[i] != 0) return false;
  return b[15] == last;
}

}  // namespace

bool well_formed_remote(std::string_view ufrag, std::string_view pwd) {
  return credential_chars(ufrag, kMinUfragChars) && credential_chars(pwd, kMinPwdChars);
}

bool is_loopback(const stun::IpAddress& ip) {
  if (const auto v4 = v4_of(ip)) return (*v4)[0] == 127;
  return v6_is(ip.v6_octets(), 1);
}

bool is_non_routable(const stun::IpAddress& ip) {
  if (const auto v4 = v4_of(ip)) {
    const auto& o = *v4;
    return o[0] == 0 || o[0] == 127 || (o[0] == 169 && o[1] == 254) ||
           (o[0] >= 224 && o[0] <= 239) ||
           (o[0] == 255 && o[1] == 255 && o[2] == 255 && o[3] == 255);
  }
  const auto& b = ip.v6_octets();
  // The mask keeps the top two bits of the second byte, so link-local fe80::/10 matches from fe80
  // to febf: 0xBF & 0xC0 is 0x80, while 0xC0 & 0xC0 is not.
  return v6_is(b, 0) || v6_is(b, 1) || b[0] == 0xFF || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

Credentials Credentials::random() {
  // At six bits a character this gives 48 random bits in the ufrag and 144 in the password.
  return Credentials{random_ice_chars(8, random_u64),
                     secret::String(random_ice_chars(24, random_u64))};
}

// The parameter is unnamed on purpose of the output: neither field is read, so logging credentials
// cannot reveal them.
std::ostream& operator<<(std::ostream& os, const Credentials&) {
  return os << "Credentials { ufrag: " << secret::kRedacted << ", pwd: " << secret::kRedacted
            << " }";
}

std::string_view to_string(ConnectionState s) {
  switch (s) {
    case ConnectionState::New:
      return "New";
    case ConnectionState::Checking:
      return "Checking";
    case ConnectionState::Connected:
      return "Connected";
    case ConnectionState::Completed:
      return "Completed";
    case ConnectionState::Disconnected:
      return "Disconnected";
  }
  // Reached when the value is not one of the enumerators, for example after a cast from an
  // integer.
  return "New";
}

// The tiebreaker is drawn once and kept across role switches and credential changes; role
// conflicts are settled by comparing it with the peer's.
Agent::Agent(Credentials local, Timing timing)
    : local_(std::move(local)), timing_(timing), tiebreaker_(random_u64()) {
  std::uint8_t b[4];
  stun::random_bytes(b);
  std::memcpy(&tag_, b, 4);
}

void Agent::set_timing(Duration initial_rto, Duration max_rto, unsigned max_retransmits) {
  timing_.initial_rto = initial_rto;
  // The cap is raised to at least initial_rto; otherwise the first doubling in handle_timeout
  // would shorten the interval instead of lengthening it.
  timing_.max_rto = std::max(max_rto, initial_rto);
  timing_.max_retransmits = max_retransmits;
}

void Agent::set_controlling(bool controlling) {
  if (controlling_ == controlling) return;
  controlling_ = controlling;
  // The role decides which side's priority counts as G and which as D, so stored pair priorities
  // and the order built from them go stale when it changes.
  for (auto& p : pairs_) p.priority = pair_priority(p);
  resort_pairs();
}

void Agent::set_remote_credentials(Credentials remote) {
  remote_ = std::move(remote);
}

// Performs an ICE restart on this side. Pairs, remotes, transactions and the selection go together
// because they point at one another by index. Remote credentials are dropped too, so no check
// leaves until set_remote_credentials is called again.
void Agent::set_local_credentials(Credentials local) {
  local_ = std::move(local);
  remote_.reset();
  remotes_.clear();
  pairs_.clear();
  order_.clear();
  triggered_.clear();
  transactions_.clear();
  discovered_.clear();
  selected_.reset();
  first_valid_at_.reset();
  // Peer-reflexive entries were learned from checks of the old session. Erasing shifts the indices
  // of later locals, which is harmless here because the pairs are already gone.
  std::erase_if(locals_, [](const CandidateEntry& e) {
    return e.candidate.kind == CandidateKind::PeerReflexive;
  });
  set_state(ConnectionState::New);
  events_.push_back(events::CredentialsChanged{local_});
}

void Agent::set_state(ConnectionState s) {
  // Setting the current state again queues nothing, so a StateChanged event stands for a real
  // change.
  if (state_ == s) return;
  state_ = s;
  events_.push_back(events::StateChanged{s});
}

std::optional<Candidate> Agent::add_local_candidate(Candidate c) {
  // The limit counts discarded and peer-reflexive entries as well, since they keep their slot in
  // locals_.
  if (!c.is_udp() || c.component != 1 || c.address.ip.is_unspecified() || c.address.port == 0 ||
      locals_.size() >= kMaxLocalCandidates) {
    return std::nullopt;
  }
  for (const auto& e : locals_) {
    // Discarded entries do not count as duplicates, so an address that was withdrawn can be added
    // again and gets a new index.
    if (!e.discarded && e.candidate.address == c.address && e.candidate.base == c.base) {
      return std::nullopt;
    }
  }
  // A priority of zero or an empty foundation means the caller left it unset. The filled-in copy
  // is what gets returned.
  if (c.priority == 0) c.priority = candidate_priority(c.kind, local_preference(c.base.ip));
  if (c.foundation.empty()) c.foundation = compute_foundation(c.kind, c.base.ip, c.transport);
  locals_.push_back({c, false});
  form_pairs();
  return c;
}

bool Agent::add_remote_candidate(Candidate c) {
  if (!c.is_udp() || c.component != 1 || c.address.ip.is_unspecified() || c.address.port == 0) {
    return false;
  }
  // A ufrag that differs from the current remote one marks a candidate of another session. Before
  // remote credentials are known this cannot be tested, and the candidate is accepted.
  if (c.ufrag && remote_ && *c.ufrag != remote_->ufrag) return false;
  // Loopback remotes pass when they are explicitly allowed or when a live host candidate here is
  // itself on loopback; other non-routable addresses are refused.
  if (is_non_routable(c.address.ip) &&
      !(is_loopback(c.address.ip) && (loopback_remotes_ || host_on_loopback()))) {
    return false;
  }
  if (auto i = remote_by_address(c.address)) {
    auto& known = remotes_[*i].candidate;
    if (known.kind != CandidateKind::PeerReflexive) return false;
    // A signalled candidate replaces what a check taught us about the same address.
    c.base = c.address;
    // The entry is overwritten in place, so its index and the state of its pairs survive. What
    // derives from the candidate, the pair foundation and priority, is recomputed before sorting
    // again.
    known = c;
    for (auto& p : pairs_) {
      if (p.remote != *i) continue;
      p.foundation = locals_[p.local].candidate.foundation + ":" + known.foundation;
      p.priority = pair_priority(p);
    }
    resort_pairs();
    return true;
  }
  if (remotes_.size() >= kMaxRemoteCandidates) return false;
  c.base = c.address;
  remotes_.push_back({c, false});
  // Runs over the whole candidate matrix, which is harmless to repeat because add_pair ignores
  // combinations that exist.
  form_pairs();
  return true;
}

bool Agent::discard_local_candidate(const SocketAddress& address) {
  bool found = false;
  for (std::size_t i = 0; i < locals_.size(); ++i) {
    if (locals_[i].discarded || locals_[i].candidate.address != address) continue;
    // The entry keeps its slot, because pairs store indices into locals_ and erasing it would make
    // them point at the wrong candidate.
    locals_[i].discarded = true;
    found = true;
    // Its pairs fail now rather than after their checks time out, and no late answer to one
    // of its checks can make a pair valid again. The selected pair is the caller's to end.
    for (std::size_t k = 0; k < pairs_.size(); ++k) {
      if (pairs_[k].local != i || k == selected_) continue;
      fail_pair(k);
      std::erase_if(transactions_, [k](const auto& t) { return t.second.pair == k; });
    }
  }
  if (!found) return false;
  // A failed pair left in the queue would be checked again, since handle_timeout does not filter
  // queue entries by the Failed state.
  std::erase_if(triggered_, [this](std::size_t i) { return pairs_[i].state == PairState::Failed; });
  update_completion();
  return true;
}

SocketAddress Agent::send_address(std::size_t local) const {
  return locals_[local].candidate.base;
}

// Uses the RFC 8445 formula, so both agents reach the same number. With local 100 and remote 200
// on the controlling side, G is 100 and D is 200, giving (100 << 32) + 400; the controlled peer
// has local 200 and remote 100 and gets the same G and D.
std::uint64_t Agent::pair_priority(const Pair& p) const {
  const std::uint64_t l = locals_[p.local].candidate.priority;
  const std::uint64_t r = remotes_[p.remote].candidate.priority;
  const std::uint64_t g = controlling_ ? l : r;
  const std::uint64_t d = controlling_ ? r : l;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

// Sorts a list of indices and leaves pairs_ itself alone, so transactions and selected_ stay
// valid. Equal priorities keep the order in which the pairs were added.
void Agent::resort_pairs() {
  order_.resize(pairs_.size());
  for (std::size_t i = 0; i < pairs_.size(); ++i) order_[i] = i;
  std::stable_sort(order_.begin(), order_.end(), [this](std::size_t a, std::size_t b) {
    return pairs_[a].priority > pairs_[b].priority;
  });
}

// Compares the base a check is sent from, not the candidate itself. A host candidate and a
// reflexive one with the same base therefore count as one pair per remote.
std::optional<std::size_t> Agent::find_pair(std::size_t local, std::size_t remote) const {
  const auto from = send_address(local);
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].remote == remote && send_address(pairs_[i].local) == from) return i;
  }
  return std::nullopt;
}

void Agent::add_pair(std::size_t local, std::size_t remote) {
  if (pairs_.size() >= kMaxPairs || find_pair(local, remote)) return;
  Pair p{local, remote};
  p.foundation = locals_[local].candidate.foundation + ":" + remotes_[remote].candidate.foundation;
  p.priority = pair_priority(p);
  bool sibling_active = false;
  bool sibling_succeeded = false;
  for (const auto& q : pairs_) {
    if (q.foundation != p.foundation) continue;
    sibling_active |= q.state == PairState::Waiting || q.state == PairState::InProgress;
    sibling_succeeded |= q.state == PairState::Succeeded;
  }
  // Of two pairs with one foundation, the first starts Waiting and the second Frozen until the
  // first succeeds. If the earlier one has already succeeded or failed, the new one starts
  // Waiting.
  p.state = sibling_active && !sibling_succeeded ? PairState::Frozen : PairState::Waiting;
  pairs_.push_back(std::move(p));
  resort_pairs();
}

void Agent::form_pairs() {
  // Host and relayed candidates first, so a reflexive candidate whose base is a host
  // candidate adds nothing (checks leave from the base either way).
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t l = 0; l < locals_.size(); ++l) {
      const auto& lc = locals_[l];
      if (lc.discarded || lc.candidate.kind == CandidateKind::PeerReflexive) continue;
      const bool reflexive = lc.candidate.kind == CandidateKind::ServerReflexive;
      if (reflexive != (pass == 1)) continue;
      for (std::size_t r = 0; r < remotes_.size(); ++r) {
        // The base's family is compared, because that is the address the check leaves from.
        if (remotes_[r].candidate.address.ip.family() != lc.candidate.base.ip.family()) continue;
        add_pair(l, r);
      }
    }
  }
}

bool Agent::host_on_loopback() const {
  return std::any_of(locals_.begin(), locals_.end(), [](const CandidateEntry& e) {
    return !e.discarded && e.candidate.kind == CandidateKind::Host &&
           is_loopback(e.candidate.address.ip);
  });
}

std::optional<std::size_t> Agent::remote_by_address(const SocketAddress& a) const {
  for (std::size_t i = 0; i < remotes_.size(); ++i) {
    if (remotes_[i].candidate.address == a) return i;
  }
  return std::nullopt;
}

bool Agent::reaches(const SocketAddress& destination, std::size_t local) const {
  const auto& c = locals_[local].candidate;
  // For a relayed candidate the answer must arrive at exactly the relay address the check was sent
  // from.
  if (c.kind == CandidateKind::Relayed) return destination == c.address;
  // Every non-relayed candidate shares one socket, which the caller may label with one
  // address; what matters is that the answer did not come back through a relay.
  for (const auto& e : locals_) {
    if (e.candidate.kind == CandidateKind::Relayed && e.candidate.address == destination) {
      return false;
    }
  }
  return destination.ip.family() == c.base.ip.family();
}

std::optional<std::size_t> Agent::local_for_destination(const SocketAddress& dest,
                                                        const SocketAddress& source) const {
  std::optional<std::size_t> fallback;
  for (std::size_t i = 0; i < locals_.size(); ++i) {
    const auto& e = locals_[i];
    if (e.discarded || e.candidate.kind == CandidateKind::PeerReflexive) continue;
    if (e.candidate.kind == CandidateKind::Relayed) {
      if (e.candidate.address == dest) return i;
      continue;
    }
    // An exact base match wins. Otherwise the first live, non-relayed candidate of the source's
    // family serves as the fallback, for callers that label the shared socket with another
    // address.
    if (e.candidate.base.ip.family() != source.ip.family()) continue;
    if (e.candidate.base == dest) return i;
    if (!fallback) fallback = i;
  }
  // A live relayed match has returned by now, so a hit here is a discarded relay. Its traffic must
  // not be credited to a direct candidate through the fallback.
  for (const auto& e : locals_) {
    if (e.candidate.kind == CandidateKind::Relayed && e.candidate.address == dest) {
      return std::nullopt;
    }
  }
  return fallback;
}

bool Agent::owns(const stun::Message& m) const {
  const auto cls = m.cls();
  // Responses are recognised by an outstanding transaction id; other messages by USERNAME, which
  // puts the receiver's ufrag first. With local ufrag "abcd" and remote "wxyz" that is
  // "abcd:wxyz".
  if (cls == Class::Success || cls == Class::Error) {
    return transactions_.count(m.transaction_id()) != 0;
  }
  auto user = m.username();
  if (!user) return false;
  const auto colon = user->find(':');
  if (colon == std::string_view::npos || user->substr(0, colon) != local_.ufrag) return false;
  // The peer's checks can arrive before its credentials do, so until then the local half alone
  // decides.
  return !remote_ || user->substr(colon + 1) == remote_->ufrag;
}

Receive Agent::handle_stun(Instant now, const SocketAddress& source, const SocketAddress& dest,
                           const stun::Message& m) {
  if (state_ == ConnectionState::Disconnected || !owns(m)) return Receive::NotMine;
  switch (m.cls()) {
    case Class::Request:
      handle_request(now, source, dest, m);
      break;
    case Class::Success:
    case Class::Error:
      handle_response(now, source, dest, m);
      break;
    case Class::Indication:
      break;
  }
  return Receive::Accepted;
}

// The reply leaves from the address the request came in on and goes back to its source. `sign` is
// false where the request's integrity was missing or did not verify, or the method is not Binding.
void Agent::reply_error(const SocketAddress& source, const SocketAddress& dest,
                        const stun::Message& m, std::uint16_t code, std::string_view reason,
                        bool sign) {
  stun::MessageBuilder b(m.method(), Class::Error, m.transaction_id());
  b.add_error_code(code, reason);
  if (code == 420) {
    auto unknown = m.unknown_comprehension_required();
    b.add_unknown_attributes(unknown);
  }
  if (sign) b.add_message_integrity(key_of(local_.pwd));
  b.add_fingerprint();
  transmits_.push_back({dest, source, b.take()});
}

void Agent::handle_request(Instant now, const SocketAddress& source, const SocketAddress& dest,
                           const stun::Message& m) {
  if (m.method() != method::kBinding)
    return reply_error(source, dest, m, 400, "Bad Request", false);
  if (!m.has_integrity()) return reply_error(source, dest, m, 400, "Bad Request", false);
  // Integrity is verified before the role attributes are read, so a request without the right
  // password cannot switch the role or add a candidate.
  if (!m.verify_integrity(key_of(local_.pwd))) {
    return reply_error(source, dest, m, 401, "Unauthorized", false);
  }
  if (!m.unknown_comprehension_required().empty()) {
    return reply_error(source, dest, m, 420, "Unknown Attribute", true);
  }
  const auto priority = m.priority();
  const auto their_controlling = m.ice_controlling();
  const auto their_controlled = m.ice_controlled();
  // Equal has_value() results mean that both role attributes are present or both are missing;
  // exactly one is required.
  if (!priority || their_controlling.has_value() == their_controlled.has_value()) {
    return reply_error(source, dest, m, 400, "Bad Request", true);
  }
  // When both sides claim one role, the larger tiebreaker ends up controlling. If ours is 9 and
  // theirs 5, a controlling agent answers 487 and the peer must switch; with 5 against 9 this
  // agent gives way and goes on to answer with success.
  if (controlling_ && their_controlling) {
    if (tiebreaker_ >= *their_controlling) {
      return reply_error(source, dest, m, 487, "Role Conflict", true);
    }
    set_controlling(false);
  } else if (!controlling_ && their_controlled) {
    if (tiebreaker_ < *their_controlled) {
      return reply_error(source, dest, m, 487, "Role Conflict", true);
    }
    set_controlling(true);
  }

  stun::MessageBuilder ok(method::kBinding, Class::Success, m.transaction_id());
  ok.add_xor_address(attr::kXorMappedAddress, source)
      .add_message_integrity(key_of(local_.pwd))
      .add_fingerprint();
  // The answer is queued before any pairing, so the peer's check succeeds even if the tables below
  // are full.
  transmits_.push_back({dest, source, ok.take()});

  // Each source is announced once per session, and the list is capped so that changing source
  // addresses cannot grow it without limit.
  if (std::find(discovered_.begin(), discovered_.end(), source) == discovered_.end() &&
      discovered_.size() < kMaxRemoteCandidates) {
    discovered_.push_back(source);
    events_.push_back(events::DiscoveredRecv{source, dest});
  }
  auto local = local_for_destination(dest, source);
  if (!local) return;
  auto remote = remote_by_address(source);
  if (!remote) {
    if (remotes_.size() >= kMaxRemoteCandidates) return;
    Candidate c;
    c.kind = CandidateKind::PeerReflexive;
    c.address = source;
    c.base = source;
    // The PRIORITY attribute carries the priority the peer wants its address to have if it is
    // learned from a check.
    c.priority = *priority;
    c.foundation = "prflx" + std::to_string(++prflx_counter_);
    remotes_.push_back({c, false});
    remote = remotes_.size() - 1;
  }
  if (!find_pair(*local, *remote)) add_pair(*local, *remote);
  // Looked up again because add_pair refuses silently at kMaxPairs. The reference below is taken
  // after this point, as adding a pair may move the vector's storage.
  auto index = find_pair(*local, *remote);
  if (!index) return;
  Pair& p = pairs_[*index];
  if (m.use_candidate() && !controlling_) {
    if (p.state == PairState::Succeeded) {
      p.nominated = true;
      select(now, *index);
    } else {
      // The nomination is remembered until this side's own check succeeds; on_success then selects
      // the pair.
      p.nominate_on_success = true;
    }
  }
  if (p.state == PairState::InProgress) {
    // The path just proved itself from the other side: check it again now rather than wait
    // for the retransmissions of a request that was perhaps lost (RFC 8445 7.3.1.4).
    for (auto& [id, txn] : transactions_) {
      // A cancelled transaction is not resent and expires without failing the pair, but a late
      // answer to it still counts. Nominating checks are left running.
      if (txn.pair == *index && !txn.consent && !txn.use_candidate) txn.cancelled = true;
    }
    if (!std::any_of(transactions_.begin(), transactions_.end(), [&](const auto& t) {
          return t.second.pair == *index && !t.second.consent && !t.second.cancelled;
        })) {
      p.state = PairState::Waiting;
      trigger(*index);
    }
  } else if (p.state != PairState::Succeeded) {
    // Even a Failed pair is revived here. Without remote credentials the entry waits in the queue,
    // as handle_timeout sends no checks before they are set.
    p.state = PairState::Waiting;
    trigger(*index);
  }
  update_completion();
}

void Agent::handle_response(Instant now, const SocketAddress& source, const SocketAddress& dest,
                            const stun::Message& m) {
  auto it = transactions_.find(m.transaction_id());
  if (it == transactions_.end() || !remote_) return;
  const bool signed_ok = m.has_integrity() && m.verify_integrity(key_of(remote_->pwd));
  if (m.has_integrity() && !signed_ok) return;  // forged or corrupted; keep waiting
  const auto code = m.error_code();
  // An unsigned 487 leaves the transaction waiting, so it cannot flip the role. Other unsigned
  // errors do fail the pair; reply_error itself sends 400 and 401 unsigned.
  if (m.cls() == Class::Error && !signed_ok && code && code->code == 487) return;
  if (m.cls() == Class::Success && !signed_ok) return;
  Transaction txn = std::move(it->second);
  transactions_.erase(it);
  const std::size_t index = txn.pair;
  if (m.cls() == Class::Error) {
    // An error to a consent check does not fail the pair; last_consent_ is just not renewed, and
    // consent_timeout decides.
    if (txn.consent) return;
    if (code && code->code == 487) {
      // The role is switched only if it is still the one the request was sent with. Otherwise two
      // 487 answers to checks sent in the same role would switch it there and back.
      if (txn.controlling == controlling_) set_controlling(!controlling_);
      pairs_[index].state = PairState::Waiting;
      trigger(index);
      return;
    }
    fail_pair(index);
    update_completion();
    return;
  }
  const Pair& p = pairs_[index];
  auto mapped = m.xor_mapped_address();
  // The answer must come from the address the check went to and arrive where it was sent from; an
  // asymmetric path does not make a pair valid.
  if (source != remotes_[p.remote].candidate.address || !reaches(dest, p.local) || !mapped) {
    if (!txn.consent) fail_pair(index);
    update_completion();
    return;
  }
  const bool retransmitted = txn.retransmits > 0;
  on_success(now, std::move(txn), *mapped, retransmitted);
  update_completion();
}

void Agent::on_success(Instant now, Transaction txn, const SocketAddress& mapped,
                       bool retransmitted) {
  Pair& p = pairs_[txn.pair];
  // After a retransmission it is unknown which copy was answered, so the time since sent_at would
  // be misleading.
  if (!retransmitted) p.rtt = now - txn.sent_at;
  if (selected_ == txn.pair) last_consent_ = now;
  if (txn.consent) return;
  p.state = PairState::Succeeded;
  const bool known = std::any_of(locals_.begin(), locals_.end(), [&](const CandidateEntry& e) {
    return e.candidate.address == mapped;
  });
  // A mapped address not seen before is a new local candidate. It keeps the pair's sending base,
  // and form_pairs skips it because checks from that base already exist.
  if (!known && locals_.size() < kMaxLocalCandidates) {
    Candidate c;
    c.kind = CandidateKind::PeerReflexive;
    c.address = mapped;
    c.base = send_address(p.local);
    c.priority = candidate_priority(c.kind, local_pref_of(locals_[p.local].candidate));
    c.foundation = compute_foundation(c.kind, c.base.ip, c.transport);
    locals_.push_back({c, false});
  }
  if (!first_valid_at_) first_valid_at_ = now;
  unfreeze_foundation(p.foundation);
  if (controlling_ && txn.use_candidate) {
    p.nominating = false;
    p.nominated = true;
    select(now, txn.pair);
  } else if (!controlling_ && p.nominate_on_success) {
    p.nominated = true;
    select(now, txn.pair);
  }
}

void Agent::unfreeze_foundation(const std::string& foundation) {
  for (auto& q : pairs_) {
    if (q.state == PairState::Frozen && q.foundation == foundation) q.state = PairState::Waiting;
  }
}

void Agent::select(Instant now, std::size_t index) {
  if (selected_ == index) return;
  // On the controlled side a later nomination replaces the selection only if its pair has a
  // strictly higher priority.
  if (!controlling_ && selected_ && pairs_[*selected_].priority >= pairs_[index].priority) return;
  selected_ = index;
  last_consent_ = now;
  next_consent_at_ = now + next_consent_delay();
  // selected_ must be set first, since pruning uses it to spare the chosen pair.
  prune_after_nomination();
  const Pair& p = pairs_[index];
  events_.push_back(
      events::NominatedSend{send_address(p.local), remotes_[p.remote].candidate.address});
  if (state_ == ConnectionState::New || state_ == ConnectionState::Checking) {
    set_state(ConnectionState::Connected);
  }
}

// RFC 8445 8.1.2: once a pair is nominated, pairs still Waiting or Frozen are no longer
// checked. A request from the peer on one of them still brings it back as a triggered check.
void Agent::prune_after_nomination() {
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    auto& p = pairs_[i];
    if (i != selected_ && !p.nominating &&
        (p.state == PairState::Waiting || p.state == PairState::Frozen)) {
      fail_pair(i);
    }
  }
  std::erase_if(triggered_, [this](std::size_t i) { return pairs_[i].state == PairState::Failed; });
}

Duration Agent::next_consent_delay() const {
  std::uint8_t b[4];
  stun::random_bytes(b);
  std::uint32_t r;
  std::memcpy(&r, b, 4);
  // Spreads consent checks over 0.8 up to just under 1.2 of the interval by dividing by 2^32. A 5
  // s interval gives delays from 4 s to nearly 6 s; r = 2^31 gives exactly 5 s.
  const double factor = 0.8 + 0.4 * (static_cast<double>(r) / 4294967296.0);
  return std::chrono::duration_cast<Duration>(timing_.consent_interval * factor);
}

void Agent::fail_pair(std::size_t index) {
  // Clearing `nominating` lets maybe_nominate choose another pair when a nominating check fails.
  pairs_[index].state = PairState::Failed;
  pairs_[index].nominating = false;
}

void Agent::trigger(std::size_t index) {
  if (std::find(triggered_.begin(), triggered_.end(), index) == triggered_.end()) {
    triggered_.push_back(index);
  }
}

bool Agent::nominating() const {
  return std::any_of(pairs_.begin(), pairs_.end(), [](const Pair& p) { return p.nominating; });
}

bool Agent::checks_pending() const {
  if (!triggered_.empty()) return true;
  return std::any_of(pairs_.begin(), pairs_.end(), [](const Pair& p) {
    return p.state == PairState::Waiting || p.state == PairState::Frozen ||
           p.state == PairState::InProgress;
  });
}

void Agent::update_completion() {
  // Completed needs a selected pair, which Connected implies, and no check left to run. Without a
  // selection, Checking ends in Disconnected once all pairs have failed; only new local
  // credentials lead out of that state.
  if (state_ == ConnectionState::Connected && !checks_pending()) {
    set_state(ConnectionState::Completed);
    return;
  }
  if (state_ == ConnectionState::Checking && !selected_ && !checks_pending() &&
      std::all_of(pairs_.begin(), pairs_.end(),
                  [](const Pair& p) { return p.state == PairState::Failed; })) {
    set_state(ConnectionState::Disconnected);
  }
}

stun::TransactionId Agent::new_transaction_id() const {
  auto id = stun::random_transaction_id();
  std::memcpy(id.data(), &tag_, 4);
  return id;
}

// Needs remote_ to be set: its ufrag comes first in USERNAME and its password signs the request.
// The PRIORITY sent is what the peer would assign to this address as a peer-reflexive candidate.
void Agent::send_check(Instant now, std::size_t index, bool use_candidate, bool consent) {
  Pair& p = pairs_[index];
  const auto& local = locals_[p.local].candidate;
  const auto& remote = remotes_[p.remote].candidate;
  const auto id = new_transaction_id();
  stun::MessageBuilder b(method::kBinding, Class::Request, id);
  b.add_text(attr::kUsername, remote_->ufrag + ":" + local_.ufrag)
      .add_u32(attr::kPriority, candidate_priority(CandidateKind::PeerReflexive,
                                                   local_pref_of(local), local.component));
  b.add_u64(controlling_ ? attr::kIceControlling : attr::kIceControlled, tiebreaker_);
  if (use_candidate) b.add_flag(attr::kUseCandidate);
  b.add_message_integrity(key_of(remote_->pwd)).add_fingerprint();
  Transaction txn{index, send_address(p.local), remote.address, b.take(), now,
                  now,   timing_.initial_rto};
  txn.use_candidate = use_candidate;
  txn.consent = consent;
  txn.controlling = controlling_;
  if (consent) {
    // Consent requests are not retransmitted; the next one follows at the next interval.
    txn.retransmits = timing_.max_retransmits;
    // Already at the retransmit limit, the transaction lapses quietly after one interval; an
    // answer before then still renews consent.
    txn.rto = timing_.consent_interval;
  } else {
    // A Succeeded pair being nominated goes back to InProgress too, so a nomination that times out
    // fails it.
    p.state = PairState::InProgress;
    if (state_ == ConnectionState::New) set_state(ConnectionState::Checking);
  }
  txn.next_at = now + txn.rto;
  transmits_.push_back({txn.from, txn.to, txn.bytes});
  transactions_.emplace(id, std::move(txn));
}

std::optional<std::size_t> Agent::next_ordinary_check() {
  for (auto i : order_) {
    if (pairs_[i].state == PairState::Waiting) return i;
  }
  // With nothing Waiting, the highest-ranked Frozen pair is thawed so that pacing slots are not
  // left idle.
  for (auto i : order_) {
    if (pairs_[i].state == PairState::Frozen) {
      pairs_[i].state = PairState::Waiting;
      return i;
    }
  }
  return std::nullopt;
}

void Agent::maybe_nominate(Instant horizon) {
  if (!controlling_ || selected_ || !first_valid_at_ || nominating()) return;
  std::optional<std::size_t> best;
  bool better_pending = false;
  for (auto i : order_) {
    const auto& p = pairs_[i];
    if (p.state == PairState::Succeeded) {
      best = i;
      break;
    }
    if (p.state != PairState::Failed) better_pending = true;
  }
  // The best valid pair is nominated at once if every pair ranked above it has failed. Otherwise
  // it waits: with a first success at 10 s and a nomination_wait of 2 s, it is nominated at 12 s,
  // less the slack.
  if (!best || (better_pending && horizon < *first_valid_at_ + timing_.nomination_wait)) return;
  pairs_[*best].nominating = true;
  triggered_.push_front(*best);
}

void Agent::handle_timeout(Instant now) {
  if (state_ == ConnectionState::Disconnected) return;
  const Instant horizon = now + timing_.slack;
  std::vector<stun::TransactionId> expired;
  for (auto& [id, txn] : transactions_) {
    if (txn.next_at > horizon) continue;
    if (!txn.cancelled && txn.retransmits < timing_.max_retransmits) {
      ++txn.retransmits;
      txn.rto = std::min(txn.rto * 2, timing_.max_rto);
      // With initial_rto 100 ms and max_rto 400 ms, sends fall at 0, 100, 300, 700 and 1100 ms
      // while retransmits remain. After a late call the next time is clamped to now.
      txn.next_at = std::max(txn.next_at + txn.rto, now);
      transmits_.push_back({txn.from, txn.to, txn.bytes});
    } else {
      expired.push_back(id);
    }
  }
  // Expired ids are collected first, because erasing inside the loop above would invalidate its
  // iterator.
  for (const auto& id : expired) {
    auto it = transactions_.find(id);
    const bool quiet = it->second.consent || it->second.cancelled;
    const auto pair = it->second.pair;
    transactions_.erase(it);
    if (!quiet) fail_pair(pair);
  }

  // Runs after expiry, which may have failed a nominating pair, and before the pick, so the
  // nominating check can take this slot.
  maybe_nominate(horizon);
  // At most one check goes out per pacing slot. With a slot due at 100 ms, slack 5 and pacing 50,
  // a call at 96 is served and the next slot is 150, not 146.
  if (remote_ && horizon >= next_check_at_) {
    std::optional<std::size_t> pick;
    bool nominate = false;
    while (!triggered_.empty() && !pick) {
      const auto i = triggered_.front();
      triggered_.pop_front();
      const auto& p = pairs_[i];
      const bool busy = std::any_of(transactions_.begin(), transactions_.end(), [&](const auto& t) {
        return t.second.pair == i && !t.second.consent && !t.second.cancelled;
      });
      if (busy) continue;
      // A pair that has succeeded needs no further check unless this one carries the nomination.
      if (p.state == PairState::Succeeded && !(controlling_ && p.nominating)) continue;
      pick = i;
      nominate = controlling_ && p.nominating;
    }
    if (!pick) pick = next_ordinary_check();
    if (pick) {
      send_check(now, *pick, nominate, false);
      // From the slot it was due in when served early, so the slack never shortens Ta twice.
      next_check_at_ = std::max(now, next_check_at_) + timing_.pacing;
    }
  }

  if (selected_) {
    // Counted from the selection or the last valid answer on the selected pair. Clearing the
    // transactions means later answers are no longer recognised.
    if (now - last_consent_ >= timing_.consent_timeout) {
      set_state(ConnectionState::Disconnected);
      transactions_.clear();
      return;
    }
    if (horizon >= next_consent_at_) {
      send_check(now, *selected_, false, true);
      next_consent_at_ = now + next_consent_delay();
    }
  }
  update_completion();
}

// Gives the earliest moment handle_timeout has work, or nothing when idle or Disconnected. Call it
// again after other calls, since they can add or move deadlines.
std::optional<Instant> Agent::poll_timeout() const {
  if (state_ == ConnectionState::Disconnected) return std::nullopt;
  std::optional<Instant> t;
  auto take = [&t](Instant v) {
    if (!t || v < *t) t = v;
  };
  for (const auto& [id, txn] : transactions_) take(txn.next_at);
  if (remote_ &&
      (!triggered_.empty() || std::any_of(pairs_.begin(), pairs_.end(), [](const Pair& p) {
        return p.state == PairState::Waiting || p.state == PairState::Frozen;
      }))) {
    take(next_check_at_);
  }
  // Without this deadline a valid pair waiting for a better one could go unnominated when no other
  // timer is running.
  if (controlling_ && !selected_ && first_valid_at_ && !nominating() &&
      std::any_of(pairs_.begin(), pairs_.end(),
                  [](const Pair& p) { return p.state == PairState::Succeeded; })) {
    take(*first_valid_at_ + timing_.nomination_wait);
  }
  if (selected_) {
    take(next_consent_at_);
    take(last_consent_ + timing_.consent_timeout);
  }
  return t;
}

// Hands out one datagram per call in queue order; call until empty.
std::optional<Transmit> Agent::poll_transmit() {
  if (transmits_.empty()) return std::nullopt;
  Transmit t = std::move(transmits_.front());
  transmits_.pop_front();
  return t;
}

std::optional<Event> Agent::poll_event() {
  if (events_.empty()) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

// Empty until a pair is selected. The value comes from checks answered without a retransmission.
std::optional<Duration> Agent::nominated_rtt() const {
  if (!selected_) return std::nullopt;
  return pairs_[*selected_].rtt;
}

}  // namespace ice
