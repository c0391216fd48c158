/*
 * Drives one TURN allocation as a state machine fed with the caller's clock and messages. Each
 * request becomes a Transaction that poll resends or times out and whose answer handle_input
 * matches by id; the outcome updates the phase and the permission and channel tables, and may
 * queue an event. Those tables decide how send_to encodes data and which peer data is let in.
 * Outgoing requests and events wait in queues, so the caller should empty poll_transmit and
 * poll_event after polling, feeding input or making a request. Nothing reopens a closed client.
 */
#include "lib/turn/client.h"

#include <algorithm>
#include <cstring>

#include "lib/stun/builder.h"
#include "lib/stun/classify.h"
#include "lib/stun/crypto.h"

namespace turn {
namespace {

using namespace std::chrono_literals;

// Request retransmission over datagrams (RFC 8489): 500 ms doubling, 7 sends, then 16 times the
// initial value of waiting; over a stream the request is sent once and given the same 39.5 s.
constexpr Time kInitialRto = 500ms;
constexpr int kMaxSends = 7;
constexpr Time kFinalWait = 16 * kInitialRto;
constexpr Time kStreamTimeout = 39500ms;

constexpr Time kPermissionLifetime = 300s;
constexpr Time kChannelLifetime = 600s;
// Refresh this long before expiry, so that a refresh that needs all its retransmissions still
// lands in time.
constexpr Time kRefreshMargin = 60s;
constexpr int kMaxAuthRetries = 3;
constexpr std::uint16_t kFirstChannel = 0x4000;
constexpr std::uint16_t kLastChannel = 0x4FFF;
// Longest REALM and NONCE values a server may send.
constexpr std::size_t kMaxRealmOrNonce = 763;
constexpr std::uint8_t kProtocolUdp = 17;
constexpr std::size_t kMaxPayload = 65535;

// Refresh and Delete use the same STUN method and differ in the lifetime they ask for. They are
// separate kinds because a successful Refresh extends the allocation while a successful Delete
// closes it.
enum class Kind { Allocate, Refresh, Delete, Permission, ChannelBind };
// Closed can be reached from each of the other phases. Sending, permissions and channels need
// Allocated.
enum class Phase { Allocating, Allocated, Deleting, Closed };

std::uint16_t method_of(Kind kind) {
  switch (kind) {
    case Kind::Allocate:
      return stun::method::kAllocate;
    case Kind::Refresh:
    case Kind::Delete:
      return stun::method::kRefresh;
    case Kind::Permission:
      return stun::method::kCreatePermission;
    case Kind::ChannelBind:
      return stun::method::kChannelBind;
  }
  return stun::method::kRefresh;
}

// One request awaiting its answer. The encoded bytes are kept so that a retransmission repeats
// them with the same id. authenticated records whether those bytes carried credentials, which
// on_response needs to judge the answer. next_at is the next resend or, after the last send, the
// moment of giving up.
struct Transaction {
  Kind kind = Kind::Allocate;
  stun::TransactionId id{};
  std::vector<std::uint8_t> request;
  bool authenticated = false;
  Time next_at{};
  Time rto = kInitialRto;
  int sends = 0;
  int auth_retries = 0;
  stun::IpAddress ip;         // Permission
  stun::SocketAddress peer;   // ChannelBind
  std::uint16_t channel = 0;  // ChannelBind
};

// The two flags are independent: during a refresh, requesting is set while the old grant still
// stands. An entry with neither flag set is removed by run_refreshes.
struct Permission {
  bool installed = false;
  bool requesting = false;
  Time expires{};
  Time refresh_at{};
};

struct Channel {
  std::uint16_t number = 0;
  bool bound = false;
  bool requesting = false;
  Time expires{};
  Time refresh_at{};
};

// Lifetime of the allocation as granted, and when to refresh it.
Time refresh_time(Time now, Time lifetime) {
  // A grant of 600 s is refreshed after 540 s. At 120 s or less the full margin would take up half
  // the lifetime or more, so the midpoint is used: 100 s gives 50 s.
  return lifetime > 2 * kRefreshMargin ? now + lifetime - kRefreshMargin : now + lifetime / 2;
}

}  // namespace

std::string_view to_string(SendRefusal refusal) {
  switch (refusal) {
    case SendRefusal::NotAllocated:
      return "TURN allocation is not ready";
    case SendRefusal::NoPermission:
      return "no TURN permission for the peer";
    case SendRefusal::TooLarge:
      return "datagram too large for TURN";
  }
  return "TURN send refused";
}

std::string_view to_string(Refusal refusal) {
  switch (refusal) {
    case Refusal::NotAllocated:
      return "TURN allocation is not ready";
    case Refusal::ChannelsExhausted:
      return "no TURN channel number left";
  }
  return "TURN request refused";
}

struct Client::State {
  Framing framing;
  stun::SocketAddress local;
  stun::SocketAddress server;
  Config config;
  Phase phase = Phase::Allocating;

