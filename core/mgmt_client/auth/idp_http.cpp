/*
 * Turns a form request into HTTP/1.1 bytes and trades them for one reply over a connection opened
 * for that post. Both clients call prepare first, which checks the endpoint and builds the bytes
 * without touching the network; they then resolve, connect and hand the stream to
 * send_http1_request. Failures up to the end of the connection set-up are marked not submitted,
 * while those of send_http1_request are marked possibly submitted. post_with_deadline wraps the
 * exchange, so name resolution and the handshake use up the same limit as the reply.
 */
#include "core/mgmt_client/auth/idp_http.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/grpc_transport/https_stream.h"
#include "core/grpc_transport/tls.h"
#include "core/grpc_transport/trust_anchors.h"
#include "core/mgmt_client/auth/http1.h"
#include "lib/async/time.h"
#include "lib/secret/encoding.h"
#include "lib/url/url.h"

namespace orvane::mgmt_client::auth {

namespace asio = boost::asio;

std::string_view IdpHttpError::message() const {
  switch (kind) {
    case IdpHttpErrorKind::TimedOut:
      return "IdP HTTP request timed out";
    case IdpHttpErrorKind::Transport:
      return "IdP HTTP transport failed";
    case IdpHttpErrorKind::ResponseTooLarge:
      return "IdP HTTP response exceeded its size limit";
  }
  return {};
}

// Callable on an rvalue only: the request is moved out into the result, so the object it was
// called on must not be used afterwards.
IdpRequest IdpRequest::with_basic_auth(std::string_view user, std::string_view password) && {
  basic_auth.emplace(secret::String(user), secret::String(password));
  return std::move(*this);
}

std::string IdpRequest::debug() const {
  std::string timeout_text = "None";
  // The count is in nanoseconds, so a ten second timeout prints as Some(10000000000ns).
  if (timeout) timeout_text = "Some(" + std::to_string(timeout->count()) + "ns)";
  return "IdpRequest { endpoint: \"[redacted]\", form_fields: " +
         std::to_string(form_fields.size()) + ", basic_auth: " +
         (basic_auth ? "Some((\"[redacted]\", \"[redacted]\"))" : "None") +
         ", timeout: " + timeout_text + " }";
}

std::string IdpResponse::debug() const {
  return "IdpResponse { status: " + std::to_string(status) + ", body: \"[redacted]\" }";
}

tl::expected<void, IdpHttpError> append_idp_response_chunk(secret::Bytes& body,
                                                           std::span<const std::uint8_t> chunk) {
  // The comparison comes first because the subtraction is unsigned and would wrap for a body
  // already past the limit. With 1048570 bytes held the room is 6: a chunk of 6 is taken, one of 7
  // is refused whole.
  const std::size_t room = body.size() >= IDP_RESPONSE_LIMIT ? 0 : IDP_RESPONSE_LIMIT - body.size();
  if (chunk.size() > room)
    return tl::unexpected(IdpHttpError::submitted(IdpHttpErrorKind::ResponseTooLarge));
  body.append(chunk);
  return {};
}

namespace {

void append(secret::Bytes& out, std::string_view text) {
  out.append({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// form_urlencode into a wiping buffer, without an intermediate plain string.
void append_encoded(secret::Bytes& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The bytes must be unsigned: a signed char above 0x7F would make c >> 4 a negative index into
  // kHex.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out.append({&c, 1});
    } else if (c == ' ') {
      append(out, "+");
    } else {
      // High half first, then low half: '&' is 0x26 and becomes %26. A literal '+' lands here too
      // and becomes %2B, which keeps it apart from the '+' written for a space.
      const std::uint8_t escaped[3] = {'%', static_cast<std::uint8_t>(kHex[c >> 4]),
                                       static_cast<std::uint8_t>(kHex[c & 15])};
      out.append(escaped);
    }
  }
}

}  // namespace

// The fields a = "x y" and b = "1&2" give a=x+y&b=1%262. No fields give an empty body.
secret::String encode_form(const std::vector<FormField>& fields) {
  secret::Bytes out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) append(out, "&");
    append_encoded(out, fields[i].first.reveal());
    append(out, "=");
    append_encoded(out, fields[i].second.reveal());
  }
  return secret::String({reinterpret_cast<const char*>(out.data()), out.size()});
}

std::string endpoint_authority(std::string_view host, std::optional<std::uint16_t> port) {
  std::string out;
  // A host already in brackets is left alone, so both "::1" and "[::1]" with port 8443 give
  // [::1]:8443.
  if (host.find(':') != std::string_view::npos && !host.starts_with('['))
    out = "[" + std::string(host) + "]";
  else
    out = std::string(host);
  if (port && *port != 443) out += ":" + std::to_string(*port);
  return out;
}

