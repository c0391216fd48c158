/*
 * Provides real loopback TCP endpoints that play the server's part in relay client tests. The
 * scripted server polls its listener on one thread and gives each accepted connection a thread of
 * its own, where the script drives a raw peer. That peer answers the WebSocket upgrade and handles
 * frames by hand, keeping surplus received bytes in buf_ for the next call, so a script must
 * upgrade before it reads frames. Other fixtures offer addresses where connecting doesn't succeed
 * normally, such as a listener whose accept queue is full.
 */
#include "scripted_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "core/relay_client/messages.h"
#include "core/relay_client/ws.h"

namespace orvane::relay_client::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The port is left at zero, so the kernel picks a free one and getsockname reads it back; parallel
// tests then can't collide. The caller owns the returned descriptor.
std::pair<int, std::uint16_t> listen_loopback(int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("test listener");
  }
  return {fd, ntohs(addr.sin_port)};
}

}  // namespace

// Waits until buf_ holds at least n bytes, and may leave more there. A timeout, a closed
// connection or a receive error gives false, and what had arrived stays buffered.
bool RawPeer::fill(std::size_t n, std::chrono::milliseconds limit) {
  // One deadline covers the whole loop, so a sender that trickles bytes can't extend the wait.
  const auto deadline = Clock::now() + limit;
  std::uint8_t chunk[4096];
  while (buf_.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Returning here also keeps a negative timeout, which means wait forever, away from poll.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    buf_.insert(buf_.end(), chunk, chunk + got);
  }
  return true;
}

bool RawPeer::upgrade() {
  std::string text;
  while (text.find("\r\n\r\n") == std::string::npos) {
    // Asking for one byte more than is held forces a fresh read on each pass. The five seconds
    // apply per pass, not to the whole request.
    if (!fill(buf_.size() + 1, std::chrono::seconds(5))) return false;
    text.assign(buf_.begin(), buf_.end());
  }
  const std::size_t end = text.find("\r\n\r\n") + 4;
  // Only the request is removed. Bytes after the blank line may already belong to the first frame
  // and must stay.
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(end));
  const std::string marker = "Sec-WebSocket-Key: ";
  const std::size_t at = text.find(marker);
  if (at == std::string::npos) return false;
  // The header name is matched exactly, case included. The line end is sure to be found, because
  // the text contains the blank line that closes the headers.
  const std::string key = text.substr(at + marker.size(), text.find("\r\n", at) - at - marker.size());
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " + ws::accept_key(key) + "\r\n\r\n";
  send_raw({reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()});
  return true;
}

