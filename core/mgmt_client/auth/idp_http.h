// The identity provider's HTTP client: one HTTPS form post per request, the complete reply
// whatever its status, and errors that say only what failed and whether the request may have
// reached the provider (a rotating refresh credential must never be replayed once it may have
// been used).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "core/grpc_transport/protected_dns.h"
#include "core/grpc_transport/socket_protector.h"
#include "lib/async/clock.h"
#include "lib/secret/secret.h"

namespace orvane::mgmt_client::auth {

inline constexpr std::size_t IDP_RESPONSE_LIMIT = 1048576;
inline constexpr std::chrono::seconds DEFAULT_IDP_REQUEST_TIMEOUT{10};

enum class IdpHttpErrorKind : std::uint8_t { TimedOut = 0, Transport = 1, ResponseTooLarge = 2 };

struct IdpHttpError {
  bool possibly_submitted = false;
  IdpHttpErrorKind kind = IdpHttpErrorKind::Transport;

  static IdpHttpError submitted(IdpHttpErrorKind kind) { return {true, kind}; }
  static IdpHttpError not_submitted(IdpHttpErrorKind kind) { return {false, kind}; }
  std::string_view message() const;
  std::string_view redacted() const { return message(); }
  friend bool operator==(const IdpHttpError&, const IdpHttpError&) = default;
};

using FormField = std::pair<secret::String, secret::String>;

// One form post, or a GET of the endpoint as it stands (the browser sign-in's check of what the
// provider makes of its redirect). Every text is wiped when the request is destroyed.
struct IdpRequest {
  enum class Method : std::uint8_t { Post = 0, Get = 1 };
  Method method = Method::Post;
  secret::String endpoint;
  std::vector<FormField> form_fields;
  std::optional<std::pair<secret::String, secret::String>> basic_auth;
  std::optional<std::chrono::nanoseconds> timeout;

  // Sets (or replaces) the Basic authorization pair; user and password are used as given.
  IdpRequest with_basic_auth(std::string_view user, std::string_view password) &&;
  void add_field(std::string_view name, std::string_view value) {
    form_fields.emplace_back(secret::String(name), secret::String(value));
  }
  // Counts and "[redacted]" only.
  std::string debug() const;
};

// One complete reply; the body is wiped when released.
struct IdpResponse {
  std::uint16_t status = 0;
  secret::Bytes body;

  std::string_view body_text() const {
    return {reinterpret_cast<const char*>(body.data()), body.size()};
  }
  std::string debug() const;
};

using IdpResult = tl::expected<IdpResponse, IdpHttpError>;

class IdpHttpClient {
 public:
  virtual ~IdpHttpClient() = default;
  // Consumes the request (a GET when it says so). Dropping the pending post closes its
  // connection and wipes the request.
  virtual boost::asio::awaitable<IdpResult> post_form(IdpRequest request) const = 0;
};

using SharedIdpHttpClient = std::shared_ptr<const IdpHttpClient>;

// Appends `chunk` to `body` unless that would take it past IDP_RESPONSE_LIMIT; nothing is
// appended then.
tl::expected<void, IdpHttpError> append_idp_response_chunk(secret::Bytes& body,
                                                           std::span<const std::uint8_t> chunk);

// The form body: each name and value form-urlencoded, pairs joined by "&".
secret::String encode_form(const std::vector<FormField>& fields);

// The "host" value of an endpoint: the host (bracketed when it holds ":"), and ":port" only for
// an explicit port other than 443.
std::string endpoint_authority(std::string_view host, std::optional<std::uint16_t> port);

// The request bytes as they go on the wire, for a target, authority and body built above.
secret::Bytes build_http1_request(std::string_view target, std::string_view authority,
                                  const IdpRequest& request, std::string_view body);

// Runs `post` under `limit` on `clock`; a limit that cannot be added to now sets no deadline.
// Expiry is TimedOut, possibly submitted.
boost::asio::awaitable<IdpResult> post_with_deadline(const async::Clock& clock,
                                                     std::chrono::nanoseconds limit,
                                                     boost::asio::awaitable<IdpResult> post);

struct ProtectedIdpHttpOptions {
  // PEM roots added to the built-in ones for the provider's certificate; the process-wide
  // setting when none.
  std::optional<std::string> extra_roots_pem;
  std::shared_ptr<async::Clock> clock = async::SystemClock::shared();
};

// Resolves through the protected DNS source, connects protected sockets, speaks HTTP/1.1 over
// one TLS connection per post. Keeps no pool, cache or cookies.
class ProtectedIdpHttpClient final : public IdpHttpClient {
 public:
  ProtectedIdpHttpClient(grpc_transport::ProtectedDnsSource dns,
                         grpc_transport::SharedProtector protector,
                         ProtectedIdpHttpOptions options = {})
      : dns_(std::move(dns)), protector_(std::move(protector)), options_(std::move(options)) {}

  boost::asio::awaitable<IdpResult> post_form(IdpRequest request) const override;
  // Without the deadline of post_form.
  boost::asio::awaitable<IdpResult> post_form_inner(IdpRequest request) const;

  std::string debug() const { return "ProtectedIdpHttpClient(..)"; }

 private:
  grpc_transport::ProtectedDnsSource dns_;
  grpc_transport::SharedProtector protector_;
  ProtectedIdpHttpOptions options_;
};

// The same exchange over the platform's ordinary resolver and sockets; nothing in the product
// builds it.
class GeneralIdpHttpClient final : public IdpHttpClient {
 public:
  static tl::expected<std::shared_ptr<GeneralIdpHttpClient>, IdpHttpError> create(
      std::optional<std::string> extra_roots_pem = std::nullopt);

  boost::asio::awaitable<IdpResult> post_form(IdpRequest request) const override;
  std::string debug() const { return "GeneralIdpHttpClient(..)"; }

  struct Impl;
  explicit GeneralIdpHttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvane::mgmt_client::auth
