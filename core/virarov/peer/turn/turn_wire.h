// The wires to a TURN server: a connected UDP socket, DTLS over it, or a TCP stream with or
// without TLS. Every socket passes the protect hook before it sends anything.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "core/virarov/model/turn_uri/turn_server_config.h"
#include "core/virarov/peer/socket/shared_udp_socket.h"
#include "lib/stun/address.h"
#include "lib/tls/tls.h"
#include "lib/turn/stream_framing.h"

namespace orvane::virarov::peer::turn {

using peer::socket::ProtectHook;

enum class TurnFailure : std::uint8_t {
  AuthOrUnreachable = 0,
  QuotaReached = 1,
  Protect = 2,
  Bind = 3,
  Expired = 4,
  TlsConfig = 5,
  TlsVerify = 6,
};
std::string_view to_string(TurnFailure failure);

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset();

 private:
  int fd_ = -1;
};

struct StreamWire {
  static constexpr std::size_t kDataLimit = 65536;
  static constexpr std::size_t kControlLimit = 262144;
  static constexpr std::size_t kTlsOverhead = 64;

  std::optional<tls::TlsClient> tls;
  ::turn::StreamFramer inbound;
  std::vector<std::uint8_t> outbound;
  std::size_t written = 0;
  std::uint64_t dropped_frames = 0;
  Fd stream;
  bool connected = false;

  // Pads ChannelData, drops a frame over the backlog limit (counted, still "accepted"), encrypts
  // with TLS. Nothing is sent here.
  bool queue_frame(std::vector<std::uint8_t> frame);
  // Writes what the socket takes; false on a hard error.
  bool write();
  std::size_t unwritten() const { return outbound.size() - written; }
  bool idle() const { return connected && unwritten() == 0; }
};

struct DtlsWire {
  tls::DtlsClient client;
  Fd socket;
  stun::SocketAddress server;
  bool handshake_pending = true;
  std::uint64_t dropped_datagrams = 0;

  void send_ready();
  // False when the failure is a refused server certificate.
  bool classify() const { return !client.certificate_refused(); }
};

struct UdpWire {
  Fd socket;
};

using Wire = std::variant<UdpWire, std::unique_ptr<DtlsWire>, std::unique_ptr<StreamWire>>;

// Graceful close: TLS close notification or DTLS close alert, then a flush.
void close_wire(Wire& wire);
int wire_fd(const Wire& wire);

tl::expected<Fd, TurnFailure> open_udp(const stun::SocketAddress& server,
                                       const ProtectHook& protect);
tl::expected<std::unique_ptr<StreamWire>, TurnFailure> open_stream(
    const stun::SocketAddress& server, std::optional<tls::TlsClient> tls,
    const ProtectHook& protect);
// One send on a connected socket; failures are logged and swallowed.
void send_on(int fd, std::span<const std::uint8_t> bytes);
// Sends only what is addressed to the server.
void send_datagram(int fd, const stun::SocketAddress& server, const stun::SocketAddress& dest,
                   std::span<const std::uint8_t> bytes);

tl::expected<tls::RootStore, tls::Error> root_store(const model::TurnTlsRoots& roots);
// TLS 1.2 and 1.3 against the store.
tl::expected<tls::ClientConfig, tls::Error> config_for(const tls::RootStore& store,
                                                       tls::Protocol protocol = tls::Protocol::Tls);
// Built once per process on first use; the first result, success or error, is kept.
const tl::expected<tls::ClientConfig, tls::Error>& web_pki_tls_config();

// The DTLS record walk: whole records only, each type 20..23 with version major 0xFE.
bool is_whole_dtls_records(std::span<const std::uint8_t> datagram);

}  // namespace orvane::virarov::peer::turn