// Target and authority are copied as they are, so they must already be in URL form without spaces
// or line breaks; prepare takes both from the parsed URL.
secret::Bytes build_http1_request(std::string_view target, std::string_view authority,
                                  const IdpRequest& request, std::string_view body) {
  secret::Bytes out;
  const bool get = request.method == IdpRequest::Method::Get;
  append(out, get ? "GET " : "POST ");
  append(out, target);
  append(out, " HTTP/1.1\r\nhost: ");
  append(out, authority);
  // A GET ends after the host header: the body, form fields and Basic pair of the request are not
  // sent.
  if (get) {
    append(out, "\r\n\r\n");
    return out;
  }
  append(out, "\r\ncontent-type: application/x-www-form-urlencoded\r\ncontent-length: ");
  // This must be the exact byte count of the encoded body, as the receiver finds the end of the
  // request by it; a=x+y counts 5.
  append(out, std::to_string(body.size()));
  append(out, "\r\n");
  if (request.basic_auth) {
    // User "u" and password "p" are joined as u:p and encoded as dTpw. The receiver splits at the
    // first colon, so the user must not contain one.
    secret::Bytes pair;
    append(pair, request.basic_auth->first.reveal());
    append(pair, ":");
    append(pair, request.basic_auth->second.reveal());
    std::string encoded = secret::base64_encode(pair.span());
    append(out, "authorization: Basic ");
    append(out, encoded);
    append(out, "\r\n");
    // encoded is a plain string that does not clear its memory, so it is zeroed by hand, after its
    // bytes have been copied to out.
    secret::wipe(encoded.data(), encoded.size());
  }
  // The header before this has its own line end, so this one makes the empty line that separates
  // headers from body.
  append(out, "\r\n");
  append(out, body);
  return out;
}

