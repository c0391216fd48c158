// The receiving end of the browser redirect: a tiny HTTP/1.1 server that reads one request per
// connection, looks only at the request line, and answers with a short plain-text page. Any
// local user may connect: it accepts all the while, reads every held connection at once, and
// gives up the connection idle the longest when it holds its bound, so idle and slow
// connections never keep the browser's request waiting.
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "core/mgmt_client/auth/json_reader.h"
#include "core/mgmt_client/auth/pkce.h"
#include "core/mgmt_client/wire_check.h"
#include "lib/async/task.h"
#include "lib/async/time.h"

namespace orvane::mgmt_client::auth {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace pkce {

bool raw_authority_host_is_exact_localhost(std::string_view text) {
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return false;
  auto authority = text.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  auto host = authority;
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    const auto port = authority.substr(colon + 1);
    const bool digits = !port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits) host = authority.substr(0, colon);
  }
  return host == "localhost";
}

tl::expected<ValidatedRedirect, AuthError> validate_redirect(std::string_view text) {
  const auto invalid = tl::unexpected(AuthError::of(AuthError::Kind::InvalidRedirect));
  auto parsed = url::Url::parse(text);
  if (!parsed || parsed->scheme() != "http") return invalid;
  if (!parsed->username().empty() || !parsed->password().empty() || parsed->fragment())
    return invalid;
  if (!parsed->port() || *parsed->port() == 0) return invalid;
  const auto port = *parsed->port();
  const auto& host = parsed->host();
  std::vector<tcp::endpoint> addresses;
  if (host.kind == url::Host::Kind::Ipv4 && (host.ipv4 >> 24) == 127) {
    addresses.emplace_back(asio::ip::address_v4(host.ipv4), port);
  } else if (host.kind == url::Host::Kind::Ipv6 &&
             host.ipv6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1}) {
    addresses.emplace_back(asio::ip::address_v6::loopback(), port);
  } else if (host.kind == url::Host::Kind::Domain && host.domain == "localhost" &&
             raw_authority_host_is_exact_localhost(text)) {
    addresses.emplace_back(asio::ip::address_v4::loopback(), port);
    addresses.emplace_back(asio::ip::address_v6::loopback(), port);
  } else {
    return invalid;
  }
  return ValidatedRedirect{std::move(*parsed), std::move(addresses)};
}

