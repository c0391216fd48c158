// TLS and DTLS 1.2 clients on in-memory transports: the caller moves bytes between the client
// and its socket, so the clients fit sans-IO engines. Trust is always an explicit root store of
// ours; the system's default verify paths are never consulted.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

struct x509_store_st;
struct ssl_ctx_st;

namespace tls {

// Setting-up errors. Fixed texts that never quote input, so they are also the redacted form.
enum class Error {
  InvalidServerName,
  BadCertificate,
  RootsUnreadable,
  Config,
  Session,
};
std::string_view to_string(Error error);

// Why a running session stopped. Sticky: once failed, every later call returns the same.
enum class Failure {
  CertificateRefused,  // the server's certificate did not verify for the server name
  Protocol,            // any other handshake or record error, including a fatal alert
  Closed,              // the server closed the session (close_notify)
  NotReady,            // application data before the handshake completed (DTLS)
};
std::string_view to_string(Failure failure);

// Trust anchors, shared read-only between configurations.
class RootStore {
 public:
  // An empty store: nothing verifies against it.
  RootStore();
  // Every CERTIFICATE block of the text; any block that does not parse fails the whole call.
  static tl::expected<RootStore, Error> from_pem(std::string_view pem);
  // DER certificates in order; the first one that does not parse fails the whole call.
  static tl::expected<RootStore, Error> from_der(std::span<const std::vector<std::uint8_t>> certs);
  // A PEM bundle file, e.g. a private CA of a self-hosted server.
  static tl::expected<RootStore, Error> load_file(const std::filesystem::path& path);
  // The public web roots built into the client; parsed once and shared.
  static const RootStore& built_in();

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  x509_store_st* native() const { return store_.get(); }

 private:
  std::shared_ptr<x509_store_st> store_;
  std::size_t count_ = 0;
};

// The name a certificate must carry. A DNS name is also sent as SNI; an IP literal is not,
// and the certificate must name that address.
class ServerName {
 public:
  // `host` without brackets (brackets around an IPv6 literal are accepted and removed).
  static tl::expected<ServerName, Error> parse(std::string_view host);
  bool is_ip() const { return is_ip_; }
  // The name as given, letter case kept; for a DNS name without its final dot.
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  bool is_ip_ = false;
};

enum class Protocol { Tls, Dtls };

// One client configuration (TLS 1.2 and 1.3, or DTLS 1.2), shareable between sessions.
class ClientConfig {
 public:
  static tl::expected<ClientConfig, Error> create(Protocol protocol, const RootStore& roots,
                                                  const std::vector<std::string>& alpn = {});
  Protocol protocol() const { return protocol_; }
  ssl_ctx_st* native() const { return ctx_.get(); }

 private:
  std::shared_ptr<ssl_ctx_st> ctx_;
  Protocol protocol_ = Protocol::Tls;
};

// True when `datagram` is exactly a sequence of whole DTLS records (content types 20 to 23,
// version major byte 0xFE, each length within the datagram). A cheap check before handing
// bytes that share a socket to the DTLS client.
bool is_dtls_records(std::span<const std::uint8_t> datagram);

// A TLS client over a byte stream.
class TlsClient {
 public:
  // Starts the handshake: the ClientHello is ready in the outgoing records.
  static tl::expected<TlsClient, Error> create(const ClientConfig& config, const ServerName& name);
  TlsClient(TlsClient&&) noexcept;
  TlsClient& operator=(TlsClient&&) noexcept;
  ~TlsClient();

  // Takes every byte received from the server and advances the handshake.
  tl::expected<void, Failure> receive(std::span<const std::uint8_t> ciphertext);
  // Decrypted bytes into `out`; 0 when none are ready now.
  tl::expected<std::size_t, Failure> read(std::span<std::uint8_t> out);
  // Plaintext for the server; held inside until the handshake completes.
  tl::expected<void, Failure> write(std::span<const std::uint8_t> plaintext);
  // Appends every record ready for the server (handshake, data, alerts) to `out`.
  void take_outgoing(std::vector<std::uint8_t>& out);
  bool handshake_complete() const;
  std::optional<Failure> failure() const;
  // Queues close_notify.
  void close();

 private:
  struct Impl;
  explicit TlsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A DTLS 1.2 client over datagrams. Retransmission follows OpenSSL's own timer
// (DTLSv1_get_timeout / DTLSv1_handle_timeout); `now` places its deadline on the caller's clock.
class DtlsClient {
 public:
  using Time = std::chrono::steady_clock::time_point;

  static tl::expected<DtlsClient, Error> create(const ClientConfig& config, const ServerName& name,
                                                Time now);
  DtlsClient(DtlsClient&&) noexcept;
  DtlsClient& operator=(DtlsClient&&) noexcept;
  ~DtlsClient();

  // One datagram from the server; each decrypted application record is appended to `messages`.
  tl::expected<void, Failure> receive(std::span<const std::uint8_t> datagram, Time now,
                                      std::vector<std::vector<std::uint8_t>>& messages);
  // One application record.
  tl::expected<void, Failure> send(std::span<const std::uint8_t> plaintext);
  // The next datagram for the server.
  std::optional<std::vector<std::uint8_t>> poll_transmit();
  // When handle_timeout must run next; absent when no retransmission is pending.
  std::optional<Time> next_timeout(Time now) const;
  tl::expected<void, Failure> handle_timeout(Time now);
  bool handshake_complete() const;
  std::optional<Failure> failure() const;
  // True when the session failed because the server's certificate was refused.
  bool certificate_refused() const;
  // Queues the close alert.
  void close();

 private:
  struct Impl;
  explicit DtlsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tls