namespace detail {

// With no result, send_http1_request skips its early size check and relies on the limit applied to
// each chunk.
std::optional<std::uint64_t> declared_length(std::string_view value) {
  // One sign at most is dropped: in "++5" the second '+' fails the digit test, and a lone "+" is
  // caught as empty.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since n * 10 + digit could wrap to a small number. With n at
    // 1844674407370955161 a next digit of 5 still fits and gives the largest 64-bit value; a 6
    // does not.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace detail

namespace {

// What the network steps need from a request, so they can run without the request itself.
struct Prepared {
  url::Url url;
  std::string host;  // for resolution: an IPv6 literal without its brackets
  std::uint16_t port = 443;
  secret::Bytes wire;
};

tl::expected<Prepared, IdpHttpError> prepare(const IdpRequest& request, bool https_only) {
  const auto fail = tl::unexpected(IdpHttpError::not_submitted(IdpHttpErrorKind::Transport));
  auto parsed = url::Url::parse(request.endpoint.reveal());
  if (!parsed) return fail;
  // With https_only just "https" passes; otherwise "http" passes as well.
  if (https_only ? parsed->scheme() != "https"
                 : parsed->scheme() != "https" && parsed->scheme() != "http")
    return fail;
  // Credentials in the URL are refused, as nothing below would send them; they belong in
  // basic_auth.
  if (!parsed->username().empty() || !parsed->password().empty()) return fail;
  std::string host = parsed->hostname();
  if (host.empty()) return fail;
  // "[::1]" becomes "::1" for the resolver, while the authority below is built from the bracketed
  // form.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  std::string target = parsed->pathname();
  if (parsed->query()) target += "?" + *parsed->query();
  if (target.empty()) target = "/";
  const auto body = encode_form(request.form_fields);
  auto wire =
      build_http1_request(target, endpoint_authority(parsed->hostname(), parsed->port()), request,
                          body.reveal());
  // Read before the return, whose first initializer moves the parsed URL away.
  const auto port = parsed->port_or_default();
  return Prepared{std::move(*parsed), std::move(host), port, std::move(wire)};
}

}  // namespace

asio::awaitable<IdpResult> post_with_deadline(const async::Clock& clock,
                                              std::chrono::nanoseconds limit,
                                              asio::awaitable<IdpResult> post) {
  const auto now = clock.now().time_since_epoch();
  // The negative test must stay first, because max() - limit would overflow for a negative limit.
  // The second test asks whether now + limit fits without computing it: on a scale ending at 100,
  // now 95 and limit 10 give 95 > 90, so the post runs without a deadline.
  if (limit.count() < 0 ||
      now > std::chrono::duration_cast<async::Duration>(async::Duration::max() - limit)) {
    co_return co_await std::move(post);
  }
  auto result = co_await async::with_timeout(clock, limit, std::move(post));
  // The outer result is empty on expiry; the post's own success or error is the inner one, passed
  // on unchanged.
  if (!result) co_return tl::unexpected(IdpHttpError::submitted(IdpHttpErrorKind::TimedOut));
  co_return std::move(*result);
}

asio::awaitable<IdpResult> ProtectedIdpHttpClient::post_form(IdpRequest request) const {
  // Read before the request is moved into the inner call. That call only creates the coroutine,
  // which starts running once awaited under the deadline.
  const std::chrono::nanoseconds limit = request.timeout.value_or(DEFAULT_IDP_REQUEST_TIMEOUT);
  auto inner = post_form_inner(std::move(request));
  co_return co_await post_with_deadline(*options_.clock, limit, std::move(inner));
}

asio::awaitable<IdpResult> ProtectedIdpHttpClient::post_form_inner(IdpRequest request) const {
  const auto not_submitted = tl::unexpected(IdpHttpError::not_submitted(IdpHttpErrorKind::Transport));
  auto prepared = prepare(request, /*https_only=*/true);
  if (!prepared) co_return tl::unexpected(prepared.error());
  auto dns = dns_;
  auto protector = protector_;
  auto addresses = co_await dns.resolve(prepared->host, prepared->port, protector);
  if (!addresses || addresses->empty()) co_return not_submitted;
  grpc_transport::HttpsStreamOptions options;
  // options_ is read after a suspension, so the client must outlive its pending post.
  options.extra_roots_pem = options_.extra_roots_pem;
  options.clock = options_.clock;
  const std::string href = prepared->url.href();
  auto stream = co_await grpc_transport::connect_https_stream_resolved(
      href, std::move(*addresses), protector, std::move(options));
  if (!stream) co_return not_submitted;
  // The stream's owner stays in this coroutine's frame until the reply has been read.
  co_return co_await send_http1_request((*stream)->stream, prepared->wire);
}

// ---- general client ----

struct GeneralIdpHttpClient::Impl {
  std::shared_ptr<asio::ssl::context> tls;
  std::shared_ptr<async::Clock> clock = async::SystemClock::shared();
};

tl::expected<std::shared_ptr<GeneralIdpHttpClient>, IdpHttpError> GeneralIdpHttpClient::create(
    std::optional<std::string> extra_roots_pem) {
  try {
    auto impl = std::make_shared<Impl>();
    // Roots given by the caller replace the process-wide extra ones rather than adding to them.
    impl->tls = grpc_transport::make_tls_context(
        {"http/1.1"}, extra_roots_pem.value_or(grpc_transport::extra_trust_anchors()));
    // Thrown so that a missing context and an exception from the calls above end in the same
    // error.
    if (!impl->tls) throw std::runtime_error("no TLS context");
    return std::make_shared<GeneralIdpHttpClient>(std::move(impl));
  } catch (...) {
    return tl::unexpected(IdpHttpError::not_submitted(IdpHttpErrorKind::Transport));
  }
}

namespace {

// The parameters are taken by value so that they live in the coroutine's frame across its
// suspensions. connected is shared with post_form, which reads it after a timeout has abandoned
// this exchange.
asio::awaitable<IdpResult> general_exchange(std::shared_ptr<GeneralIdpHttpClient::Impl> impl,
                                            Prepared prepared, std::shared_ptr<bool> connected) {
  const auto not_submitted = tl::unexpected(IdpHttpError::not_submitted(IdpHttpErrorKind::Transport));
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  auto [resolve_error, results] =
      co_await resolver.async_resolve(prepared.host, std::to_string(prepared.port), tuple);
  if (resolve_error || results.empty()) co_return not_submitted;
  asio::ip::tcp::socket socket(executor);
  auto [connect_error, endpoint] = co_await asio::async_connect(socket, results, tuple);
  if (connect_error) co_return not_submitted;
  // Plain http has no handshake, so the flag is set right after the connect. It must be set before
  // the send: a timeout during the send has to find it true.
  if (prepared.url.scheme() == "http") {
    *connected = true;
    co_return co_await send_http1_request(socket, prepared.wire);
  }
  grpc_transport::ServerName name;
  // An address literal is passed as an Ip name, in the form without brackets, and a domain as a
  // Dns name.
  if (prepared.url.host().kind == url::Host::Kind::Domain) {
    name = {grpc_transport::ServerName::Kind::Dns, prepared.host};
  } else {
    name = {grpc_transport::ServerName::Kind::Ip, prepared.host};
  }
  auto tls = co_await grpc_transport::tls_handshake(std::move(socket), impl->tls, name);
  if (!tls) co_return not_submitted;
  *connected = true;
  co_return co_await send_http1_request((*tls)->stream, prepared.wire);
}

}  // namespace

asio::awaitable<IdpResult> GeneralIdpHttpClient::post_form(IdpRequest request) const {
  auto prepared = prepare(request, /*https_only=*/false);
  if (!prepared) co_return tl::unexpected(prepared.error());
  auto connected = std::make_shared<bool>(false);
  auto exchange = general_exchange(impl_, std::move(*prepared), connected);
  // Without a timeout there is no deadline here, unlike the protected client, which falls back on
  // its default.
  if (!request.timeout) co_return co_await std::move(exchange);
  auto result = co_await post_with_deadline(*impl_->clock, *request.timeout, std::move(exchange));
  // post_with_deadline marks each expiry as possibly submitted; the flag narrows that. Expiry
  // during the handshake gives false, expiry while waiting for the reply gives true.
  if (!result && result.error().kind == IdpHttpErrorKind::TimedOut)
    result.error().possibly_submitted = *connected;
  co_return result;
}

}  // namespace orvane::mgmt_client::auth
