/*
 * Opens the sockets that carry TURN traffic, queues and sends bytes on them, and sets up and
 * closes the secured variants. The two open functions hand back a non-blocking descriptor that the
 * protect hook has accepted. On a stream, queue_frame only fills the outbound buffer, through TLS
 * when present, and write later drains it from the offset in written, so partial sends resume
 * where they stopped. Datagrams have no such buffer: what the socket does not take at once is
 * lost. The closing functions choose trust roots for TLS and check the shape of DTLS datagrams.
 */
#include "core/virarov/peer/turn/turn_wire.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <spdlog/spdlog.h>

namespace orvane::virarov::peer::turn {

std::string_view to_string(TurnFailure failure) {
  switch (failure) {
    case TurnFailure::AuthOrUnreachable:
      return "AuthOrUnreachable";
    case TurnFailure::QuotaReached:
      return "QuotaReached";
    case TurnFailure::Protect:
      return "Protect";
    case TurnFailure::Bind:
      return "Bind";
    case TurnFailure::Expired:
      return "Expired";
    case TurnFailure::TlsConfig:
      return "TlsConfig";
    case TurnFailure::TlsVerify:
      return "TlsVerify";
  }
  return "Unknown";
}

void Fd::reset() {
  // Descriptor 0 is valid, so only negative values count as empty. Storing -1 afterwards makes a
  // second reset, or the destructor after a reset, do nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool is_data_frame(std::span<const std::uint8_t> f) {
  // ChannelData starts with a byte from 0x40 to 0x7F, and 0x0016 is the STUN type of a Send
  // indication; both carry peer payload. An Allocate request starts 00 03 and so counts as
  // control.
  return (!f.empty() && f[0] >= 0x40 && f[0] <= 0x7F) ||
         (f.size() >= 2 && f[0] == 0x00 && f[1] == 0x16);
}

}  // namespace

tl::expected<Fd, TurnFailure> open_udp(const stun::SocketAddress& server,
                                       const ProtectHook& protect) {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return tl::unexpected(TurnFailure::Bind);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // The zeroed address means any interface and port 0, so the kernel picks a free port.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) < 0) {
    return tl::unexpected(TurnFailure::Bind);
  }
  // An empty hook counts as a refusal. On this and each later early return, fd goes out of scope
  // and closes the socket.
  if (!protect || !protect(fd.get())) return tl::unexpected(TurnFailure::Protect);
  if (!set_nonblocking(fd.get())) return tl::unexpected(TurnFailure::Bind);
  sockaddr_storage ss{};
  const auto len = server.to_sockaddr(ss);
  // Connecting a UDP socket sends nothing, but it fixes the peer: send then needs no address, and
  // the kernel delivers only datagrams that come from the server.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) < 0) {
    return tl::unexpected(TurnFailure::Bind);
  }
  return fd;
}

tl::expected<std::unique_ptr<StreamWire>, TurnFailure> open_stream(
    const stun::SocketAddress& server, std::optional<tls::TlsClient> tls,
    const ProtectHook& protect) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return tl::unexpected(TurnFailure::Bind);
  // Connecting a TCP socket already sends a packet, so the hook has to run before connect.
  if (!protect || !protect(fd.get())) return tl::unexpected(TurnFailure::Protect);
  const int one = 1;
  if (!set_nonblocking(fd.get()) ||
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0) {
    return tl::unexpected(TurnFailure::Bind);
  }
  sockaddr_storage ss{};
  const auto len = server.to_sockaddr(ss);
  // Stays true only if connect finishes at once. On a non-blocking socket it usually reports
  // EINPROGRESS, and write then holds the bytes back until connected is set.
  bool connected = true;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) < 0) {
    // A connect under way is told by name: the numbers differ between systems.
    if (errno != EINPROGRESS && errno != EAGAIN && errno != EWOULDBLOCK) {
      return tl::unexpected(TurnFailure::AuthOrUnreachable);
    }
    connected = false;
  }
  auto wire = std::make_unique<StreamWire>();
  wire->tls = std::move(tls);
  wire->stream = std::move(fd);
  wire->connected = connected;
  return wire;
}

void send_on(int fd, std::span<const std::uint8_t> bytes) {
  // MSG_NOSIGNAL turns a broken connection into an error return; without it the process could be
  // killed by SIGPIPE.
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) >= 0) return;
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    spdlog::debug("TURN socket full; datagram dropped");
  } else {
    spdlog::debug("TURN send failed; datagram dropped");
  }
}

void send_datagram(int fd, const stun::SocketAddress& server, const stun::SocketAddress& dest,
                   std::span<const std::uint8_t> bytes) {
  // The socket is connected, so the bytes would reach the server whatever dest says. A mismatch
  // must therefore be dropped here.
  if (dest != server) {
    spdlog::debug("dropping TURN transmit not addressed to the server");
    return;
  }
  send_on(fd, bytes);
}

