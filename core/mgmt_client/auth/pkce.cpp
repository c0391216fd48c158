/*
 * Signs a user in with the OAuth authorization-code flow with PKCE, receiving the code on a local
 * listening socket. prepare() opens the listeners first and then builds the authorization URL, so
 * the port named in the URL is already ours. authorize() has the delegate open that URL, waits for
 * the callback, exchanges the code for tokens and answers the browser, the last three under one
 * deadline. The state and verifier made in prepared_for() travel with the listeners until the
 * callback and the exchange need them. The exchange tries two ways of sending client credentials,
 * and finish_token() validates the chosen JWT before any tokens are returned.
 */
#include "core/mgmt_client/auth/pkce.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/sha.h>
#include <sodium.h>

#include <boost/asio/this_coro.hpp>

#include "core/mgmt_client/auth/json_reader.h"
#include "core/mgmt_client/auth/port_holder.h"
#include "lib/async/time.h"
#include "lib/secret/encoding.h"

namespace orvane::mgmt_client::auth {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace pkce {

// Applied to the client id and secret before Basic authentication joins them with a colon: a colon
// inside the id becomes %3A and cannot be mistaken for the separator.
std::string query_escape(std::string_view text) {
  return url::form_urlencode(text);
}

// Returns 2 * n lowercase hex characters for n random bytes: the byte 0xa7 becomes "a7". The
// intermediate buffers are secret types too, so the value does not pass through a plain string
// here.
secret::String random_hex(std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  secret::Bytes bytes(n);
  randombytes_buf(bytes.data(), n);
  secret::Bytes text(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    text.data()[2 * i] = static_cast<std::uint8_t>(kDigits[bytes.data()[i] >> 4]);
    text.data()[2 * i + 1] = static_cast<std::uint8_t>(kDigits[bytes.data()[i] & 15]);
  }
  return secret::String({reinterpret_cast<const char*>(text.data()), text.size()});
}

// The hash covers the verifier's text exactly as it is later sent in the code_verifier field, not
// the random bytes behind its hex digits. Hashing anything else would make the provider's
// comparison fail.
std::string code_challenge(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return secret::base64url_encode(std::span<const std::uint8_t>(digest));
}

}  // namespace pkce

// Success here means readable JSON, not a granted token: an error reported by the provider lands
// in wire.error, which callers must check themselves.
tl::expected<PkceTokenWire, JsonError> parse_pkce_token_wire(std::string_view body) {
  auto document = json::parse(body);
  if (!document) return tl::unexpected(document.error());
  json::StructReader reader(*document, "PkceTokenWire");
  PkceTokenWire wire;
  // Each later step runs only while ok holds, so the first failure is the one returned.
  tl::expected<void, JsonError> ok = reader.check_object();
  if (ok) ok = reader.string("access_token", wire.access_token);
  if (ok) ok = reader.string("id_token", wire.id_token);
  if (ok) ok = reader.string("refresh_token", wire.refresh_token);
  if (ok) ok = reader.string("token_type", wire.token_type);
  if (ok) ok = reader.int64("expires_in", wire.expires_in);
  if (ok) ok = reader.string("error", wire.error);
  if (!ok) return tl::unexpected(ok.error());
  return wire;
}

std::string PkceAuthorization::debug() const {
  return "PkceAuthorization { config: " + config.debug() + ", http: IdpHttpClient(..) }";
}

// The pairs hold views into config and the arguments, which must stay alive until they have been
// appended. The challenge must come from the verifier that the exchange will send, and
// redirect_uri must be the same string in both places.
tl::expected<std::string, AuthError> PkceAuthorization::authorization_url(
    const PkceProviderConfig& config, std::string_view redirect_uri, std::string_view state,
    std::string_view challenge) {
  auto endpoint = url::Url::parse(config.authorization_endpoint);
  if (!endpoint)
    return tl::unexpected(AuthError::of(AuthError::Kind::InvalidAuthorizationEndpoint));
  std::vector<std::pair<std::string_view, std::string_view>> pairs = {
      {"response_type", "code"},
      {"client_id", config.client_id.reveal()},
      {"redirect_uri", redirect_uri},
      {"scope", config.scope},
      {"state", state},
      {"code_challenge_method", "S256"},
      {"code_challenge", challenge},
      {"audience", config.audience},
  };
  // Unless disabled, login_flag 0 adds prompt=login and 1 adds max_age=0, two ways of asking for a
  // fresh login. Any other value adds neither.
  if (!config.disable_prompt_login && config.login_flag == 0) pairs.emplace_back("prompt", "login");
  if (!config.disable_prompt_login && config.login_flag == 1) pairs.emplace_back("max_age", "0");
  endpoint->append_query_pairs(pairs);
  return endpoint->href();
}

namespace {

// The address family or the address is missing on this machine: such an address is skipped.
bool absent(int error) {
  return error == EAFNOSUPPORT || error == EADDRNOTAVAIL;
}

// A listening socket on `address`, or the errno that kept it from listening: in use at the
// bind, or at the listen when a socket sharing the address listened first.
tl::expected<int, int> listen_on(const tcp::endpoint& address, bool reuse) {
  const int family = address.address().is_v6() ? AF_INET6 : AF_INET;
  // Non-blocking from the start, because the descriptor is handed to an asio listener. On success
  // the caller owns it and must close it.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return tl::unexpected(errno);
  const int on = 1;
  // SO_REUSEADDR only lets the bind pass over TIME_WAIT connections that an earlier sign-in's
  // answered callback left on this port (for a minute after it closed them); a port that
  // another socket listens on or holds without the option stays theirs and fails the bind.
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(fd, address.data(), static_cast<socklen_t>(address.size())) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    // Saved before close(), which may overwrite errno.
    const int error = errno;
    ::close(fd);
    return tl::unexpected(error);
  }
  return fd;
}

std::uint16_t local_port(const pkce::Listener& listener) {
  // On failure asio returns a default endpoint, so the result is port 0.
  boost::system::error_code ignored;
  return listener.local_endpoint(ignored).port();
}

}  // namespace