  bool authed = false;
  std::string realm;
  std::string nonce;
  secret::Array<16> key;

  std::vector<Transaction> transactions;
  std::deque<Transmit> transmits;
  std::deque<Event> events;

  std::vector<stun::SocketAddress> relayed;
  std::optional<stun::SocketAddress> mapped;
  Time alloc_expires{};
  Time alloc_refresh_at{};
  bool refreshing = false;

  std::map<stun::IpAddress, Permission> permissions;
  std::unordered_map<stun::SocketAddress, Channel> channels;
  std::unordered_map<std::uint16_t, stun::SocketAddress> by_number;
  std::uint32_t next_channel = kFirstChannel;

  State(Framing f, stun::SocketAddress l, stun::SocketAddress s, Config c)
      : framing(f), local(l), server(s), config(std::move(c)) {}

  bool has_installed(const stun::IpAddress& ip) const {
    auto it = permissions.find(ip);
    return it != permissions.end() && it->second.installed;
  }

  // --- requests ---

  std::vector<std::uint8_t> build(Transaction& t) {
    // Encodes with the realm, nonce and key known at this moment, so a request must be built again
    // to pick up a new nonce.
    stun::MessageBuilder b(method_of(t.kind), stun::Class::Request, t.id);
    switch (t.kind) {
      case Kind::Allocate:
        b.add_requested_transport(kProtocolUdp);
        b.add_u32(stun::attr::kLifetime, static_cast<std::uint32_t>(config.lifetime.count()));
        break;
      case Kind::Refresh:
        b.add_u32(stun::attr::kLifetime, static_cast<std::uint32_t>(config.lifetime.count()));
        break;
      case Kind::Delete:
        b.add_u32(stun::attr::kLifetime, 0);
        break;
      case Kind::Permission:
        // Permissions apply to an address whatever the port, so the port is sent as 0.
        b.add_xor_address(stun::attr::kXorPeerAddress, stun::SocketAddress{t.ip, 0});
        break;
      case Kind::ChannelBind:
        b.add_channel_number(t.channel);
        b.add_xor_address(stun::attr::kXorPeerAddress, t.peer);
        break;
    }
    t.authenticated = authed;
    if (authed) {
      b.add_text(stun::attr::kUsername, config.username);
      b.add_text(stun::attr::kRealm, realm);
      b.add_text(stun::attr::kNonce, nonce);
      // The integrity value covers the attributes added before it, so the credentials must come
      // first; the fingerprint has to be the last attribute.
      b.add_message_integrity(key.span());
    }
    b.add_fingerprint();
    return b.take();
  }

  // Queues a copy of the request and sets the next deadline. With prompt polling, datagram sends
  // fall at 0, 500, 1500, 3500, 7500, 15500 and 31500 ms; the seventh is followed by a wait of
  // 8000 ms, so the transaction is given up at 39500 ms.
  void send_now(Transaction& t, Time now) {
    transmits.push_back(Transmit{server, t.request});
    ++t.sends;
    if (framing == Framing::Stream) {
      t.next_at = now + kStreamTimeout;
    } else if (t.sends >= kMaxSends) {
      t.next_at = now + kFinalWait;
    } else {
      t.next_at = now + t.rto;
      t.rto *= 2;
    }
  }

