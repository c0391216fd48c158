/*
 * Runs a TURN client engine against one server through a single non-blocking socket, without
 * threads. A caller repeats step, directly or through pump_until: it completes the connect,
 * flushes output, reads input and turns engine events into an outcome. Incoming bytes pass from
 * read_wire, which unwraps TLS or DTLS, through the framer on stream transports, and end in
 * to_engine. Outgoing messages go through to_wire, and stream bytes collect in out_ until the
 * socket takes them. A wire failure closes the socket and sets fd_ to -1, which turns later steps
 * into no-ops.
 */
#include "tests/interop/turn/turn_driver.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "lib/stun/message.h"

namespace testing_turn {

const char* to_string(Wire wire) {
  switch (wire) {
    case Wire::Udp:
      return "UDP";
    case Wire::Tcp:
      return "TCP";
    case Wire::Tls:
      return "TLS";
    case Wire::Dtls:
      return "DTLS";
  }
  return "?";
}

const char* to_string(Outcome outcome) {
  switch (outcome) {
    case Outcome::Pending:
      return "Pending";
    case Outcome::Ready:
      return "Ready";
    case Outcome::Closed:
      return "Closed";
    case Outcome::AuthOrUnreachable:
      return "AuthOrUnreachable";
    case Outcome::QuotaReached:
      return "QuotaReached";
    case Outcome::Expired:
      return "Expired";
    case Outcome::TlsVerify:
      return "TlsVerify";
  }
  return "?";
}

TurnDriver::TurnDriver(Wire wire, stun::SocketAddress server, const std::string& server_name,
                       const std::string& roots_pem, const std::string& user,
                       const std::string& password)
    : wire_(wire), server_(server), origin_(std::chrono::steady_clock::now()) {
  const bool datagram = wire == Wire::Udp || wire == Wire::Dtls;
  fd_ = socket(AF_INET, (datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK, 0);
  if (!datagram) {
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  sockaddr_storage sa{};
  const socklen_t len = server.to_sockaddr(sa);
  // A non-blocking stream connect usually returns EINPROGRESS, and step finishes it later. A
  // datagram connect just fixes the peer, so send and recv need no address.
  const int rc = connect(fd_, reinterpret_cast<sockaddr*>(&sa), len);
  connected_ = rc == 0;
  if (rc != 0 && errno != EINPROGRESS) {
    close(fd_);
    fd_ = -1;
  }

  if (wire == Wire::Tls || wire == Wire::Dtls) {
    auto roots = tls::RootStore::from_pem(roots_pem);
    auto name = tls::ServerName::parse(server_name);
    auto config = tls::ClientConfig::create(
        wire == Wire::Tls ? tls::Protocol::Tls : tls::Protocol::Dtls, *roots);
    if (wire == Wire::Tls) {
      tls_.emplace(std::move(*tls::TlsClient::create(*config, *name)));
      // Collects the bytes the new TLS client already wants sent; they wait in out_ until the TCP
      // connect is done.
      tls_->take_outgoing(out_);
    } else {
      dtls_.emplace(std::move(*tls::DtlsClient::create(*config, *name, origin_)));
    }
  }
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &local_len);
  engine_.emplace(datagram ? turn::Framing::Datagram : turn::Framing::Stream,
                  stun::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&local))
                      .value_or(stun::SocketAddress{}),
                  server, turn::Config{user, secret::String(password)}, now());
}

TurnDriver::~TurnDriver() {
  if (fd_ >= 0) close(fd_);
}

// Engine time is real time since construction plus skew_: 3 s after the start and a skip of 240 s,
// it reads 243 s. DTLS timers and the limit of pump_until stay on real time.
turn::Time TurnDriver::now() const {
  return std::chrono::duration_cast<turn::Time>(std::chrono::steady_clock::now() - origin_) + skew_;
}

