// A relay server inside the process on a loopback listener, speaking the server side of the relay
// protocol: admits any Auth (or only tokens signed with a key it is given), forwards Transport
// frames between its clients, sends health checks and reports the presence of watched peers. For
// tests and benchmarks; the product never starts it. Plain WebSocket by default ("rel://"), or
// WebSocket over TLS ("rels://") with a certificate the test made.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace orvane::relay_client {

class FakeRelayServer {
 public:
  static std::unique_ptr<FakeRelayServer> start();
  static std::unique_ptr<FakeRelayServer> start_with_instance_url(std::string instance_url);
  static std::unique_ptr<FakeRelayServer> start_with_health_interval(
      std::chrono::steady_clock::duration interval);
  // Listens on `ipv4_address`:`port` (0: any free port) instead of loopback, for peers in other
  // network namespaces; the dial URL names that address. With `instance_url` the server answers
  // Auth with that instance address instead of its dial URL (a server restarted as another
  // instance, or one instance behind a shared name).
  static std::unique_ptr<FakeRelayServer> start_on(
      const std::string& ipv4_address, std::uint16_t port = 0,
      std::optional<std::string> instance_url = std::nullopt);

  // The server's certificate chain and private key, in PEM.
  struct TlsIdentity {
    std::string cert_pem;
    std::string key_pem;
  };
  // Speaks TLS on `ipv4_address`:`port`; the dial URL is "rels://{address}:{port}", so the
  // certificate must name the address. Throws when the identity does not load. Health checks go
  // out every `health_interval` (2 s when none is given).
  static std::unique_ptr<FakeRelayServer> start_tls(
      const TlsIdentity& identity, const std::string& ipv4_address = "127.0.0.1",
      std::uint16_t port = 0, std::optional<std::string> instance_url = std::nullopt,
      std::optional<std::chrono::steady_clock::duration> health_interval = std::nullopt);

  FakeRelayServer(const FakeRelayServer&) = delete;
  FakeRelayServer& operator=(const FakeRelayServer&) = delete;
  ~FakeRelayServer();

  // "rel://127.0.0.1:{port}" ("rels://" with TLS)
  const std::string& dial_url() const { return dial_url_; }
  // The address the server reports in its AuthResponse: the dial URL unless one was given.
  const std::string& instance_url() const { return instance_url_; }
  std::uint16_t port() const { return port_; }

  // Transport frames handed on to a registered peer so far.
  std::uint64_t forwarded_frames() const;

  // From now on admits only an Auth whose token is signed with `key` (HMAC-SHA256 over its
  // payload, the expiry in Unix seconds) and has not expired; any other is closed unanswered.
  // Without it every token is admitted.
  void require_token_key(std::span<const std::uint8_t> key);

  // Marks the peer offline and tells its watchers; its own registration stays.
  void signal_peer_offline(std::string_view key_text);
  void stop();

  struct State;
  struct Tls;

 private:
  FakeRelayServer(std::optional<std::string> instance_url,
                  std::chrono::steady_clock::duration health_interval,
                  const std::string& bind_address = "127.0.0.1", std::uint16_t bind_port = 0,
                  std::shared_ptr<Tls> tls = nullptr);

  std::string dial_url_;
  std::string instance_url_;
  std::uint16_t port_ = 0;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<State> state_;
  std::thread accept_thread_;
  std::thread health_thread_;
};

}  // namespace orvane::relay_client