// Builds an unmasked frame, as the protocol requires from a server. Nothing is checked, so a
// script can also produce frames that break the rules, and fin = false starts or continues a
// fragmented message.
std::vector<std::uint8_t> RawPeer::encode(std::uint8_t opcode,
                                          std::span<const std::uint8_t> payload, bool fin) {
  std::vector<std::uint8_t> out;
  out.push_back(static_cast<std::uint8_t>((fin ? 0x80 : 0) | opcode));
  if (payload.size() < 126) {
    out.push_back(static_cast<std::uint8_t>(payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    // Lengths are big-endian: 300 is written as 126, 0x01, 0x2C. From 65536 up, the eight-byte
    // form below is used.
    out.push_back(126);
    out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(payload.size()));
  } else {
    out.push_back(127);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(payload.size() >> (8 * i)));
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

void RawPeer::send_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload, bool fin) {
  send_raw(encode(opcode, payload, fin));
}

void RawPeer::send_raw(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a signal that would end the test process. The caller
    // isn't told about a failure.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

// Nothing leaves buf_ until the whole frame has arrived, so after a timeout the next call starts
// again at the same frame. The limit applies to each wait, and a frame with an extended length has
// three of them.
std::optional<Frame> RawPeer::read_frame(std::chrono::milliseconds limit) {
  if (!fill(2, limit)) return std::nullopt;
  Frame f;
  f.fin = (buf_[0] & 0x80) != 0;
  f.opcode = buf_[0] & 0x0F;
  const bool masked = (buf_[1] & 0x80) != 0;
  std::uint64_t len = buf_[1] & 0x7F;
  std::size_t header = 2;
  if (len == 126) {
    if (!fill(4, limit)) return std::nullopt;
    len = (std::uint64_t{buf_[2]} << 8) | buf_[3];
    header = 4;
  } else if (len == 127) {
    if (!fill(10, limit)) return std::nullopt;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | buf_[2 + i];
    header = 10;
  }
  // The mask follows the length field, so its position is saved before the header grows. For a
  // masked 300-byte payload the mask is at 4 and the payload at 8.
  const std::size_t mask_at = header;
  if (masked) header += 4;
  if (!fill(header + len, limit)) return std::nullopt;
  f.payload.assign(buf_.begin() + static_cast<long>(header),
                   buf_.begin() + static_cast<long>(header + len));
  if (masked) {
    for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= buf_[mask_at + i % 4];
  }
  // This must come after unmasking, which still reads the mask from buf_.
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(header + len));
  return f;
}

// Checks only the minimum length of 42 and type 6, not the magic or the token. The instance text
// must fit an auth response, at most 8190 bytes, because the result is dereferenced unchecked.
bool RawPeer::accept_auth(const std::string& instance) {
  auto f = read_frame();
  if (!f || f->payload.size() < 42 || f->payload[1] != 6) return false;
  send_binary(*messages::marshal_auth_response(instance));
  return true;
}

// Pending data has to be read before the end of the stream shows, and it is kept for a later
// read_frame. A receive error, such as a reset, counts as closed too.
bool RawPeer::wait_closed(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    std::uint8_t chunk[4096];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) return true;
    buf_.insert(buf_.end(), chunk, chunk + got);
  }
  return false;
}

ScriptedServer::ScriptedServer(Script script) {
  std::tie(listener_, port_) = listen_loopback(16);
  ::fcntl(listener_, F_SETFL, O_NONBLOCK);
  acceptor_ = std::thread([this, script = std::move(script)] {
    while (!stop_.load()) {
      pollfd p{listener_, POLLIN, 0};
      // The short poll lets the loop notice stop_ within about 10 ms when no client connects.
      if (::poll(&p, 1, 10) <= 0) continue;
      // The listener is non-blocking because a connection can vanish between poll and accept; a
      // blocking accept would then hold up shutdown. The accepted socket itself is blocking.
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard lock(mutex_);
        times_.push_back(Clock::now());
      }
      ++accepted_;
      // Each thread gets its own copy of the script, but anything the script captured by reference
      // is shared between connections.
      threads_.emplace_back([fd, script] {
        RawPeer peer(fd);
        script(peer);
        ::close(fd);
      });
    }
  });
}

// The acceptor is joined first, so threads_ can no longer grow while it is walked. Scripts aren't
// interrupted: one that never returns blocks this destructor.
ScriptedServer::~ScriptedServer() {
  stop_.store(true);
  acceptor_.join();
  for (auto& t : threads_) t.join();
  ::close(listener_);
}

SocketAddress ScriptedServer::address() const {
  return *SocketAddress::parse("127.0.0.1", port_);
}

std::vector<std::chrono::steady_clock::time_point> ScriptedServer::accept_times() {
  std::lock_guard lock(mutex_);
  return times_;
}

SocketAddress RefusedPort::address() const {
  return *SocketAddress::parse("127.0.0.1", held_.port());
}

FullBacklog::FullBacklog() {
  // Even a backlog of 0 leaves room for a connection on Linux, so the queue has to be filled by
  // real clients.
  std::tie(listener_, port_) = listen_loopback(0);
  // Fill the accept queue; further handshakes are left unanswered.
  for (int i = 0; i < 4; ++i) {
    // Non-blocking sockets are needed here, since connects that get no answer would otherwise
    // stall the constructor.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The sockets stay open for the fixture's lifetime to keep their places in the queue; nothing
    // ever accepts them.
    fillers_.push_back(fd);
  }
  ::usleep(50'000);
}

FullBacklog::~FullBacklog() {
  for (int fd : fillers_) ::close(fd);
  ::close(listener_);
}

SocketAddress FullBacklog::address() const {
  return *SocketAddress::parse("127.0.0.1", port_);
}

}  // namespace orvane::relay_client::testing
