/*
 * Carries one DNS query to an upstream over a connected UDP socket and, when the answer is
 * truncated, again over TCP, as a state machine stepped by poll. The start function validates the
 * query, opens, protects and connects the socket and sends before it hands out an exchange. After
 * that poll picks the UDP or the TCP step by tcp_; each goes as far as the non-blocking socket
 * allows, and the TCP offsets live in members so the next call resumes there. Both accept an
 * answer only if it matches the id, opcode and question of the query.
 */
#include "core/virarov/dataplane/dns/protected_dns_exchange.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/virarov/dataplane/dns/dns_packet.h"
#include "core/virarov/dataplane/dns/readiness_set.h"

namespace orvane::virarov::dataplane {

namespace {

// Size of the fixed DNS header: a shorter answer cannot be parsed, so poll_tcp fails on the length
// prefix before it allocates.
constexpr std::size_t kMinTcpAnswer = 12;

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Reads errno, so build the error straight after the failing call; in start that is before ex is
// destroyed and closes its socket. The text is kept as a view: pass a literal.
ExchangeError io_error(std::string_view text) {
  return {ExchangeError::Kind::Io, text, errno};
}

// An interrupted call counts as not ready; the next poll repeats it.
bool would_block(int e) {
  return e == EAGAIN || e == EWOULDBLOCK || e == EINTR;
}

}  // namespace

tl::expected<ProtectedDnsExchange, ExchangeError> ProtectedDnsExchange::start(
    const net::SocketAddress& upstream, std::span<const std::uint8_t> query, DnsInstant deadline,
    const ProtectHook& udp_protect, ProtectHook tcp_protect) {
  const ExchangeError invalid{ExchangeError::Kind::InvalidInput, "invalid DNS exchange", 0};
  if (query.size() > dns::kMaxMessageSize || upstream.port == 0) return tl::unexpected(invalid);
  auto parsed = dns::Message::parse(query);
  // Exactly one question, because matches compares an answer with a single stored question.
  if (!parsed || parsed->header.qr || parsed->questions.size() != 1) return tl::unexpected(invalid);

  ProtectedDnsExchange ex;
  const int family = upstream.ip.is_v6() ? AF_INET6 : AF_INET;
  ex.fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (ex.fd_ < 0) return tl::unexpected(io_error("DNS socket failed"));
  sockaddr_storage any{};
  any.ss_family = static_cast<sa_family_t>(family);
  const socklen_t any_len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  // The zeroed address means any interface and port 0, so the kernel picks the local port here,
  // before the hook sees the socket.
  if (::bind(ex.fd_, reinterpret_cast<sockaddr*>(&any), any_len) != 0)
    return tl::unexpected(io_error("DNS socket bind failed"));
  // Protection precedes connect and send, so no query leaves by a socket the platform refused. A
  // missing hook counts as a refusal. On an error return the destructor of ex closes the
  // descriptor.
  if (!udp_protect || !udp_protect(ex.fd_))
    return tl::unexpected(
        ExchangeError{ExchangeError::Kind::PermissionDenied, "DNS socket protection refused", 0});
  if (!set_nonblocking(ex.fd_)) return tl::unexpected(io_error("DNS socket setup failed"));
  sockaddr_storage to{};
  const socklen_t to_len = upstream.to_sockaddr(to);
  if (::connect(ex.fd_, reinterpret_cast<sockaddr*>(&to), to_len) != 0)
    return tl::unexpected(io_error("DNS socket connect failed"));
  if (::send(ex.fd_, query.data(), query.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(query.size()))
    return tl::unexpected(io_error("DNS query send failed"));

  // Kept because the TCP fallback sends the same bytes, id included, a second time.
  ex.query_.assign(query.begin(), query.end());
  ex.id_ = parsed->header.id;
  ex.opcode_ = parsed->header.opcode;
  ex.question_ = parsed->questions.front();
  ex.deadline_ = deadline;
  ex.upstream_ = upstream;
  ex.tcp_protect_ = std::move(tcp_protect);
  return ex;
}

ProtectedDnsExchange::ProtectedDnsExchange(ProtectedDnsExchange&& o) noexcept {
  *this = std::move(o);
}

// Closes the socket held here, then takes the other one and leaves -1 behind, so that one object
// owns each descriptor. Fields are moved one by one: a new member has to be added here or a move
// loses it.
ProtectedDnsExchange& ProtectedDnsExchange::operator=(ProtectedDnsExchange&& o) noexcept {
  if (this == &o) return *this;
  close_fd();
  query_ = std::move(o.query_);
  fd_ = o.fd_;
  o.fd_ = -1;
  tcp_ = o.tcp_;
  connected_ = o.connected_;
  out_ = std::move(o.out_);
  written_ = o.written_;
  len_buf_[0] = o.len_buf_[0];
  len_buf_[1] = o.len_buf_[1];
  len_read_ = o.len_read_;
  answer_ = std::move(o.answer_);
  answer_read_ = o.answer_read_;
  deadline_ = o.deadline_;
  upstream_ = o.upstream_;
  question_ = std::move(o.question_);
  id_ = o.id_;
  opcode_ = o.opcode_;
  tcp_protect_ = std::move(o.tcp_protect_);
  tcp_fallback_ = o.tcp_fallback_;
  return *this;
}

ProtectedDnsExchange::~ProtectedDnsExchange() {
  close_fd();
}

void ProtectedDnsExchange::close_fd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// On TCP, write readiness stands for a finished connect as well as for room to send. The result
// changes as the exchange advances, so a watch has to be renewed after a poll.
std::uint32_t ProtectedDnsExchange::wanted_events() const {
  if (!tcp_) return ReadinessSet::kRead;
  if (!connected_ || written_ < out_.size()) return ReadinessSet::kWrite;
  return ReadinessSet::kRead;
}

std::optional<dns::Message> ProtectedDnsExchange::matches(
    std::span<const std::uint8_t> answer) const {
  auto parsed = dns::Message::parse(answer);
  if (!parsed || !dns_packet::answers(*parsed, id_, opcode_, question_)) return std::nullopt;
  return std::move(*parsed);
}

ProtectedDnsExchange::Poll ProtectedDnsExchange::poll(DnsInstant now) {
  // One deadline covers UDP and TCP together; the fallback gets no extra time.
  if (now >= deadline_) return Failed{};
  return tcp_ ? poll_tcp() : poll_udp();
}

ProtectedDnsExchange::Poll ProtectedDnsExchange::poll_udp() {
  DnsBytes buf(dns::kMaxMessageSize);
  while (true) {
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return would_block(errno) ? Poll{Pending{}} : Poll{Failed{}};
    // Shrunk to this datagram for the parser; it must grow back before the next recv, which would
    // otherwise have too little room.
    buf.resize(static_cast<std::size_t>(n));
    auto answer = matches(buf);
    if (!answer) {
      // A stray datagram: keep waiting for the real answer.
      buf.resize(dns::kMaxMessageSize);
      continue;
    }
    if (!answer->header.tc || !tcp_fallback_) return buf;
    break;
  }
  // Truncated: one attempt over TCP.
  tcp_fallback_ = false;
  const int family = upstream_.ip.is_v6() ? AF_INET6 : AF_INET;
  const int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Failed{};
  if (!tcp_protect_ || !tcp_protect_(s) || !set_nonblocking(s)) {
    ::close(s);
    return Failed{};
  }
  sockaddr_storage to{};
  const socklen_t to_len = upstream_.to_sockaddr(to);
  // A non-blocking connect usually reports EINPROGRESS; poll_tcp learns later how it ended.
  if (::connect(s, reinterpret_cast<sockaddr*>(&to), to_len) != 0 && errno != EINPROGRESS &&
      errno != EAGAIN) {
    ::close(s);
    return Failed{};
  }
  // The UDP socket stays open until here, so the TCP socket has a different number and a readiness
  // watch sees the change of descriptor.
  close_fd();
  fd_ = s;
  tcp_ = true;
  out_.clear();
  // Big-endian length prefix: a query of 300 bytes starts with 0x01 0x2C.
  out_.push_back(static_cast<std::uint8_t>(query_.size() >> 8));
  out_.push_back(static_cast<std::uint8_t>(query_.size()));
  out_.insert(out_.end(), query_.begin(), query_.end());
  return Pending{};
}

ProtectedDnsExchange::Poll ProtectedDnsExchange::poll_tcp() {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return Failed{};
  if (!connected_) {
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    // SO_ERROR is also 0 while the connect is still under way; only a peer name shows that it has
    // finished.
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) return Pending{};
    connected_ = true;
  }
  while (written_ < out_.size()) {
    const ssize_t n = ::send(fd_, out_.data() + written_, out_.size() - written_, MSG_NOSIGNAL);
    if (n < 0) return would_block(errno) ? Poll{Pending{}} : Poll{Failed{}};
    if (n == 0) return Failed{};
    written_ += static_cast<std::size_t>(n);
  }
  while (len_read_ < 2) {
    const ssize_t n = ::recv(fd_, len_buf_ + len_read_, 2 - len_read_, 0);
    if (n < 0) return would_block(errno) ? Poll{Pending{}} : Poll{Failed{}};
    if (n == 0) return Failed{};
    len_read_ += static_cast<std::size_t>(n);
    if (len_read_ == 2) {
      // Prefix bytes 0x02 0x10 give 512 + 16 = 528 bytes to read.
      const std::size_t want = (std::size_t{len_buf_[0]} << 8) | len_buf_[1];
      if (want < kMinTcpAnswer) return Failed{};
      answer_.assign(want, 0);
    }
  }
  while (answer_read_ < answer_.size()) {
    const ssize_t n = ::recv(fd_, answer_.data() + answer_read_, answer_.size() - answer_read_, 0);
    if (n < 0) return would_block(errno) ? Poll{Pending{}} : Poll{Failed{}};
    if (n == 0) return Failed{};
    answer_read_ += static_cast<std::size_t>(n);
  }
  // Unlike a stray datagram, a wrong answer here ends the exchange, as no second message is read
  // from the stream.
  if (!matches(answer_)) return Failed{};
  return std::move(answer_);
}

}  // namespace orvane::virarov::dataplane
