/*
 * Runs DNS over TCP on an in-memory stack: it cuts each client's byte stream into whole queries
 * and frames the answers that come back. Packets enter through `input`, and `poll` advances the
 * stack, accepts connections, steps each one and returns the packets, queries and refusals that
 * result. The caller hands a reply to `answer` under the query's key; it is only queued there and
 * leaves on a later `poll`. A key lives in both `owner_` and its connection's `unanswered` set,
 * and the two are changed together. The free functions edit the EDNS payload size directly in a
 * message's bytes, so the rest of the message stays as it was.
 */
#include "core/virarov/dataplane/dns/dns_tcp_server.h"

#include <algorithm>

#include "lib/dns/message.h"

namespace orvane::virarov::dataplane::dns_tcp_server {

namespace {

constexpr std::uint16_t kOpt = 41;

std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// Moves `at` past the name there; false when it runs off the message.
bool skip_name(std::span<const std::uint8_t> b, std::size_t& at) {
  // A 255-byte name has at most 127 labels and the root, so 128 rounds cover any legal name. For
  // "www" the length byte 3 moves `at` by 4; the zero byte moves it by 1 and ends the name.
  for (std::size_t labels = 0; labels < 128; ++labels) {
    if (at >= b.size()) return false;
    const std::uint8_t length = b[at];
    // A compression pointer takes two bytes and ends the name where it stands. It is not followed,
    // so pointers cannot form a loop here.
    if ((length & 0xC0) == 0xC0) {
      at += 2;
      return at <= b.size();
    }
    if (length > 63) return false;
    at += 1 + length;
    if (length == 0) return true;
  }
  return false;
}

// Byte offsets into the message, with `end` one past the record. `last` speaks of the record count
// only; bytes may still follow `end`.
struct OptAt {
  std::size_t record = 0;  // where the OPT record starts
  std::size_t end = 0;     // where it ends
  bool last = false;
};

// Finds the OPT record among the additional records of a message that parses.
std::optional<std::optional<OptAt>> find_opt(std::span<const std::uint8_t> b) {
  // The outer optional is empty when the message cannot be walked, the inner one when it was
  // walked to its end and holds no OPT record.
  if (b.size() < 12) return std::nullopt;
  const std::size_t qd = get16(b, 4), an = get16(b, 6), ns = get16(b, 8), ar = get16(b, 10);
  std::size_t at = 12;
  for (std::size_t i = 0; i < qd; ++i) {
    if (!skip_name(b, at) || at + 4 > b.size()) return std::nullopt;
    at += 4;
  }
  std::optional<OptAt> opt;
  // Records have no index, so the answer and authority sections must be walked to reach the
  // additional one. The walk goes on after a match, so a record cut short later still makes the
  // whole result absent.
  for (std::size_t i = 0; i < an + ns + ar; ++i) {
    const std::size_t start = at;
    // Ten fixed bytes follow the owner name: type, class, TTL and, at offset 8, the data length.
    if (!skip_name(b, at) || at + 10 > b.size()) return std::nullopt;
    const std::uint16_t type = get16(b, at);
    const std::size_t length = get16(b, at + 8);
    at += 10 + length;
    if (at > b.size()) return std::nullopt;
    // Type 41 counts only in the additional section, and the first such record wins.
    if (i >= an + ns && type == kOpt && !opt) opt = OptAt{start, at, i + 1 == an + ns + ar};
  }
  return opt;
}

}  // namespace

const char* to_text(Refusal r) {
  switch (r) {
    case Refusal::LengthPastLimit:
      return "a DNS-over-TCP length prefix of 0 or past 4096 bytes";
    case Refusal::NotAQuery:
      return "a DNS-over-TCP message that is not one well-formed query";
    case Refusal::TimedOut:
      return "a DNS-over-TCP client that did not finish its query or read its answer in time";
    case Refusal::Closing:
      return "the resolver address was withdrawn";
    case Refusal::Full:
      return "a DNS-over-TCP connection past the bound while every other waits for an answer";
    case Refusal::Displaced:
      return "a DNS-over-TCP connection idle longest, closed for a newer one";
  }
  return "refused";
}

std::optional<std::pair<Bytes, bool>> with_tcp_payload(std::span<const std::uint8_t> query) {
  const auto opt = find_opt(query);
  if (!opt) return std::nullopt;
  Bytes out(query.begin(), query.end());
  if (*opt) {
    // The CLASS field of an OPT record is the payload size; its other fields stay the client's.
    const std::size_t at = (*opt)->record + 1 + 2;
    if ((*opt)->record + 1 > out.size() || at + 2 > out.size() || out[(*opt)->record] != 0)
      return std::nullopt;  // an OPT record's owner is the root, one zero byte
    // The size is written whatever the client had put there: 65507 becomes the bytes FF E3.
    out[at] = static_cast<std::uint8_t>(kTcpPayload >> 8);
    out[at + 1] = static_cast<std::uint8_t>(kTcpPayload);
    return std::pair{std::move(out), true};
  }
  const std::uint16_t ar = get16(query, 10);
  // One more record would wrap the 16-bit count to 0.
  if (ar == 0xFFFF) return std::nullopt;
  // An empty OPT record of 11 bytes: root owner, type, payload size as the class, four zero TTL
  // bytes and a zero data length.
  const std::uint8_t record[] = {0,    0x00, kOpt, static_cast<std::uint8_t>(kTcpPayload >> 8),
                                 static_cast<std::uint8_t>(kTcpPayload),
                                 0,    0,    0,    0,
                                 0,    0};
  out.insert(out.end(), std::begin(record), std::end(record));
  out[10] = static_cast<std::uint8_t>((ar + 1) >> 8);
  out[11] = static_cast<std::uint8_t>(ar + 1);
  return std::pair{std::move(out), false};
}

std::optional<Bytes> with_payload_at_most(std::span<const std::uint8_t> query,
                                          std::uint16_t limit) {
  const auto opt = find_opt(query);
  if (!opt || !*opt) return std::nullopt;
  const std::size_t at = (*opt)->record + 1 + 2;
  // A size equal to the limit also counts as no change. With a limit of 1232, a query offering
  // 4096 gets the bytes 04 D0.
  if (at + 2 > query.size() || query[(*opt)->record] != 0 || get16(query, at) <= limit)
    return std::nullopt;
  Bytes out(query.begin(), query.end());
  out[at] = static_cast<std::uint8_t>(limit >> 8);
  out[at + 1] = static_cast<std::uint8_t>(limit);
  return out;
}

Bytes without_trailing_opt(std::span<const std::uint8_t> answer) {
  Bytes out(answer.begin(), answer.end());
  const auto opt = find_opt(answer);
  // Only a record that is last by count and also ends the message is cut. Taking bytes out of the
  // middle would shift names that compression pointers refer to.
  if (!opt || !*opt || !(*opt)->last || (*opt)->end != answer.size()) return out;
  out.resize((*opt)->record);
  // The OPT record was found among the additional records, so the count is at least 1 and cannot
  // wrap.
  const std::uint16_t ar = static_cast<std::uint16_t>(get16(answer, 10) - 1);
  out[10] = static_cast<std::uint8_t>(ar >> 8);
  out[11] = static_cast<std::uint8_t>(ar);
  return out;
}

DnsTcpServer::DnsTcpServer(const Ipv4& address, std::uint64_t seed)
    : address_(address), stack_(address, seed) {
  tcp::ListenOptions listen;
  // One place past each bound for the newcomer, until make_room has judged who leaves.
  listen.max_connections = kMaxConnections + 1;
  listen.max_per_remote = kMaxPerClient + 1;
  // Room for one query and its prefix in the window; one whole answer in the send buffer.
  listen.connection.rx_buffer = 2 + kMaxQuery;
  listen.connection.tx_buffer = 2 + 65535;
  listen.connection.initial_rto = std::chrono::milliseconds(200);
  listen.connection.max_retransmissions = 6;
  // Closed connections keep no place long: the client's own side holds TIME-WAIT when it
  // closes first, as stub resolvers do.
  listen.connection.time_wait = std::chrono::milliseconds(2000);
  listen.connection.fin_wait_2 = std::chrono::milliseconds(5000);
  (void)stack_.listen(dns_packet::kDnsPort, listen);
}

// The flag is raised for every packet, since the stack may owe a reply even when no query is
// complete.
void DnsTcpServer::input(std::span<const std::uint8_t> packet, DnsInstant now) {
  stack_.input(packet, now);
  output_due_ = true;
}

// Dropping the keys makes a late `answer` return false. The entry stays in `conns_` because
// callers may be iterating over it; `poll` erases it once the stack reports Closed.
void DnsTcpServer::refuse(tcp::Handle h, Conn& c, Refusal why, Output& out) {
  out.refused.emplace_back(c.client, why);
  for (const auto key : c.unanswered) owner_.erase(key);
  c.unanswered.clear();
  stack_.abort(h);
}

void DnsTcpServer::step(tcp::Handle h, Conn& c, DnsInstant now, Output& out) {
  // What waits to go out goes as the client's window allows.
  while (!c.out.empty()) {
    const Bytes& front = c.out.front();
    const auto sent = stack_.send(h, std::span(front).subspan(c.out_at), now);
    if (!sent) break;
    // `out_at` counts the bytes of the front answer already taken. If the stack takes 600 of 1002
    // bytes, the next step resumes at 600.
    c.out_at += *sent;
    if (c.out_at < front.size()) break;
    c.out.pop_front();
    c.out_at = 0;
  }
  // Queries, while there is room for their answers: none while answers wait for the client to
  // read, so what one connection holds stays within its send buffer and kMaxInFlight answers.
  const bool exhausted = c.queries >= kMaxQueriesPerConnection;
  while (!c.peer_done && !exhausted && c.out.empty() && c.unanswered.size() < kMaxInFlight) {
    // Only the missing bytes of the current message are ever asked for: first the prefix, then the
    // body. `c.in` thus never holds part of the next query, which is why the equality test below
    // is enough.
    std::size_t want = 2 - std::min<std::size_t>(c.in.size(), 2);
    if (c.in.size() >= 2) {
      const std::size_t length = get16(c.in, 0);
      if (length == 0 || length > kMaxQuery) return refuse(h, c, Refusal::LengthPastLimit, out);
      if (c.in.size() == 2 + length) {
        const std::span<const std::uint8_t> message = std::span(c.in).subspan(2, length);
        const auto parsed = dns::Message::parse(message);
        if (!parsed || !dns_packet::is_single_query(*parsed))
          return refuse(h, c, Refusal::NotAQuery, out);
        Query q;
        // Keys count up across all connections and are not reused, so a late answer cannot reach
        // another client's query.
        q.key = next_key_++;
        q.client = c.client;
        q.client_port = c.port;
        // `message` is a view into `c.in`, so it must be copied before `c.in` is cleared.
        q.message.assign(message.begin(), message.end());
        c.unanswered.insert(q.key);
        owner_[q.key] = h;
        ++c.queries;
        c.in.clear();
        // Only a whole query moves the deadline. Single bytes do not, so a client that trickles
        // its query still runs out of time.
        c.deadline = now + kAnswerWait;
        out.queries.push_back(std::move(q));
        // `exhausted` was computed before the loop, so this check stops a client that reaches the
        // limit during it.
        if (c.queries >= kMaxQueriesPerConnection) break;
        continue;
      }
      want = 2 + length - c.in.size();
    }
    std::uint8_t chunk[2048];
    const auto got = stack_.recv(h, std::span(chunk, std::min(want, sizeof chunk)), now);
    if (!got) {
      // The client may close its sending side and still read, so queries already taken are
      // answered before the connection is closed.
      c.peer_done = true;  // its FIN, or the connection ended
      break;
    }
    if (*got == 0) break;
    c.in.insert(c.in.end(), chunk, chunk + *got);
  }
  const bool idle = c.unanswered.empty() && c.out.empty();
  if (idle && c.in.empty() && (c.peer_done || c.queries >= kMaxQueriesPerConnection)) {
    // Everything asked was answered: an orderly end.
    stack_.close(h, now);
    closing_.push_back(h);
    c.closing = true;
    return;
  }
  // Tested after sending and reading, so a query completed in this same step has already moved the
  // deadline on.
  if (now >= c.deadline) refuse(h, c, Refusal::TimedOut, out);
}

void DnsTcpServer::make_room(tcp::Handle fresh, Output& out) {
  const Ipv4 client = conns_.at(fresh).client;
  // The client's own bound goes first: a connection it gives up may also bring the total back
  // within its bound.
  for (const bool same_client : {true, false}) {
    std::size_t count = 0;
    std::optional<tcp::Handle> idlest;
    for (auto& [h, c] : conns_) {
      if (c.closing || stack_.state(h) == tcp::State::Closed) continue;
      if (same_client && c.client != client) continue;
      ++count;
      // Busy connections and the newcomer count towards the bound but cannot be picked to leave.
      if (h == fresh || !c.unanswered.empty() || !c.out.empty()) continue;
      // Idle connections all got the same `kIdle` allowance, so the earliest deadline marks the
      // one idle longest.
      if (!idlest || c.deadline < conns_.at(*idlest).deadline) idlest = h;
    }
    const std::size_t bound = same_client ? kMaxPerClient : kMaxConnections;
    // A client's 17th connection gives a count of 17 against 16, so one has to leave.
    if (count <= bound) continue;
    const tcp::Handle leaves = idlest.value_or(fresh);
    refuse(leaves, conns_.at(leaves), idlest ? Refusal::Displaced : Refusal::Full, out);
    if (!idlest) return;
  }
}

void DnsTcpServer::drain(Output& out) {
  while (auto p = stack_.take_transmit()) out.packets.push_back(std::move(*p));
}

Output DnsTcpServer::poll(DnsInstant now) {
  Output out;
  output_due_ = false;
  stack_.poll(now);
  while (const auto h = stack_.accept()) {
    const auto remote = stack_.remote(*h);
    Conn c;
    c.client = remote->first;
    c.port = remote->second;
    c.deadline = now + kIdle;
    conns_.emplace(*h, std::move(c));
    // Called after each accept, once the entry is in `conns_`. A bound is therefore passed by one
    // at most, and one departure per pass restores it.
    make_room(*h, out);
  }
  for (auto it = conns_.begin(); it != conns_.end();) {
    const tcp::Handle h = it->first;
    Conn& c = it->second;
    const auto state = stack_.state(h);
    if (state != tcp::State::Closed && !c.closing) step(h, c, now, out);
    // The state is read again because `step` may have aborted the connection.
    if (stack_.state(h) == tcp::State::Closed) {
      for (const auto key : c.unanswered) owner_.erase(key);
      // A handle we closed is also in `closing_`, and the sweep below removes it from the stack;
      // removing it here too would do so twice.
      if (!c.closing) stack_.remove(h);
      it = conns_.erase(it);
      continue;
    }
    ++it;
  }
  std::erase_if(closing_, [&](tcp::Handle h) {
    if (stack_.state(h) != tcp::State::Closed) return false;
    stack_.remove(h);
    return true;
  });
  // Draining comes last so that whatever the steps above produced leaves with this poll.
  drain(out);
  return out;
}

bool DnsTcpServer::answer(std::uint64_t key, std::span<const std::uint8_t> message,
                          DnsInstant now) {
  const auto owner = owner_.find(key);
  if (owner == owner_.end()) return false;
  const auto conn = conns_.find(owner->second);
  // The key is spent at once, so a second answer for it returns false.
  owner_.erase(owner);
  if (conn == conns_.end() || message.size() > 65535) return false;
  Conn& c = conn->second;
  c.unanswered.erase(key);
  Bytes framed;
  framed.reserve(2 + message.size());
  // The prefix is big-endian: a 300-byte answer starts with 01 2C. Answers queue in the order they
  // are handed in, which need not be the order of the queries.
  framed.push_back(static_cast<std::uint8_t>(message.size() >> 8));
  framed.push_back(static_cast<std::uint8_t>(message.size()));
  framed.insert(framed.end(), message.begin(), message.end());
  c.out.push_back(std::move(framed));
  // The client has this long again to read it or ask its next query.
  c.deadline = now + (c.unanswered.empty() ? kIdle : kAnswerWait);
  output_due_ = true;
  return true;
}

Output DnsTcpServer::shut(DnsInstant now) {
  Output out;
  for (auto& [h, c] : conns_) {
    if (stack_.state(h) != tcp::State::Closed) refuse(h, c, Refusal::Closing, out);
    stack_.remove(h);
  }
  conns_.clear();
  // A handle in `closing_` keeps its `conns_` entry until it is Closed, so the loop above has
  // already removed it from the stack.
  closing_.clear();
  owner_.clear();
  stack_.poll(now);
  drain(out);
  return out;
}

std::optional<DnsInstant> DnsTcpServer::next_deadline() const {
  std::optional<DnsInstant> at = stack_.next_deadline();
  // Closing connections are left out: `poll` no longer checks their deadline, and one in the past
  // would wake the caller again and again.
  for (const auto& [h, c] : conns_)
    if (!c.closing && (!at || c.deadline < *at)) at = c.deadline;
  return at;
}

}  // namespace orvane::virarov::dataplane::dns_tcp_server