std::vector<pkce::Listener> PkceAuthorization::bind_redirect(
    const pkce::ValidatedRedirect& redirect, const asio::any_io_executor& executor,
    std::optional<HeldRedirectPort>* held) {
  std::vector<pkce::Listener> listeners;
  for (const auto& address : redirect.addresses) {
    auto fd = listen_on(address, true);
    if (!fd) {
      if (absent(fd.error())) continue;
      if (fd.error() == EADDRINUSE && held)
        *held = HeldRedirectPort{address.address().to_string(), address.port(), {}, false};
      // Returning here destroys the listeners collected so far, which closes their sockets and
      // frees their ports.
      return {};
    }
    // The listener takes over the descriptor and closes it when destroyed.
    listeners.emplace_back(executor, address.protocol(), *fd);
  }
  return listeners;
}

std::vector<pkce::Listener> PkceAuthorization::bind_redirect_on_free_port(
    const pkce::ValidatedRedirect& redirect, const asio::any_io_executor& executor) {
  // The first address takes the kernel's choice; the others must have the same port, which
  // another program may have taken meanwhile: then all start again.
  for (int attempt = 0; attempt < pkce::kFreePortAttempts; ++attempt) {
    std::vector<pkce::Listener> listeners;
    bool taken = false;
    for (auto address : redirect.addresses) {
      // Port 0 asks the kernel to choose. If it picks 50123 for the first listener, the remaining
      // addresses must bind 50123 as well, since the redirect URL can name just one port. If the
      // first address is absent, the next one gets the free choice.
      address.port(listeners.empty() ? 0 : local_port(listeners.front()));
      auto fd = listen_on(address, false);
      if (!fd && absent(fd.error())) continue;
      // A clash is worth a new attempt only once a port has been chosen; the listeners of this
      // round close at the end of the loop body. Other failures give up at once.
      if (!fd && fd.error() == EADDRINUSE && !listeners.empty()) {
        taken = true;
        break;
      }
      if (!fd) return {};
      listeners.emplace_back(executor, address.protocol(), *fd);
    }
    if (!taken) return listeners;
  }
  return {};
}

// Each call makes a new state and verifier. The redirect must already carry the port the listeners
// are bound to, because its text goes into both the URL and the later exchange. If the URL cannot
// be built, the listeners close on return.
tl::expected<PreparedPkceAuthorization, AuthError> PkceAuthorization::prepared_for(
    const url::Url& redirect, std::vector<pkce::Listener> listeners) const {
  std::string redirect_uri = redirect.href();
  std::string redirect_path = redirect.pathname();
  auto state = pkce::random_hex(24);
  // 64 bytes give 128 hex characters, the longest verifier PKCE permits.
  auto verifier = pkce::random_hex(64);
  const auto challenge = pkce::code_challenge(verifier.reveal());
  auto url = authorization_url(config, redirect_uri, state.reveal(), challenge);
  if (!url) return tl::unexpected(std::move(url.error()));
  return PreparedPkceAuthorization(*this, std::move(*url), std::move(listeners),
                                   std::move(redirect_uri), std::move(redirect_path),
                                   std::move(state), std::move(verifier));
}