std::optional<std::array<std::uint8_t, kStateLength>> expected_state_bytes(std::string_view state) {
  if (state.size() != kStateLength) return std::nullopt;
  std::array<std::uint8_t, kStateLength> out{};
  for (std::size_t i = 0; i < kStateLength; ++i) {
    const char c = state[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(c);
  }
  return out;
}

bool constant_time_state_eq(std::string_view received,
                            const std::array<std::uint8_t, kStateLength>& expected) {
  std::array<std::uint8_t, kStateLength> padded{};
  const auto n = std::min(received.size(), kStateLength);
  for (std::size_t i = 0; i < n; ++i) padded[i] = static_cast<std::uint8_t>(received[i]);
  const bool same = secret::equal(padded, expected);
  secret::wipe(padded.data(), padded.size());
  return same & (received.size() == kStateLength);
}

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

AuthError rejected(CallbackRejection why) { return AuthError::callback_rejected(why); }

bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t left = text.size();
  while (left > 0) {
    const auto n = proto::utf8_sequence_length(p, left);
    if (n == 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

}  // namespace

asio::awaitable<tl::expected<std::string, AuthError>> read_callback_target(
    Connection& connection, const std::function<void()>& on_bytes) {
  secret::Bytes head;
  std::array<std::uint8_t, kCallbackReadSize> chunk;
  for (;;) {
    auto [error, n] = co_await connection.async_read_some(asio::buffer(chunk), kTuple);
    if (error == asio::error::eof || (!error && n == 0)) break;
    if (error) {
      secret::wipe(chunk.data(), chunk.size());
      co_return tl::unexpected(AuthError::callback_failed(error));
    }
    head.append({chunk.data(), n});
    if (on_bytes) on_bytes();
    // The size test comes before the search for the end.
    if (head.size() > kMaxCallbackHead) {
      secret::wipe(chunk.data(), chunk.size());
      co_return tl::unexpected(rejected(CallbackRejection::MalformedRequest));
    }
    const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
    if (text.find("\r\n\r\n") != std::string_view::npos) break;
  }
  secret::wipe(chunk.data(), chunk.size());
  const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
  if (!valid_utf8(text)) co_return tl::unexpected(rejected(CallbackRejection::MalformedRequest));
  auto line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  constexpr std::string_view space = " \t\n\v\f\r";
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < line.size() && words.size() < 2;) {
    const auto start = line.find_first_not_of(space, i);
    if (start == std::string_view::npos) break;
    auto end = line.find_first_of(space, start);
    if (end == std::string_view::npos) end = line.size();
    words.push_back(line.substr(start, end - start));
    i = end;
  }
  if (words.size() < 2 || words[0] != "GET" || !words[1].starts_with('/'))
    co_return tl::unexpected(rejected(CallbackRejection::MalformedRequest));
  co_return std::string(words[1]);
}

asio::awaitable<tl::expected<CallbackResult, AuthError>> callback_result(
    Connection& connection, std::string expected_path, std::string expected_state,
    std::function<void()> on_bytes) {
  auto expected = expected_state_bytes(expected_state);
  secret::wipe(expected_state.data(), expected_state.size());
  if (!expected) co_return tl::unexpected(rejected(CallbackRejection::InvalidState));
  auto target = co_await read_callback_target(connection, on_bytes);
  if (!target) co_return tl::unexpected(std::move(target.error()));
  // Only the path and the query of the result are read.
  static const auto base = *url::Url::parse("http://callback.invalid");
  auto parsed = url::Url::parse(*target, base);
  secret::wipe(target->data(), target->size());
  if (!parsed || parsed->pathname() != expected_path)
    co_return tl::unexpected(rejected(CallbackRejection::MalformedRequest));
  std::optional<secret::String> code, state, error;
  auto pairs = url::form_urlencoded_parse(parsed->query().value_or(""));
  bool repeated = false;
  for (auto& [name, value] : pairs) {
    std::optional<secret::String>* slot = name == "code"    ? &code
                                          : name == "state" ? &state
                                          : name == "error" ? &error
                                                            : nullptr;
    if (slot) {
      if (*slot) repeated = true;
      slot->emplace(value);
    }
    secret::wipe(value.data(), value.size());
  }
  if (repeated || (code && error))
    co_return tl::unexpected(rejected(CallbackRejection::MalformedRequest));
  const std::string_view received = state ? state->reveal() : std::string_view{};
  if (!constant_time_state_eq(received, *expected))
    co_return tl::unexpected(rejected(CallbackRejection::InvalidState));
  if (error) co_return CallbackResult(CallbackProviderError{});
  if (!code || code->empty()) co_return tl::unexpected(rejected(CallbackRejection::MissingCode));
  co_return CallbackResult(CallbackCode{std::move(*code)});
}

asio::awaitable<tl::expected<void, AuthError>> send_callback_response(Connection& connection,
                                                                      bool success) {
  const std::string_view status = success ? "200 OK" : "400 Bad Request";
  const std::string_view body = success ? "Authentication completed. You may close this window."
                                        : "Authentication failed. You may close this window.";
  const std::string text = "HTTP/1.1 " + std::string(status) +
                           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                           std::string(body);
  auto [error, n] = co_await asio::async_write(connection, asio::buffer(text), kTuple);
  if (error) co_return tl::unexpected(AuthError::callback_failed(error));
  if (n != text.size())
    co_return tl::unexpected(AuthError::callback_failed(std::make_error_code(std::errc::connection_reset)));
  co_return tl::expected<void, AuthError>{};
}

asio::awaitable<CallbackAttempt> inspect_callback_with_timeout(
    Connection& connection, std::string expected_path, secret::String expected_state,
    std::chrono::nanoseconds limit, std::shared_ptr<const async::Clock> clock,
    std::function<void()> on_bytes) {
  std::string state(expected_state.reveal());
  auto reading =
      callback_result(connection, std::move(expected_path), std::move(state), std::move(on_bytes));
  auto result = co_await async::with_timeout(*clock, limit, std::move(reading));
  if (!result) {
    boost::system::error_code ignored;
    connection.close(ignored);
    co_return CallbackAttempt(AttemptDiscarded{});
  }
  if (*result) {
    if (auto* code = std::get_if<CallbackCode>(&**result))
      co_return CallbackAttempt(AttemptCode{std::move(connection), std::move(code->code)});
    co_return CallbackAttempt(AttemptProviderError{std::move(connection)});
  }
  // A connection closed under the read (dropped for a newer one, or the wait ended) is not
  // answered: its descriptor is gone.
  if (connection.is_open()) {
    auto answer = send_callback_response(connection, false);
    co_await async::with_timeout(*clock, limit, std::move(answer));
  }
  boost::system::error_code ignored;
  connection.close(ignored);
  co_return CallbackAttempt(AttemptDiscarded{});
}

std::size_t held_callbacks_bound() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return kMaxHeldCallbacks;
  // Well under the process's own limit: the tunnel's sockets and files need theirs.
  const auto share = static_cast<std::size_t>(limit.rlim_cur / 8);
  return std::clamp<std::size_t>(share, 4, kMaxHeldCallbacks);
}