  void begin(Transaction t, Time now) {
    // The id is new on a retry too, so a late answer to the previous attempt no longer matches
    // anything.
    t.id = stun::random_transaction_id();
    t.request = build(t);
    // Stored before sending, because send_now must update the send count and deadline of the copy
    // that stays in the vector.
    transactions.push_back(std::move(t));
    send_now(transactions.back(), now);
  }

  void retry(Transaction t, Time now) {
    // This count carries over into the new transaction and bounds the retries, while the send
    // count and timeout start afresh.
    ++t.auth_retries;
    t.sends = 0;
    t.rto = kInitialRto;
    begin(std::move(t), now);
  }

  // Takes the realm and nonce from an error answer. A nonce is required; the realm may be absent
  // once one is known, and then the key stays as it is. All checks come before the first
  // assignment, so a false return leaves the old credentials untouched and the caller treats the
  // answer as a failure.
  bool set_auth(const stun::Message& msg) {
    auto r = msg.realm();
    auto n = msg.nonce();
    if (!n || n->empty() || n->size() > kMaxRealmOrNonce) return false;
    if (r && (r->empty() || r->size() > kMaxRealmOrNonce)) return false;
    if (!r && !authed) return false;
    if (r && (!authed || *r != realm)) {
      realm = std::string(*r);
      key = stun::long_term_key(config.username, realm, config.password);
    }
    nonce = std::string(*n);
    authed = true;
    return true;
  }

  // --- outcomes ---

  void close() {
    // Queued transmits and events are kept, so the caller can still collect them after poll
    // reports Closed. The transactions are destroyed, so no caller may go on using a reference
    // into that vector.
    phase = Phase::Closed;
    transactions.clear();
    relayed.clear();
    permissions.clear();
    channels.clear();
    by_number.clear();
    refreshing = false;
  }

  void succeeded(const Transaction& t, const stun::Message& msg, Time now) {
    switch (t.kind) {
      case Kind::Allocate: {
        auto relayed_addr = msg.xor_relayed_address();
        if (!relayed_addr || phase != Phase::Allocating) {
          // While allocating, a success without a relayed address is unusable and ends as
          // AllocationFailed with no code.
          failed(t, std::nullopt);
          return;
        }
        relayed = {*relayed_addr};
        mapped = msg.xor_mapped_address();
        phase = Phase::Allocated;
        granted(msg, now);
        events.push_back(AllocationCreated{*relayed_addr});
        return;
      }
      case Kind::Refresh:
        refreshing = false;
        if (phase == Phase::Allocated) granted(msg, now);
        return;
      case Kind::Delete:
        close();
        return;
      case Kind::Permission:
        installed(t.ip, now);
        events.push_back(PermissionCreated{t.ip});
        return;
      case Kind::ChannelBind: {
        auto it = channels.find(t.peer);
        if (it == channels.end()) return;
        it->second.bound = true;
        it->second.requesting = false;
        it->second.expires = now + kChannelLifetime;
        it->second.refresh_at = now + kChannelLifetime - kRefreshMargin;
        // A channel binding also installs or refreshes the permission for the peer's address.
        installed(t.peer.ip, now);
        events.push_back(ChannelBound{t.peer, t.channel});
        return;
      }
    }
  }

  void granted(const stun::Message& msg, Time now) {
    // A response without a lifetime is taken to grant what was asked. An explicit 0 means no
    // allocation is left and closes the client.
    const auto seconds =
        msg.lifetime().value_or(static_cast<std::uint32_t>(config.lifetime.count()));
    const Time lifetime = std::chrono::seconds(seconds);
    if (lifetime <= Time::zero()) {
      close();
      return;
    }
    alloc_expires = now + lifetime;
    alloc_refresh_at = refresh_time(now, lifetime);
  }