// Tells whether the provider rejects the substitute port in particular. A 400 for the other
// redirect and a 302 for the configured one gives true; 400 for both gives false, as does a
// request without a reply for either. Doubt therefore lets the sign-in go ahead on the substitute
// port.
asio::awaitable<bool> PkceAuthorization::refuses_redirect(std::string configured,
                                                          std::string other) const {
  // Throw-away state and verifier: nothing of the sign-in itself is sent twice.
  const auto status = [this](std::string redirect) -> asio::awaitable<std::optional<int>> {
    auto state = pkce::random_hex(24);
    auto verifier = pkce::random_hex(64);
    auto url = authorization_url(config, redirect, state.reveal(),
                                 pkce::code_challenge(verifier.reveal()));
    if (!url) co_return std::nullopt;
    IdpRequest request;
    request.method = IdpRequest::Method::Get;
    request.endpoint.assign(*url);
    request.timeout = pkce::kRedirectCheckTimeout;
    auto reply = co_await post_form_with_timeout(std::move(request), pkce::kRedirectCheckTimeout);
    if (!reply) co_return std::nullopt;
    co_return reply->status;
  };
  const auto client_error = [](std::optional<int> s) { return s && *s >= 400 && *s <= 499; };
  const auto other_status = co_await status(std::move(other));
  // The usual case ends here after one request.
  if (!client_error(other_status)) co_return false;
  // The same answer to the configured redirect: what it refuses is not the port.
  const auto configured_status = co_await status(std::move(configured));
  co_return configured_status.has_value() && *configured_status >= 200 &&
      *configured_status <= 399;
}

// Takes configured redirects in order and uses the first that can be bound. A held port is
// remembered while later redirects are still tried, and a substitute port is considered only when
// none could be bound.
asio::awaitable<tl::expected<PreparedPkceAuthorization, AuthError>> PkceAuthorization::prepare()
    const {
  auto executor = co_await asio::this_coro::executor;
  bool any_valid = false;
  std::optional<std::pair<pkce::ValidatedRedirect, HeldRedirectPort>> first_held;
  for (const auto& text : config.redirect_urls) {
    auto redirect = pkce::validate_redirect(text);
    if (!redirect) continue;
    any_valid = true;
    std::optional<HeldRedirectPort> held;
    auto listeners = bind_redirect(*redirect, executor, &held);
    if (listeners.empty()) {
      // Only the first held redirect is kept, for both the substitute port and the error report.
      if (held && !first_held) first_held.emplace(std::move(*redirect), std::move(*held));
      continue;
    }
    co_return prepared_for(redirect->url, std::move(listeners));
  }
  if (!first_held)
    co_return tl::unexpected(AuthError::of(any_valid ? AuthError::Kind::NoRedirectAvailable
                                                     : AuthError::Kind::InvalidRedirect));
  // Another program holds the port of every configured redirect that could have been ours: the
  // first of them on a port of our own, bound before the URL names it.
  auto& [redirect, held] = *first_held;
  auto listeners = bind_redirect_on_free_port(redirect, executor);
  if (!listeners.empty()) {
    url::Url moved = redirect.url;
    moved.set_port(local_port(listeners.front()));
    // The listeners stay open during the check below, so the port cannot be lost between checking
    // and using it. If the provider refuses it, they close at the end of this block.
    auto prepared = prepared_for(moved, std::move(listeners));
    if (!prepared) co_return std::move(prepared);
    auto check = refuses_redirect(redirect.url.href(), prepared->redirect_uri());
    if (!co_await std::move(check)) co_return std::move(prepared);
    held.other_port_refused = true;
  }
  // Reached when no free port could be bound or the provider refused it; other_port_refused tells
  // the two apart. The holder is looked up only for the error report.
  boost::system::error_code bad;
  const auto address = asio::ip::make_address(held.address, bad);
  if (!bad) held.holder = find_port_holder(address, held.port);
  co_return tl::unexpected(AuthError::redirect_port_held(std::move(held)));
}

asio::awaitable<IdpResult> PkceAuthorization::post_form_with_timeout(
    IdpRequest request, std::chrono::nanoseconds limit) const {
  auto post = http->post_form(std::move(request));
  co_return co_await post_with_deadline(*clock, limit, std::move(post));
}

