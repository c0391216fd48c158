// The receiving end of the browser redirect: a tiny HTTP/1.1 server that reads one request per
// connection, looks only at the request line, and answers with a short plain-text page.
#include <sys/socket.h>

#include <cerrno>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/mgmt_client/auth/json_reader.h"
#include "core/mgmt_client/auth/pkce.h"
#include "core/mgmt_client/wire_check.h"
#include "lib/async/channel.h"
#include "lib/async/select.h"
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

asio::awaitable<tl::expected<std::string, AuthError>> read_callback_target(Connection& connection) {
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
    Connection& connection, std::string expected_path, std::string expected_state) {
  auto expected = expected_state_bytes(expected_state);
  secret::wipe(expected_state.data(), expected_state.size());
  if (!expected) co_return tl::unexpected(rejected(CallbackRejection::InvalidState));
  auto target = co_await read_callback_target(connection);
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
    Connection connection, std::string expected_path, secret::String expected_state,
    std::chrono::nanoseconds limit, std::shared_ptr<const async::Clock> clock) {
  std::string state(expected_state.reveal());
  auto reading = callback_result(connection, std::move(expected_path), std::move(state));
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
  auto answer = send_callback_response(connection, false);
  co_await async::with_timeout(*clock, limit, std::move(answer));
  boost::system::error_code ignored;
  connection.close(ignored);
  co_return CallbackAttempt(AttemptDiscarded{});
}

namespace {

// What a connection task reports; Failed when it ended abnormally.
struct TaskEnd {
  std::uint64_t id = 0;
  std::optional<CallbackAttempt> attempt;
};

asio::awaitable<void> run_inspection(async::Sender<TaskEnd> done, std::uint64_t id,
                                     Connection connection, std::string path, secret::String state,
                                     std::shared_ptr<const async::Clock> clock) {
  TaskEnd end{id, std::nullopt};
  try {
    end.attempt = co_await inspect_callback_with_timeout(std::move(connection), std::move(path),
                                                         std::move(state), kCallbackTimeout, clock);
  } catch (...) {
    end.attempt.reset();
  }
  (void)done.try_send(std::move(end));
}

struct Accepted {
  boost::system::error_code error;
  std::optional<Connection> connection;
};

// An accept, or an idle wait while the source is disabled; both end on cancellation.
asio::awaitable<Accepted> accept_or_idle(Listener* listener, bool enabled) {
  if (!enabled) {
    asio::steady_timer idle(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await idle.async_wait(kTuple);
    co_return Accepted{asio::error::operation_aborted, std::nullopt};
  }
  auto [error, socket] = co_await listener->async_accept(kTuple);
  if (error) co_return Accepted{error, std::nullopt};
  co_return Accepted{{}, std::move(socket)};
}

asio::awaitable<void> idle_or_ready(async::Receiver<TaskEnd>* ends, bool enabled) {
  if (!enabled) {
    asio::steady_timer idle(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await idle.async_wait(kTuple);
    co_return;
  }
  co_await ends->wait_ready();
}

}  // namespace

asio::awaitable<tl::expected<CallbackCodeReceived, AuthError>> await_callback(
    std::vector<Listener> listeners, std::string expected_path, secret::String expected_state,
    std::shared_ptr<const async::Clock> clock) {
  auto executor = co_await asio::this_coro::executor;
  auto task_executor = listeners.front().get_executor();
  auto [sender, ends] = async::channel<TaskEnd>(kMaxPendingCallbacks * 2);
  std::map<std::uint64_t, async::Task<void>> tasks;
  std::uint64_t next_id = 0;

  // Aborts every task and waits for each to end, dropping what they produced.
  auto drain = [&, &ends = ends]() -> asio::awaitable<void> {
    for (auto& [id, task] : tasks) task.abort();
    for (auto& [id, task] : tasks) co_await task.join();
    tasks.clear();
    while (ends.try_recv()) {
    }
  };
  auto close_listeners = [&] {
    boost::system::error_code ignored;
    for (auto& l : listeners) l.close(ignored);
  };

  for (;;) {
    const bool room = tasks.size() < kMaxPendingCallbacks;
    Listener* first = &listeners.front();
    Listener* second = listeners.size() > 1 ? &listeners[1] : nullptr;
    auto [order, ex0, a0, ex1, a1, ex2] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, accept_or_idle(first, room), asio::deferred),
            asio::co_spawn(executor, accept_or_idle(second, room && second), asio::deferred),
            asio::co_spawn(executor, idle_or_ready(&ends, !tasks.empty()), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // The three waits end only by their result or by cancellation, never by a fault of ours.
    (void)order;
    (void)ex0;
    (void)ex1;
    (void)ex2;

    // Every source that completed is handled, winners and losers alike, from a random start so
    // that no source starves.
    Accepted* accepted[2] = {&a0, &a1};
    const auto start = async::detail::random_index(3);
    for (std::size_t k = 0; k < 3; ++k) {
      const auto source = (start + k) % 3;
      if (source < 2) {
        Accepted& a = *accepted[source];
        if (a.connection) {
          const auto id = next_id++;
          std::string path = expected_path;
          auto body = run_inspection(sender, id, std::move(*a.connection), std::move(path),
                                     expected_state, clock);
          tasks.emplace(id, async::spawn(task_executor, std::move(body)));
        } else if (a.error && a.error != asio::error::operation_aborted) {
          close_listeners();
          co_await drain();
          co_return tl::unexpected(AuthError::callback_failed(a.error));
        }
        continue;
      }
      while (auto end = ends.try_recv()) {
        tasks.erase(end->id);
        if (!end->attempt) {
          close_listeners();
          co_await drain();
          co_return tl::unexpected(AuthError::of(AuthError::Kind::CallbackWorkerFailed));
        }
        if (auto* code = std::get_if<AttemptCode>(&*end->attempt)) {
          close_listeners();
          CallbackCodeReceived received{std::move(code->connection), std::move(code->code)};
          co_await drain();
          co_return received;
        }
        if (auto* provider = std::get_if<AttemptProviderError>(&*end->attempt)) {
          close_listeners();
          Connection connection = std::move(provider->connection);
          co_await drain();
          auto answer = send_callback_response(connection, false);
          co_await async::with_timeout(*clock, kCallbackTimeout, std::move(answer));
          boost::system::error_code ignored;
          connection.close(ignored);
          co_return tl::unexpected(AuthError::callback_rejected(CallbackRejection::ProviderError));
        }
      }
    }
  }
}

}  // namespace pkce
}  // namespace orvane::mgmt_client::auth