  void installed(const stun::IpAddress& ip, Time now) {
    // Creates the entry if a channel was bound without a prior create_permission, so
    // has_permission then holds for that address as well.
    auto& p = permissions[ip];
    p.installed = true;
    p.requesting = false;
    p.expires = now + kPermissionLifetime;
    p.refresh_at = now + kPermissionLifetime - kRefreshMargin;
  }

  // The server holds no allocation for us (it expired, was dropped, or the server restarted):
  // every later request would be refused the same way, so the allocation is lost now rather
  // than at the next refresh.
  static constexpr std::uint16_t kAllocationMismatch = 437;

  // A permission or channel refused otherwise may still mean the allocation is gone (some
  // servers answer 400 then, and a dead server answers nothing): a refresh now asks the server,
  // and its failure ends the allocation as any failed refresh does.
  void confirm_allocation() {
    // Time::min() makes the refresh due whatever the clock reads, and next_wakeup then returns
    // now, so the caller polls again at once. With a refresh already in flight there is nothing to
    // add, since its outcome answers the same question.
    if (phase == Phase::Allocated && !refreshing) alloc_refresh_at = Time::min();
  }

  void failed(const Transaction& t, std::optional<std::uint16_t> code) {
    switch (t.kind) {
      case Kind::Allocate:
        if (phase == Phase::Allocating) {
          close();
          events.push_back(AllocationFailed{code});
        }
        return;
      case Kind::Refresh:
      case Kind::Delete:
        close();
        return;
      case Kind::Permission: {
        if (code == kAllocationMismatch) {
          close();
          return;
        }
        auto it = permissions.find(t.ip);
        if (it != permissions.end()) {
          it->second.requesting = false;
          // Removing an entry without a grant lets create_permission ask again. A failed refresh
          // of an installed one leaves it usable until it expires.
          if (!it->second.installed) permissions.erase(it);
        }
        events.push_back(PermissionFailed{t.ip});
        confirm_allocation();
        return;
      }
      case Kind::ChannelBind: {
        if (code == kAllocationMismatch) {
          close();
          return;
        }
        auto it = channels.find(t.peer);
        if (it != channels.end()) {
          it->second.requesting = false;
          // Numbers are never handed out twice, so a refused one is simply retired.
          if (!it->second.bound) {
            by_number.erase(it->second.number);
            channels.erase(it);
          }
        }
        events.push_back(ChannelBindFailed{t.peer});
        confirm_allocation();
        return;
      }
    }
  }

  // False when the response answers none of our transactions.
  bool on_response(const stun::Message& msg, Time now) {
    auto it = std::find_if(transactions.begin(), transactions.end(),
                           [&](const Transaction& t) { return t.id == msg.transaction_id(); });
    if (it == transactions.end()) return false;
    // A response to an authenticated request counts only when it proves the server holds the
    // key; anything else could come from an on-path forger.
    const bool success = msg.cls() == stun::Class::Success;
    if (it->authenticated && (success || msg.has_integrity())) {
      // Returning before the transaction is erased keeps it running, so the genuine answer can
      // still be accepted later.
      if (!msg.verify_integrity(key.span())) return false;
    }
    // Moved out and erased first, because the handlers below may clear the vector through close or
    // grow it through begin, either of which would invalidate the iterator.
    Transaction t = std::move(*it);
    transactions.erase(it);
    if (success) {
      succeeded(t, msg, now);
      return true;
    }
    const auto error = msg.error_code();
    const std::optional<std::uint16_t> code =
        error ? std::optional<std::uint16_t>(error->code) : std::nullopt;
    // A 401 to a request without credentials is the normal first challenge; a 401 to one that
    // carried them means they were refused, so it is not repeated. A 438 reports a stale nonce and
    // is worth another attempt with the new one.
    const bool retry_auth = (code == 401 && !t.authenticated) || code == 438;
    if (retry_auth && t.auth_retries < kMaxAuthRetries && set_auth(msg)) {
      retry(std::move(t), now);
      return true;
    }
    failed(t, code);
    return true;
  }