namespace {

// Errors of accept(2) that belong to one connection that failed before it was taken; the next
// one may be fine.
bool passing_accept_error(const boost::system::error_code& error) {
  if (error == asio::error::connection_aborted || error == asio::error::try_again ||
      error == asio::error::would_block || error == asio::error::interrupted)
    return true;
  if (error.category() != boost::system::system_category()) return false;
  switch (error.value()) {
    case EPROTO: case ENOPROTOOPT: case ENETDOWN: case ENETUNREACH: case EHOSTDOWN:
    case EHOSTUNREACH: case EOPNOTSUPP: case ENONET: case ECONNRESET: case EPERM:
      return true;
    default:
      return false;
  }
}

// Out of descriptors or memory: a held connection given up makes room.
bool resource_accept_error(const boost::system::error_code& error) {
  if (error.category() != boost::system::system_category()) return false;
  return error.value() == EMFILE || error.value() == ENFILE || error.value() == ENOBUFS ||
         error.value() == ENOMEM;
}

// A connection whose request is being read.
struct Held {
  explicit Held(Connection socket) : socket(std::move(socket)) {}
  Connection socket;
  // The server's count of events at this connection's accept or its latest bytes: the lowest is
  // the one idle the longest.
  std::uint64_t mark = 0;
  bool dropped = false;
};

// Everything the wait for the callback holds. Only coroutines on the server's strand touch it.
struct Server {
  Server(asio::any_io_executor strand, std::vector<Listener> listeners, std::string path,
         secret::String state, std::shared_ptr<const async::Clock> clock, std::size_t bound)
      : strand(strand),
        listeners(std::move(listeners)),
        path(std::move(path)),
        state(std::move(state)),
        clock(std::move(clock)),
        bound(bound),
        wake(strand, asio::steady_timer::time_point::max()) {}

  asio::any_io_executor strand;
  std::vector<Listener> listeners;
  std::string path;
  secret::String state;
  std::shared_ptr<const async::Clock> clock;
  std::size_t bound;
  // The held connections by their marks, the one idle longest first.
  std::map<std::uint64_t, std::shared_ptr<Held>> held;
  std::uint64_t events = 0;
  // Accept loops and connections still running.
  std::size_t running = 0;
  bool ended = false;
  std::optional<tl::expected<CallbackAttempt, AuthError>> outcome;
  asio::steady_timer wake;