bool StreamWire::queue_frame(std::vector<std::uint8_t> frame) {
  ::turn::pad_channel_data(frame);
  // Control frames get the larger limit, so they still pass when payload has filled its share:
  // with 100000 bytes waiting, a data frame is dropped but a small control frame is queued.
  const std::size_t limit = is_data_frame(frame) ? kDataLimit : kControlLimit;
  // Counts the frame after padding and allows for TLS growth. With 65400 bytes unwritten, a
  // 100-byte data frame fits in plain TCP (65500) but is dropped under TLS (65564 is over 65536).
  const std::size_t backlog = unwritten() + frame.size() + (tls ? kTlsOverhead : 0);
  // The drop has to come before encryption and take the whole frame: a missing TLS record or half
  // a frame would break the stream for everything after it.
  if (backlog > limit) {
    ++dropped_frames;
    spdlog::debug("TURN stream backlog full; frame dropped");
    return true;
  }
  if (!tls) {
    outbound.insert(outbound.end(), frame.begin(), frame.end());
    return true;
  }
  if (!tls->write(frame)) return false;
  tls->take_outgoing(outbound);
  return true;
}

bool StreamWire::write() {
  if (!connected) return true;
  while (written < outbound.size()) {
    const auto n =
        ::send(stream.get(), outbound.data() + written, outbound.size() - written, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return false;
    }
    if (n == 0) return false;
    written += static_cast<std::size_t>(n);
  }
  if (written == outbound.size()) {
    outbound.clear();
    written = 0;
  } else if (written > outbound.size() / 2) {
    // Sent bytes are erased only once they pass half the buffer, which limits how often the rest
    // is shifted. Of 1000 bytes, 400 sent just leaves the offset at 400; 600 sent moves the last
    // 400 to the front.
    outbound.erase(outbound.begin(), outbound.begin() + static_cast<std::ptrdiff_t>(written));
    written = 0;
  }
  return true;
}

void DtlsWire::send_ready() {
  while (auto datagram = client.poll_transmit()) send_on(socket.get(), *datagram);
}

void close_wire(Wire& wire) {
  // A moved-from wire holds nothing.
  if (auto* d = std::get_if<std::unique_ptr<DtlsWire>>(&wire)) {
    if (!*d) return;
    (*d)->client.close();
    (*d)->send_ready();
  } else if (auto* s = std::get_if<std::unique_ptr<StreamWire>>(&wire)) {
    if (!*s) return;
    // The close notice follows frames already queued, and a single write is tried; what the socket
    // does not take then is not retried here.
    if ((*s)->tls) {
      (*s)->tls->close();
      (*s)->tls->take_outgoing((*s)->outbound);
    }
    (void)(*s)->write();
  }
}

// Unlike close_wire, this dereferences the pointer unchecked, so the wire must not be moved-from.
int wire_fd(const Wire& wire) {
  if (const auto* u = std::get_if<UdpWire>(&wire)) return u->socket.get();
  if (const auto* d = std::get_if<std::unique_ptr<DtlsWire>>(&wire)) return (*d)->socket.get();
  return std::get<std::unique_ptr<StreamWire>>(wire)->stream.get();
}

tl::expected<tls::RootStore, tls::Error> root_store(const model::TurnTlsRoots& roots) {
  if (roots.is_web_pki()) return tls::RootStore::built_in();
  const auto& custom = std::get<model::TurnTlsRoots::Custom>(roots.roots);
  // Missing or empty custom roots give a default-built store, not the built-in web roots.
  if (!custom || custom->empty()) return tls::RootStore();
  return tls::RootStore::from_der(*custom);
}

tl::expected<tls::ClientConfig, tls::Error> config_for(const tls::RootStore& store,
                                                       tls::Protocol protocol) {
  return tls::ClientConfig::create(protocol, store);
}

const tl::expected<tls::ClientConfig, tls::Error>& web_pki_tls_config() {
  static const tl::expected<tls::ClientConfig, tls::Error> config =
      config_for(tls::RootStore::built_in());
  return config;
}

bool is_whole_dtls_records(std::span<const std::uint8_t> d) {
  if (d.empty()) return false;
  std::size_t at = 0;
  while (at < d.size()) {
    const std::size_t rest = d.size() - at;
    // A record header is 13 bytes, so at least one byte must follow it.
    if (rest < 14) return false;
    if ((d[at] & 0xFC) != 0x14 || d[at + 1] != 0xFE) return false;
    // The length is big-endian in header bytes 11 and 12. In a 40-byte datagram, a length of 27
    // ends exactly at 40 and passes; 28 would run past the end and fails.
    const std::size_t len = (std::size_t{d[at + 11]} << 8) | d[at + 12];
    if (len + 13 > rest) return false;
    at += 13 + len;
  }
  return true;
}

}  // namespace orvane::virarov::peer::turn
