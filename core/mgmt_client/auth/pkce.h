// The browser sign-in: the authorization-code grant with PKCE ("S256") and a loopback redirect
// listener on the user's own machine, plus the token-reply decoding the refresh-token grant
// shares with it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "core/mgmt_client/auth/auth.h"
#include "core/mgmt_client/auth/idp_http.h"
#include "lib/async/clock.h"
#include "lib/secret/secret.h"
#include "lib/url/url.h"

namespace orvane::mgmt_client::auth {

namespace pkce {

inline constexpr std::chrono::seconds kFlowTimeout{300};
inline constexpr std::chrono::seconds kTokenPostTimeout{10};
// How long one connection may take to send its request, from its accept.
inline constexpr std::chrono::seconds kCallbackTimeout{2};
// Connections held at once while their requests are read; fewer when the process may open few
// descriptors (held_callbacks_bound).
inline constexpr std::size_t kMaxHeldCallbacks = 128;
inline constexpr std::size_t kCallbackReadSize = 1024;
inline constexpr std::size_t kMaxCallbackHead = 16384;
inline constexpr std::size_t kStateLength = 48;
// For each of the two requests that ask the provider whether it takes the redirect on another
// port.
inline constexpr std::chrono::seconds kRedirectCheckTimeout{5};
// Tries at one port for every address of "localhost" before giving up.
inline constexpr int kFreePortAttempts = 16;

using Listener = boost::asio::ip::tcp::acceptor;
using Connection = boost::asio::ip::tcp::socket;

struct ValidatedRedirect {
  url::Url url;
  std::vector<boost::asio::ip::tcp::endpoint> addresses;  // in bind order
};

// An acceptable loopback redirect URL and the addresses to bind for it.
tl::expected<ValidatedRedirect, AuthError> validate_redirect(std::string_view text);
// The configured text's host, before any parsing, is exactly "localhost".
bool raw_authority_host_is_exact_localhost(std::string_view text);

// application/x-www-form-urlencoded form of one text.
std::string query_escape(std::string_view text);
// 2n lower-case hex digits from n random bytes.
secret::String random_hex(std::size_t n);
// base64url without padding of SHA-256 of the verifier: 43 characters.
std::string code_challenge(std::string_view verifier);

struct CallbackCode {
  secret::String code;
};
struct CallbackProviderError {};
using CallbackResult = std::variant<CallbackCode, CallbackProviderError>;

struct AttemptCode {
  Connection connection;
  secret::String code;
};
struct AttemptProviderError {
  Connection connection;
};
struct AttemptDiscarded {};
using CallbackAttempt = std::variant<AttemptCode, AttemptProviderError, AttemptDiscarded>;

// None unless the text is exactly 48 ASCII hex digits.
std::optional<std::array<std::uint8_t, kStateLength>> expected_state_bytes(std::string_view state);
// Compares all 48 positions whatever the input.
bool constant_time_state_eq(std::string_view received,
                            const std::array<std::uint8_t, kStateLength>& expected);

// The request target of one callback request (bounded head, GET of a "/" target); `on_bytes`
// runs after each read that brought bytes.
boost::asio::awaitable<tl::expected<std::string, AuthError>> read_callback_target(
    Connection& connection, const std::function<void()>& on_bytes = {});
boost::asio::awaitable<tl::expected<CallbackResult, AuthError>> callback_result(
    Connection& connection, std::string expected_path, std::string expected_state,
    std::function<void()> on_bytes = {});
// Never fails: a rejected request is answered, a slow one closed unanswered. A code or a
// provider's error takes the connection (for the answer) with it.
boost::asio::awaitable<CallbackAttempt> inspect_callback_with_timeout(
    Connection& connection, std::string expected_path, secret::String expected_state,
    std::chrono::nanoseconds limit, std::shared_ptr<const async::Clock> clock,
    std::function<void()> on_bytes = {});
// How many connections the listener holds at once: kMaxHeldCallbacks, or an eighth of the
// process's descriptor limit when that is fewer.
std::size_t held_callbacks_bound();
boost::asio::awaitable<tl::expected<void, AuthError>> send_callback_response(
    Connection& connection, bool success);

struct CallbackCodeReceived {
  Connection connection;
  secret::String code;
};
// Waits for the first valid callback on the listeners (which it closes before returning).
boost::asio::awaitable<tl::expected<CallbackCodeReceived, AuthError>> await_callback(
    std::vector<Listener> listeners, std::string expected_path, secret::String expected_state,
    std::shared_ptr<const async::Clock> clock);

}  // namespace pkce

// The token endpoint's reply.
struct PkceTokenWire {
  secret::String access_token;
  secret::String id_token;
  secret::String refresh_token;
  secret::String token_type;
  std::int64_t expires_in = 0;
  secret::String error;
};

// The body as a PkceTokenWire; errors name the fault, never body bytes.
tl::expected<PkceTokenWire, JsonError> parse_pkce_token_wire(std::string_view body);

class PreparedPkceAuthorization;

// One browser sign-in attempt; built by the management client from the fetched settings.
struct PkceAuthorization {
  PkceProviderConfig config;
  SharedIdpHttpClient http;
  std::shared_ptr<async::Clock> clock = async::SystemClock::shared();