  void on_data_indication(const stun::Message& msg, std::span<const std::uint8_t> input,
                          std::vector<PeerData>& out) {
    auto peer = msg.xor_peer_address();
    auto data = msg.data();
    // An entry still being requested is enough here, so data that overtakes the permission
    // response is not lost.
    if (!peer || !data || !permissions.contains(peer->ip)) return;
    // Moves the view from the parsed message onto the caller's buffer, so the payload outlives the
    // message object: data starting at byte 36 of the message becomes input from byte 36.
    const auto offset = static_cast<std::size_t>(data->data() - msg.bytes().data());
    out.push_back(PeerData{*peer, input.subspan(offset, data->size())});
  }

  bool on_channel_data(std::span<const std::uint8_t> input, std::vector<PeerData>& out) {
    stun::ChannelDataHeader header;
    if (!stun::parse_channel_data_header(input, header)) return false;
    // A number is listed from the moment its bind is requested, so ChannelData arriving ahead of
    // the response is still delivered.
    auto it = by_number.find(header.channel);
    if (it == by_number.end()) return false;
    // Skips the 4-byte header and takes the stated length, which leaves out any stream padding.
    out.push_back(PeerData{it->second, input.subspan(4, header.length)});
    return true;
  }

  // --- timers ---

  void run_transactions(Time now) {
    // Expired transactions are collected first and failed after the loop, since failed can call
    // close and clear the vector being walked.
    std::vector<Transaction> expired;
    for (auto it = transactions.begin(); it != transactions.end();) {
      if (it->next_at > now) {
        ++it;
      } else if (framing == Framing::Datagram && it->sends < kMaxSends) {
        // A late poll sends one copy, not all those it missed, and the next wait counts from now.
        send_now(*it, now);
        ++it;
      } else {
        expired.push_back(std::move(*it));
        it = transactions.erase(it);
      }
    }
    for (const auto& t : expired) {
      // Once one failure has closed the client, the remaining ones produce no further events.
      if (phase == Phase::Closed) break;
      failed(t, std::nullopt);
    }
  }

  void run_refreshes(Time now) {
    if (phase != Phase::Allocated) return;
    // Expiry closes the client even while a refresh is in flight.
    if (now >= alloc_expires) {
      close();
      return;
    }
    if (!refreshing && now >= alloc_refresh_at) {
      refreshing = true;
      Transaction t;
      t.kind = Kind::Refresh;
      begin(std::move(t), now);
    }
    for (auto it = permissions.begin(); it != permissions.end();) {
      auto& p = it->second;
      // When a grant runs out during its own refresh, the entry stays without the installed flag:
      // the answer can revive it, and a failure erases it. Meanwhile send_to no longer treats the
      // address as permitted.
      if (p.installed && now >= p.expires) p.installed = false;
      if (!p.installed && !p.requesting) {
        it = permissions.erase(it);
        continue;
      }
      // A permission installed at 0 s is refreshed at 240 s and expires at 300 s. A refresh sent
      // on time without an answer is given up at 279.5 s, before the grant ends.
      if (p.installed && !p.requesting && now >= p.refresh_at) {
        p.requesting = true;
        Transaction t;
        t.kind = Kind::Permission;
        t.ip = it->first;
        begin(std::move(t), now);
      }
      ++it;
    }
    for (auto it = channels.begin(); it != channels.end();) {
      auto& c = it->second;
      if (c.bound && now >= c.expires) c.bound = false;
      if (!c.bound && !c.requesting) {
        // Both maps must drop the channel together, or incoming data on the old number would still
        // be attributed to this peer.
        by_number.erase(c.number);
        it = channels.erase(it);
        continue;
      }
      if (c.bound && !c.requesting && now >= c.refresh_at) {
        c.requesting = true;
        Transaction t;
        t.kind = Kind::ChannelBind;
        t.peer = it->first;
        t.channel = c.number;
        begin(std::move(t), now);
      }
      ++it;
    }
  }