  void touch(Held& h) {
    auto node = held.extract(h.mark);
    h.mark = ++events;
    if (!node.empty()) {
      node.key() = h.mark;
      held.insert(std::move(node));
    }
  }
  void add(const std::shared_ptr<Held>& h) {
    h->mark = ++events;
    held.emplace(h->mark, h);
  }
  void forget(Held& h) {
    if (auto it = held.find(h.mark); it != held.end() && it->second.get() == &h) held.erase(it);
  }
  // Closes the connection idle the longest, which its reader then sees; false with none held.
  bool drop_oldest() {
    if (held.empty()) return false;
    auto h = held.begin()->second;
    held.erase(held.begin());
    h->dropped = true;
    boost::system::error_code ignored;
    // Reset rather than closed in order: nothing lingers for a connection given up.
    h->socket.set_option(asio::socket_base::linger(true, 0), ignored);
    h->socket.close(ignored);
    return true;
  }
  // The first outcome ends the wait; later ones are dropped.
  void end_with(tl::expected<CallbackAttempt, AuthError> result) {
    if (ended) return;
    ended = true;
    outcome.emplace(std::move(result));
    wake.cancel();
  }
  // Closes the listeners and every held connection; each loop and reader then ends.
  void shut() {
    ended = true;
    boost::system::error_code ignored;
    for (auto& l : listeners) l.close(ignored);
    while (drop_oldest()) {
    }
  }
  void finished_one() {
    if (--running == 0) wake.cancel();
  }
};

asio::awaitable<void> serve_connection(std::shared_ptr<Server> server, std::shared_ptr<Held> held) {
  std::optional<CallbackAttempt> attempt;
  try {
    attempt = co_await inspect_callback_with_timeout(held->socket, server->path, server->state,
                                                     kCallbackTimeout, server->clock,
                                                     [&server, &held] {
                                                       if (!held->dropped) server->touch(*held);
                                                     });
  } catch (...) {
    attempt.reset();
  }
  server->forget(*held);
  if (!attempt) {
    server->end_with(tl::unexpected(AuthError::of(AuthError::Kind::CallbackWorkerFailed)));
  } else if (!std::holds_alternative<AttemptDiscarded>(*attempt)) {
    server->end_with(std::move(*attempt));
  }
  server->finished_one();
}

asio::awaitable<void> accept_connections(std::shared_ptr<Server> server, Listener* listener) {
  while (!server->ended) {
    auto [error, socket] = co_await listener->async_accept(kTuple);
    if (server->ended) break;
    if (error) {
      if (passing_accept_error(error)) continue;
      // Out of descriptors: the connection idle the longest makes room for the next.
      if (resource_accept_error(error) && server->drop_oldest()) continue;
      server->end_with(tl::unexpected(AuthError::callback_failed(error)));
      break;
    }
    // Past the bound, the connection idle the longest gives way: idle ones never hold back a
    // browser that sends its request at once.
    while (server->held.size() >= server->bound && server->drop_oldest()) {
    }
    auto held = std::make_shared<Held>(std::move(socket));
    server->add(held);
    ++server->running;
    asio::co_spawn(server->strand, serve_connection(server, std::move(held)), asio::detached);
  }
  server->finished_one();
}

// Never empty once run; optional only because a spawned child's value must be default-made.
asio::awaitable<std::optional<tl::expected<CallbackAttempt, AuthError>>> run_server(
    std::vector<Listener> listeners, std::string path, secret::String state,
    std::shared_ptr<const async::Clock> clock) {
  auto strand = co_await asio::this_coro::executor;
  auto server = std::make_shared<Server>(strand, std::move(listeners), std::move(path),
                                         std::move(state), std::move(clock),
                                         held_callbacks_bound());
  for (auto& l : server->listeners) {
    ++server->running;
    asio::co_spawn(strand, accept_connections(server, &l), asio::detached);
  }
  // Until an outcome, or until this wait is aborted.
  if (!server->ended) (void)co_await server->wake.async_wait(kTuple);
  server->shut();
  // Every loop and reader ends before the wait does, aborted or not.
  co_await asio::this_coro::reset_cancellation_state();
  while (server->running > 0) {
    server->wake.expires_at(asio::steady_timer::time_point::max());
    (void)co_await server->wake.async_wait(kTuple);
  }
  // No outcome: the wait was aborted, and its awaiter unwinds as it would have.
  if (!server->outcome) throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::move(server->outcome);
}

}  // namespace

asio::awaitable<tl::expected<CallbackCodeReceived, AuthError>> await_callback(
    std::vector<Listener> listeners, std::string expected_path, secret::String expected_state,
    std::shared_ptr<const async::Clock> clock) {
  auto strand = asio::make_strand(listeners.front().get_executor());
  // One strand serves every connection, so the bound and the order of idleness need no lock.
  // Awaited as a child: an abort reaches it, and the listeners and connections are closed before
  // this wait ends.
  auto served = co_await asio::co_spawn(
      strand, run_server(std::move(listeners), std::move(expected_path), std::move(expected_state),
                         clock),
      asio::use_awaitable);
  if (!served) co_return tl::unexpected(AuthError::of(AuthError::Kind::CallbackWorkerFailed));
  auto result = std::move(*served);
  if (!result) co_return tl::unexpected(std::move(result.error()));
  if (auto* code = std::get_if<AttemptCode>(&*result))
    co_return CallbackCodeReceived{std::move(code->connection), std::move(code->code)};
  if (auto* provider = std::get_if<AttemptProviderError>(&*result)) {
    Connection connection = std::move(provider->connection);
    auto answer = send_callback_response(connection, false);
    co_await async::with_timeout(*clock, kCallbackTimeout, std::move(answer));
    boost::system::error_code ignored;
    connection.close(ignored);
    co_return tl::unexpected(AuthError::callback_rejected(CallbackRejection::ProviderError));
  }
  co_return tl::unexpected(AuthError::of(AuthError::Kind::CallbackWorkerFailed));
}

}  // namespace pkce
}  // namespace orvane::mgmt_client::auth