// Tells whether TURN messages can go out yet. Until then flush leaves them queued in the engine;
// handshake bytes do not wait for this.
bool TurnDriver::link_up() const {
  switch (wire_) {
    case Wire::Udp:
      return true;
    case Wire::Tcp:
      return connected_;
    case Wire::Tls:
      return connected_ && tls_->handshake_complete();
    case Wire::Dtls:
      return dtls_->handshake_complete();
  }
  return false;
}

bool TurnDriver::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) step(std::chrono::milliseconds(10));
  return done();
}

void TurnDriver::step(std::chrono::milliseconds wait) {
  if (fd_ < 0) return;
  if (!connected_) {
    // Writability alone does not mean success: a refused connect also wakes poll, and SO_ERROR
    // tells the two apart. The zero timeout keeps this check from using up the caller's wait.
    pollfd p{fd_, POLLOUT, 0};
    if (poll(&p, 1, 0) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return wire_failed(false);
      connected_ = true;
    }
  }
  if (dtls_) {
    const auto real = std::chrono::steady_clock::now();
    if (auto at = dtls_->next_timeout(real); at && *at <= real) {
      if (!dtls_->handle_timeout(real)) return wire_failed(dtls_->certificate_refused());
    }
    drain_dtls();
  }
  flush();
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) == 1) read_wire();
  if (fd_ < 0) return;
  if (std::holds_alternative<turn::Closed>(engine_->poll(now()))) {
    // Events come first because a queued AllocationFailed carries the exact reason, such as a
    // reached quota. The fallbacks below act just on an outcome that is still Ready or Pending
    // afterwards.
    apply_events();
    if (outcome_ == Outcome::Ready) outcome_ = deleting_ ? Outcome::Closed : Outcome::Expired;
    if (outcome_ == Outcome::Pending) outcome_ = Outcome::AuthOrUnreachable;
  }
  apply_events();
  flush();
}

void TurnDriver::flush() {
  while (link_up() && fd_ >= 0) {
    auto tx = engine_->poll_transmit();
    if (!tx) break;
    // Messages for another destination are dropped uncounted, since the socket is connected to
    // this one server.
    if (tx->destination != server_) continue;
    ++transmissions_;
    to_wire(tx->bytes);
  }
  if (fd_ >= 0 && connected_ && !out_.empty()) {
    // A stream socket may take just part of the data: if 400 of 1000 bytes go out, the other 600
    // stay for the next flush. When nothing can be sent, out_ is left as it is.
    const ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
    if (n > 0) out_.erase(out_.begin(), out_.begin() + n);
  }
}

// Datagrams are handed to the socket at once, and one it cannot take is lost. Stream bytes are
// just added to out_, so a flush has to follow.
void TurnDriver::to_wire(const std::vector<std::uint8_t>& bytes) {
  switch (wire_) {
    case Wire::Udp:
      ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      return;
    case Wire::Tcp:
      out_.insert(out_.end(), bytes.begin(), bytes.end());
      return;
    case Wire::Tls:
      if (!tls_->write(bytes)) return wire_failed(false);
      tls_->take_outgoing(out_);
      return;
    case Wire::Dtls:
      if (!dtls_->send(bytes)) return wire_failed(false);
      drain_dtls();
      return;
  }
}

void TurnDriver::drain_dtls() {
  while (auto datagram = dtls_->poll_transmit()) {
    ::send(fd_, datagram->data(), datagram->size(), MSG_NOSIGNAL);
  }
}