  // Picks and binds a redirect, makes the state and verifier, builds the URL. When no configured
  // redirect binds and another program holds the port of one, that first held redirect is bound
  // on a port the kernel picks (loopback redirects may name any port): only the port changes.
  // Then, and only then, the provider is asked (two GETs of the authorization URL, no redirect
  // followed) whether it refuses the redirect on that port while it takes the configured one;
  // if it does, RedirectPortHeld names the held port and its holder.
  boost::asio::awaitable<tl::expected<PreparedPkceAuthorization, AuthError>> prepare() const;

  static tl::expected<std::string, AuthError> authorization_url(const PkceProviderConfig& config,
                                                                std::string_view redirect_uri,
                                                                std::string_view state,
                                                                std::string_view challenge);
  // Listeners for every address of the redirect; none when one address is unusable for any
  // reason but an absent address family or address. `held`, when given, is set to the address
  // whose port another socket holds, when that is why there are none.
  static std::vector<pkce::Listener> bind_redirect(const pkce::ValidatedRedirect& redirect,
                                                   const boost::asio::any_io_executor& executor,
                                                   std::optional<HeldRedirectPort>* held = nullptr);
  // Listeners for every address of the redirect on one port the kernel picks, as bind_redirect
  // judges addresses; none when that fails.
  static std::vector<pkce::Listener> bind_redirect_on_free_port(
      const pkce::ValidatedRedirect& redirect, const boost::asio::any_io_executor& executor);
  // True only when the provider answers the authorization URL with `other` as redirect with a
  // client error, and with `configured` with a page or a redirect: it refuses that port. Any
  // other answer, or none within the limit, says nothing against the port.
  boost::asio::awaitable<bool> refuses_redirect(std::string configured, std::string other) const;

  boost::asio::awaitable<IdpResult> post_form_with_timeout(IdpRequest request,
                                                           std::chrono::nanoseconds limit) const;
  static tl::expected<PkceTokenWire, AuthError> decode_token_response(IdpResponse response);
  tl::expected<TokenInfo, AuthError> finish_token(PkceTokenWire reply) const;
  static tl::expected<PkceTokenWire, RefreshError> decode_refresh_response(IdpResponse response);
  boost::asio::awaitable<tl::expected<TokenInfo, AuthError>> exchange_code_with_timeout(
      secret::String code, std::string redirect_uri, secret::String code_verifier) const;

  std::string debug() const;

 private:
  // The prepared sign-in for a bound redirect: fresh state and verifier, the URL.
  tl::expected<PreparedPkceAuthorization, AuthError> prepared_for(
      const url::Url& redirect, std::vector<pkce::Listener> listeners) const;
};

class PreparedPkceAuthorization {
 public:
  PreparedPkceAuthorization(PreparedPkceAuthorization&&) = default;
  PreparedPkceAuthorization& operator=(PreparedPkceAuthorization&&) = default;

  // Opens the URL through the delegate, waits up to 300 s (from the delegate's return) for the
  // callback, exchanges the code and answers the browser. Consumes the prepared sign-in.
  static boost::asio::awaitable<tl::expected<TokenInfo, AuthError>> authorize(
      PreparedPkceAuthorization prepared, std::shared_ptr<AuthDelegate> delegate);

  const std::string& authorization_url() const { return authorization_url_; }
  const std::string& redirect_uri() const { return redirect_uri_; }
  const std::string& redirect_path() const { return redirect_path_; }
  // The bound addresses, in order.
  std::vector<boost::asio::ip::tcp::endpoint> listener_addresses() const;
  std::string debug() const { return "PreparedPkceAuthorization([redacted])"; }

  // What the wait and the exchange take over once the URL has been handed out.
  struct Parts {
    PkceAuthorization authorization;
    std::vector<pkce::Listener> listeners;
    std::string redirect_uri;
    std::string redirect_path;
    secret::String state;
    secret::String code_verifier;
  };
  Parts into_parts() &&;

 private:
  friend struct PkceAuthorization;
  PreparedPkceAuthorization(PkceAuthorization authorization, std::string url,
                            std::vector<pkce::Listener> listeners, std::string redirect_uri,
                            std::string redirect_path, secret::String state,
                            secret::String code_verifier);

  PkceAuthorization authorization_;
  std::string authorization_url_;
  std::vector<pkce::Listener> listeners_;
  std::string redirect_uri_;
  std::string redirect_path_;
  secret::String state_;
  secret::String code_verifier_;
};

}  // namespace orvane::mgmt_client::auth