// The status is judged before the body, so a 400 with a JSON error is reported as an HTTP status.
// Rejected is for a 2xx reply that carries an error.
tl::expected<PkceTokenWire, AuthError> PkceAuthorization::decode_token_response(
    IdpResponse response) {
  if (response.status < 200 || response.status > 299)
    return tl::unexpected(AuthError::http_status(IdpStage::PkceToken, response.status));
  auto wire = parse_pkce_token_wire(response.body_text());
  if (!wire) return tl::unexpected(AuthError::invalid_json(IdpStage::PkceToken, wire.error()));
  if (!wire->error.empty()) return tl::unexpected(AuthError::of(AuthError::Kind::Rejected));
  return std::move(*wire);
}

// Here the body is read before the status, because invalid_grant normally arrives with a 400 and
// needs its own result. Checking the status first would turn it into a plain HTTP error.
tl::expected<PkceTokenWire, RefreshError> PkceAuthorization::decode_refresh_response(
    IdpResponse response) {
  auto wire = parse_pkce_token_wire(response.body_text());
  if (!wire)
    return tl::unexpected(
        RefreshError::auth(true, AuthError::invalid_json(IdpStage::Refresh, wire.error())));
  if (wire->error.reveal() == "invalid_grant") return tl::unexpected(RefreshError::invalid_grant());
  if (response.status >= 200 && response.status <= 299) {
    if (wire->error.empty()) return std::move(*wire);
    return tl::unexpected(RefreshError::auth(true, AuthError::of(AuthError::Kind::Rejected)));
  }
  return tl::unexpected(
      RefreshError::auth(true, AuthError::http_status(IdpStage::Refresh, response.status)));
}

// Validation must precede the moves below, since `selected` refers into `reply`. The expected
// audience is the configured one, or the client id when that is empty.
tl::expected<TokenInfo, AuthError> PkceAuthorization::finish_token(PkceTokenWire reply) const {
  const auto& selected = config.use_id_token ? reply.id_token : reply.access_token;
  const std::string_view audience =
      config.audience.empty() ? config.client_id.reveal() : std::string_view(config.audience);
  if (auto valid = validate_jwt(selected.reveal(), audience); !valid)
    return tl::unexpected(AuthError::jwt(valid.error()));
  TokenInfo info;
  // Read from the ID token even when the access token is the one in use. Without an "email" claim
  // the "name" claim takes its place, so info.email may hold something that is not an address.
  auto email = string_claim_from_jwt(reply.id_token.reveal(), "email");
  if (!email) email = string_claim_from_jwt(reply.id_token.reveal(), "name");
  if (email) {
    info.email.emplace(*email);
    // The claim was extracted into ordinary memory, so that copy is cleared once info holds its
    // own.
    secret::wipe(email->data(), email->size());
  }
  info.access_token = std::move(reply.access_token);
  info.refresh_token = std::move(reply.refresh_token);
  info.id_token = std::move(reply.id_token);
  info.token_type = std::move(reply.token_type);
  info.expires_in = reply.expires_in;
  info.use_id_token = config.use_id_token;
  return info;
}

// Sends the credentials first in a Basic header, then, if that gives no usable reply, as form
// fields, since providers differ in which they accept. Both attempts carry the same code,
// redirect_uri and verifier.
asio::awaitable<tl::expected<TokenInfo, AuthError>> PkceAuthorization::exchange_code_with_timeout(
    secret::String code, std::string redirect_uri, secret::String code_verifier) const {
  const auto base_fields = [&](IdpRequest& r) {
    r.endpoint.assign(config.token_endpoint);
    r.add_field("grant_type", "authorization_code");
    r.add_field("code", code.reveal());
    r.add_field("redirect_uri", redirect_uri);
    r.add_field("code_verifier", code_verifier.reveal());
  };
  {
    IdpRequest first;
    base_fields(first);
    std::string user = pkce::query_escape(config.client_id.reveal());
    std::string password = pkce::query_escape(config.client_secret.reveal());
    first = std::move(first).with_basic_auth(user, password);
    // The escaped credentials sit in plain strings, so they are overwritten as soon as the request
    // has been built from them.
    secret::wipe(user.data(), user.size());
    secret::wipe(password.data(), password.size());
    auto post = post_form_with_timeout(std::move(first), pkce::kTokenPostTimeout);
    auto reply = co_await std::move(post);
    // A failed first attempt leaves no trace: the second one decides.
    if (reply) {
      auto decoded = decode_token_response(std::move(*reply));
      // Once a token reply decodes, the result is final: a JWT that fails validation is returned
      // as an error and does not lead to the second attempt.
      if (decoded) co_return finish_token(std::move(*decoded));
    }
  }
  IdpRequest second;
  base_fields(second);
  second.add_field("client_id", config.client_id.reveal());
  // A client without a secret identifies itself by client_id alone.
  if (!config.client_secret.empty())
    second.add_field("client_secret", config.client_secret.reveal());
  second.timeout = pkce::kTokenPostTimeout;
  auto post = post_form_with_timeout(std::move(second), pkce::kTokenPostTimeout);
  auto reply = co_await std::move(post);
  if (!reply) co_return tl::unexpected(AuthError::http(reply.error()));
  auto decoded = decode_token_response(std::move(*reply));
  if (!decoded) co_return tl::unexpected(std::move(decoded.error()));
  co_return finish_token(std::move(*decoded));
}