void TurnDriver::read_wire() {
  std::vector<std::uint8_t> buf(70000);
  while (fd_ >= 0) {
    const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    const bool stream = wire_ == Wire::Tcp || wire_ == Wire::Tls;
    if (n < 0 && !stream) return;  // ICMP errors on UDP say nothing for sure
    if (n <= 0) return wire_failed(false);
    const std::span<const std::uint8_t> bytes(buf.data(), static_cast<std::size_t>(n));
    switch (wire_) {
      case Wire::Udp:
        to_engine(bytes);
        break;
      case Wire::Tcp:
        from_stream(bytes);
        break;
      case Wire::Tls: {
        if (!tls_->receive(bytes)) {
          return wire_failed(tls_->failure() == tls::Failure::CertificateRefused);
        }
        std::vector<std::uint8_t> plain(16384);
        while (true) {
          auto got = tls_->read(plain);
          if (!got) return wire_failed(false);
          if (*got == 0) break;
          from_stream({plain.data(), *got});
        }
        tls_->take_outgoing(out_);
        break;
      }
      case Wire::Dtls: {
        std::vector<std::vector<std::uint8_t>> messages;
        const auto real = std::chrono::steady_clock::now();
        if (!dtls_->receive(bytes, real, messages))
          return wire_failed(dtls_->certificate_refused());
        drain_dtls();
        for (const auto& m : messages) to_engine(m);
        break;
      }
    }
  }
}

// Cuts the byte stream into messages wherever the chunks happen to break; an incomplete one stays
// in the framer until the rest arrives. An empty outer result from next means broken framing and
// ends the connection, while an empty inner one means more bytes are needed.
void TurnDriver::from_stream(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    bytes = bytes.subspan(framer_.feed(bytes));
    while (true) {
      auto message = framer_.next();
      if (!message) return wire_failed(false);
      if (!*message) break;
      to_engine(**message);
    }
  }
}

void TurnDriver::to_engine(std::span<const std::uint8_t> message) {
  // Counted by response class alone, so a success for any kind of request adds one.
  if (auto m = stun::Message::parse(message); m && m->cls() == stun::Class::Success) ++successes_;
  std::vector<turn::PeerData> data;
  engine_->handle_input(message, server_, now(), data);
  for (const auto& d : data) {
    received_.push_back({d.peer, std::string(d.payload.begin(), d.payload.end())});
  }
  apply_events();
}

void TurnDriver::apply_events() {
  while (auto event = engine_->poll_event()) {
    if (auto* created = std::get_if<turn::AllocationCreated>(&*event)) {
      if (outcome_ == Outcome::Pending) {
        outcome_ = Outcome::Ready;
        relayed_ = created->relayed;
      }
    } else if (auto* failed = std::get_if<turn::AllocationFailed>(&*event)) {
      if (outcome_ == Outcome::Pending) {
        refusal_code_ = failed->error_code;
        const bool quota = failed->refusal() == turn::AllocationRefusal::QuotaReached;
        outcome_ = quota ? Outcome::QuotaReached : Outcome::AuthOrUnreachable;
      }
    }
  }
}

// Ends the connection for good. A refused certificate overrides the earlier outcome; otherwise a
// Pending driver becomes AuthOrUnreachable, a Ready one Closed or Expired, and a final outcome
// stays.
void TurnDriver::wire_failed(bool certificate) {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (certificate) {
    outcome_ = Outcome::TlsVerify;
  } else if (outcome_ == Outcome::Pending) {
    outcome_ = Outcome::AuthOrUnreachable;
  } else if (outcome_ == Outcome::Ready) {
    outcome_ = deleting_ ? Outcome::Closed : Outcome::Expired;
  }
}

bool TurnDriver::send(const stun::SocketAddress& peer, const std::string& text) {
  std::vector<std::uint8_t> bytes;
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(text.data()),
                                           text.size());
  // The engine writes the wrapped message straight into bytes, so it bypasses poll_transmit and is
  // not counted in transmissions_.
  if (!engine_->send_to(peer, data, now(), bytes) || bytes.empty()) return false;
  to_wire(bytes);
  flush();
  return true;
}

void TurnDriver::begin_delete() {
  // Set before the request so that the end of a Ready allocation, however it arrives, is reported
  // as Closed and not Expired.
  deleting_ = true;
  (void)engine_->delete_allocation(now());
  flush();
}

}  // namespace testing_turn