  Time next_wakeup(Time now) const {
    Time next = Time::max();
    for (const auto& t : transactions) next = std::min(next, t.next_at);
    if (phase == Phase::Allocated) {
      next = std::min(next, alloc_expires);
      if (!refreshing) next = std::min(next, alloc_refresh_at);
      for (const auto& [ip, p] : permissions) {
        // While a refresh is in flight, refresh_at already lies in the past and would wake the
        // caller continuously, so the expiry counts instead; the transaction's own deadline is
        // included above. Entries not yet installed have nothing but that deadline to wait for.
        if (p.installed) next = std::min(next, p.requesting ? p.expires : p.refresh_at);
      }
      for (const auto& [peer, c] : channels) {
        if (c.bound) next = std::min(next, c.requesting ? c.expires : c.refresh_at);
      }
    }
    // Overdue times, including the Time::min() set by confirm_allocation, are raised to now.
    return std::max(next, now);
  }
};

Client::Client(Framing framing, stun::SocketAddress local, stun::SocketAddress server,
               Config config, Time now)
    : s_(std::make_unique<State>(framing, local, server, std::move(config))) {
  Transaction t;
  t.kind = Kind::Allocate;
  s_->begin(std::move(t), now);
}

Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

PollOutcome Client::poll(Time now) {
  // Time-outs run before refreshes, so a refresh that confirm_allocation asks for starts in the
  // same poll. The phase is checked again after each step because either can close the client.
  if (s_->phase != Phase::Closed) s_->run_transactions(now);
  if (s_->phase != Phase::Closed) s_->run_refreshes(now);
  if (s_->phase == Phase::Closed) return Closed{};
  return WaitUntil{s_->next_wakeup(now)};
}

std::optional<Transmit> Client::poll_transmit() {
  if (s_->transmits.empty()) return std::nullopt;
  Transmit t = std::move(s_->transmits.front());
  s_->transmits.pop_front();
  return t;
}

std::optional<Event> Client::poll_event() {
  if (s_->events.empty()) return std::nullopt;
  Event e = std::move(s_->events.front());
  s_->events.pop_front();
  return e;
}

bool Client::handle_input(std::span<const std::uint8_t> message, const stun::SocketAddress& source,
                          Time now, std::vector<PeerData>& out) {
  if (s_->phase == Phase::Closed || source != s_->server || message.empty()) return false;
  // STUN messages begin with two zero bits, so a first byte from 0x40 to 0x7F marks ChannelData.
  if (message[0] >= 0x40 && message[0] <= 0x7F) return s_->on_channel_data(message, out);
  auto msg = stun::Message::parse(message);
  if (!msg) return false;
  switch (msg->cls()) {
    case stun::Class::Success:
    case stun::Class::Error:
      return s_->on_response(*msg, now);
    case stun::Class::Indication:
      if (msg->method() != stun::method::kData) return false;
      s_->on_data_indication(*msg, message, out);
      // True also when the indication was dropped for lacking a permission, peer or data: it was
      // still meant for this engine.
      return true;
    case stun::Class::Request:
      return false;
  }
  return false;
}

tl::expected<void, SendRefusal> Client::send_to(const stun::SocketAddress& peer,
                                                std::span<const std::uint8_t> data, Time,
                                                std::vector<std::uint8_t>& out) {
  out.clear();
  if (s_->phase != Phase::Allocated) return tl::unexpected(SendRefusal::NotAllocated);
  if (data.size() > kMaxPayload) return tl::unexpected(SendRefusal::TooLarge);
  if (auto it = s_->channels.find(peer); it != s_->channels.end() && it->second.bound) {
    // The length field holds the unpadded size: 5 bytes over a stream give a 12-byte message with
    // length 5 and 3 zero bytes at the end, while over datagrams the message has 9 bytes.
    const std::size_t padded =
        s_->framing == Framing::Stream ? (data.size() + 3) & ~std::size_t{3} : data.size();
    out.resize(4 + padded);
    out[0] = static_cast<std::uint8_t>(it->second.number >> 8);
    out[1] = static_cast<std::uint8_t>(it->second.number);
    out[2] = static_cast<std::uint8_t>(data.size() >> 8);
    out[3] = static_cast<std::uint8_t>(data.size());
    if (!data.empty()) std::memcpy(out.data() + 4, data.data(), data.size());
    return {};
  }
  if (!s_->has_installed(peer.ip)) return tl::unexpected(SendRefusal::NoPermission);
  // Counts the attribute bytes, which must fit STUN's 16-bit length field; the message header is
  // not part of that length. An IPv4 peer costs 16 bytes besides the padded data, leaving at most
  // 65516 bytes of data; IPv6 costs 28 and leaves 65504.
  const std::size_t attrs =
      4 + (peer.ip.is_v4() ? 8 : 20) + 4 + ((data.size() + 3) & ~std::size_t{3});
  if (attrs > kMaxPayload) return tl::unexpected(SendRefusal::TooLarge);
  stun::MessageBuilder b(stun::method::kSend, stun::Class::Indication,
                         stun::random_transaction_id());
  b.add_xor_address(stun::attr::kXorPeerAddress, peer);
  b.add(stun::attr::kData, data);
  out = b.take();
  return {};
}

bool Client::has_permission(const stun::IpAddress& peer) const {
  return s_->has_installed(peer);
}

tl::expected<void, Refusal> Client::create_permission(const stun::IpAddress& peer, Time now) {
  if (s_->phase != Phase::Allocated) return tl::unexpected(Refusal::NotAllocated);
  if (s_->permissions.contains(peer)) return {};
  // Marked before the request starts, so a second call for the same address finds the entry and
  // sends nothing.
  s_->permissions[peer].requesting = true;
  Transaction t;
  t.kind = Kind::Permission;
  t.ip = peer;
  s_->begin(std::move(t), now);
  return {};
}

tl::expected<ChannelState, Refusal> Client::bind_channel(const stun::SocketAddress& peer,
                                                         Time now) {
  if (s_->phase != Phase::Allocated) return tl::unexpected(Refusal::NotAllocated);
  if (auto it = s_->channels.find(peer); it != s_->channels.end()) {
    return it->second.bound ? ChannelState::Bound : ChannelState::Requested;
  }
  // The counter only moves forward, so refused and expired channels use up numbers too: 0x4000 to
  // 0x4FFF allows 4096 new bindings over the life of a client.
  if (s_->next_channel > kLastChannel) return tl::unexpected(Refusal::ChannelsExhausted);
  const auto number = static_cast<std::uint16_t>(s_->next_channel++);
  auto& c = s_->channels[peer];
  c.number = number;
  c.requesting = true;
  s_->by_number[number] = peer;
  Transaction t;
  t.kind = Kind::ChannelBind;
  t.peer = peer;
  t.channel = number;
  s_->begin(std::move(t), now);
  return ChannelState::Requested;
}

tl::expected<void, Refusal> Client::delete_allocation(Time now) {
  if (s_->phase != Phase::Allocated) return tl::unexpected(Refusal::NotAllocated);
  // Dropping the pending transactions means their late answers match nothing, and clearing the
  // tables stops peer data at once. In the Deleting phase run_refreshes does nothing, so the
  // Delete transaction alone decides when the client closes.
  s_->transactions.clear();
  s_->permissions.clear();
  s_->channels.clear();
  s_->by_number.clear();
  s_->refreshing = false;
  s_->phase = Phase::Deleting;
  Transaction t;
  t.kind = Kind::Delete;
  s_->begin(std::move(t), now);
  return {};
}

std::span<const stun::SocketAddress> Client::relayed_addresses() const {
  return s_->relayed;
}
std::optional<stun::SocketAddress> Client::mapped_address() const {
  return s_->mapped;
}
const stun::SocketAddress& Client::server() const {
  return s_->server;
}
const stun::SocketAddress& Client::local() const {
  return s_->local;
}

}  // namespace turn