// ---- the prepared sign-in ----

PreparedPkceAuthorization::PreparedPkceAuthorization(
    PkceAuthorization authorization, std::string url, std::vector<pkce::Listener> listeners,
    std::string redirect_uri, std::string redirect_path, secret::String state,
    secret::String code_verifier)
    : authorization_(std::move(authorization)),
      authorization_url_(std::move(url)),
      listeners_(std::move(listeners)),
      redirect_uri_(std::move(redirect_uri)),
      redirect_path_(std::move(redirect_path)),
      state_(std::move(state)),
      code_verifier_(std::move(code_verifier)) {}

std::vector<tcp::endpoint> PreparedPkceAuthorization::listener_addresses() const {
  std::vector<tcp::endpoint> out;
  for (const auto& l : listeners_) {
    boost::system::error_code ignored;
    // A listener whose address cannot be read yields a default endpoint, so positions still match
    // listeners_.
    out.push_back(l.local_endpoint(ignored));
  }
  return out;
}

namespace {

// `parts` is taken by value so that the path, state and clock live in this frame while the
// callback is awaited. The browser's connection stays open during the exchange, because its answer
// depends on the result.
asio::awaitable<tl::expected<TokenInfo, AuthError>> receive_and_exchange(
    PreparedPkceAuthorization::Parts parts) {
  auto waiting = pkce::await_callback(std::move(parts.listeners), parts.redirect_path, parts.state,
                                      parts.authorization.clock);
  auto received = co_await std::move(waiting);
  if (!received) co_return tl::unexpected(std::move(received.error()));
  auto exchange = parts.authorization.exchange_code_with_timeout(
      std::move(received->code), parts.redirect_uri, std::move(parts.code_verifier));
  auto tokens = co_await std::move(exchange);
  // The browser learns the outcome; a failure to tell it changes nothing.
  auto answer = pkce::send_callback_response(received->connection, tokens.has_value());
  co_await std::move(answer);
  boost::system::error_code ignored;
  received->connection.close(ignored);
  co_return tokens;
}

}  // namespace

// Leaves the object moved-from, so it is called on an rvalue as the last use. The authorization
// URL is not among the parts and must be read beforehand.
PreparedPkceAuthorization::Parts PreparedPkceAuthorization::into_parts() && {
  return Parts{std::move(authorization_), std::move(listeners_), std::move(redirect_uri_),
               std::move(redirect_path_), std::move(state_),     std::move(code_verifier_)};
}

asio::awaitable<tl::expected<TokenInfo, AuthError>> PreparedPkceAuthorization::authorize(
    PreparedPkceAuthorization prepared, std::shared_ptr<AuthDelegate> delegate) {
  std::string url = prepared.authorization_url_;
  auto opening = delegate->open_url(std::move(url));
  auto opened = co_await std::move(opening);
  if (!opened) co_return tl::unexpected(AuthError::of(AuthError::Kind::DelegateFailed));
  // The deadline starts only once the delegate has returned.
  auto clock = prepared.authorization_.clock;
  auto work = receive_and_exchange(std::move(prepared).into_parts());
  auto result = co_await async::with_timeout(*clock, pkce::kFlowTimeout, std::move(work));
  // The outer result fails when the time limit ends the flow; errors from the callback or the
  // exchange are inside the inner result and pass through unchanged.
  if (!result) co_return tl::unexpected(AuthError::of(AuthError::Kind::FlowExpired));
  co_return std::move(*result);
}

}  // namespace orvane::mgmt_client::auth
