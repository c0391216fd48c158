/*
 * Connects a TCP socket to a URI's host, passing it through the protection hook before the
 * connect. connect_uri takes the caller's address list or resolves the host, alternates the
 * address families and hands the list to race_attempts. The race starts one connect_protected per
 * address, staggered by a delay, and the first connected socket wins. Attempts report through a
 * shared queue that has no lock, so the race and its attempts must stay on one strand. An I/O
 * failure moves the race to the next address, while a protection refusal ends it.
 */
#include "core/grpc_transport/protected_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/async/hop.h"
#include "lib/grpc/clock_timer.h"

namespace orvane::grpc_transport {

namespace asio = boost::asio;
using asio::ip::tcp;
using SocketResult = tl::expected<tcp::socket, AttemptError>;

std::string ConnectorError::message() const {
  const std::string target = host + ":" + std::to_string(port);
  switch (kind) {
    case Kind::MissingHost:
      return "connector URI has no host";
    case Kind::Resolve:
      return "failed to resolve " + target + ": " + source.message();
    case Kind::NoAddresses:
      return "no addresses resolved for " + target;
    case Kind::Protect:
      return "socket protection failed: " + protect.message;
    case Kind::Connect:
      return "failed to connect to " + target + ": " + source.message();
  }
  return {};
}

// Leaves out the host, the port and the text of the underlying error, all of which message() can
// include.
std::string ConnectorError::redacted() const {
  switch (kind) {
    case Kind::MissingHost:
      return "connector URI has no host";
    case Kind::Resolve:
      return "failed to resolve (endpoint withheld)";
    case Kind::NoAddresses:
      return "no addresses resolved (endpoint withheld)";
    case Kind::Protect:
      return "socket protection failed";
    case Kind::Connect:
      return "transport connect failed (endpoint withheld)";
  }
  return {};
}

// The descriptor belongs to this function until assign succeeds, so each earlier failure path
// closes it by hand. After that the socket object closes it.
asio::awaitable<SocketResult> connect_protected(Endpoint address, SharedProtector protector) {
  const int family = address.address().is_v6() ? AF_INET6 : AF_INET;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0)
    co_return tl::unexpected(AttemptError(IoError::from({errno, std::system_category()})));
  // This must come before the connect, which sends the first packet. A refusal is returned as a
  // ProtectError, which race_on_strand tells apart from I/O errors.
  if (auto refused = protector->protect(fd); !refused) {
    ::close(fd);
    co_return tl::unexpected(AttemptError(refused.error()));
  }
  const int on = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    co_return tl::unexpected(AttemptError(IoError::from({err, std::system_category()})));
  }
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.assign(address.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return tl::unexpected(AttemptError(IoError::from(ec)));
  }
  co_await socket.async_connect(address, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return tl::unexpected(AttemptError(IoError::from(ec)));
  co_return std::move(socket);
}

// Alternates IPv4 and IPv6, beginning with the family of the first address and keeping the order
// within each family. For example, [6a, 6b, 4a, 6c] becomes [6a, 4a, 6b, 6c]; the longer family
// fills the tail.
std::vector<Endpoint> interleave_families(std::vector<Endpoint> addresses) {
  if (addresses.empty()) return addresses;
  const bool first_v6 = addresses.front().address().is_v6();
  std::vector<Endpoint> same, other;
  for (auto& a : addresses) (a.address().is_v6() == first_v6 ? same : other).push_back(a);
  std::vector<Endpoint> out;
  out.reserve(addresses.size());
  for (std::size_t i = 0; i < std::max(same.size(), other.size()); ++i) {
    if (i < same.size()) out.push_back(same[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

namespace {

// Shared between the race and its attempts; everything runs on one strand. Attempts keep it
// alive until they finish, so a cancelled attempt never touches freed state.
struct RaceState {
  RaceState(asio::any_io_executor ex, std::shared_ptr<async::Clock> clock)
      : wake(ex, std::move(clock)) {}
  rpc::ClockTimer wake;
  std::deque<SocketResult> done;
  std::size_t running = 0;
  // Held by pointer so that a signal keeps its address when the vector grows, as running attempts
  // are bound to its slot.
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
  bool finished = false;

  void cancel_all() {
    // Set before the signals go out, so an attempt that ends from now on drops its result instead
    // of queueing it.
    finished = true;
    for (auto& s : signals) s->emit(asio::cancellation_type::terminal);
  }
};

// The list must not be empty, since the first attempt starts without a check. With a delay of 200
// ms and three addresses, the second attempt starts at 200 ms if the first is still pending. If
// the second then fails at 260 ms, the third starts at once rather than at 400 ms.
asio::awaitable<SocketResult> race_on_strand(std::vector<Endpoint> addresses,
                                                            std::chrono::nanoseconds delay,
                                                            AttemptFn attempt,
                                                            std::shared_ptr<async::Clock> clock) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<RaceState>(ex, clock);
  // Cancels the remaining attempts on every way out, including when this coroutine is destroyed
  // while suspended.
  struct Guard {
    std::shared_ptr<RaceState> s;
    ~Guard() { s->cancel_all(); }
  } guard{state};

  std::size_t next = 0;
  std::optional<AttemptError> last;
  auto start_next = [&] {
    auto& signal = *state->signals.emplace_back(std::make_unique<asio::cancellation_signal>());
    ++state->running;
    // The attempt owns copies of what it uses, because a cancelled one can finish after this frame
    // is gone.
    asio::co_spawn(
        ex,
        [state, attempt, address = addresses[next++]]() -> asio::awaitable<void> {
          SocketResult result =
              tl::unexpected(AttemptError(IoError::other("connection attempt task failed")));
          try {
            result = co_await attempt(address);
          } catch (...) {
            // An abnormal end counts as an I/O failure of this attempt.
          }
          // No suspension lies between this decrement and the push, so running at zero with an
          // empty queue means that each result has been handled.
          --state->running;
          if (state->finished) co_return;  // a loser: its socket closes here
          state->done.push_back(std::move(result));
          state->wake.cancel();
        },
        asio::bind_cancellation_slot(signal.slot(), asio::detached));
  };

  auto started_at = clock->now();
  start_next();
  for (;;) {
    while (!state->done.empty()) {
      SocketResult result = std::move(state->done.front());
      state->done.pop_front();
      if (result) co_return std::move(result);
      // A refusal ends the race even if other attempts are pending or addresses remain.
      if (std::holds_alternative<ProtectError>(result.error())) co_return std::move(result);
      last = result.error();
      if (next < addresses.size()) {
        start_next();
        started_at = clock->now();
      }
    }
    if (next < addresses.size()) {
      // A result queued by the time the deadline passes is handled first, as it may be the winner
      // and make another attempt needless.
      if (co_await state->wake.wait_until(started_at + delay) && state->done.empty()) {
        start_next();
        started_at = clock->now();
      }
    } else if (state->running == 0) {
      co_return SocketResult(
          tl::unexpected(last.value_or(AttemptError(IoError::other("no socket was created")))));
    } else {
      co_await state->wake.wait();
    }
  }
}

}  // namespace

// Yields the first connected socket or protection refusal to be handled, or else the last I/O
// failure once each address has failed.
asio::awaitable<SocketResult> race_attempts(std::vector<Endpoint> addresses,
                                            std::chrono::nanoseconds delay, AttemptFn attempt,
                                            std::shared_ptr<async::Clock> clock) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto race = race_on_strand(std::move(addresses), delay, std::move(attempt), std::move(clock));
  auto hopped = async::hop(strand, std::move(race));
  co_return co_await std::move(hopped);
}

namespace {

std::optional<asio::ip::address> parse_ip(const std::string& host) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  // A zone suffix is not a numeric address here.
  if (address.is_v6() && host.find('%') != std::string::npos) return std::nullopt;
  return address;
}

// A numeric host returns without a lookup. Otherwise the endpoints keep the resolver's order,
// which decides the family that interleave_families puts first.
asio::awaitable<tl::expected<std::vector<Endpoint>, IoError>> resolve_system(
    const std::string& host, std::uint16_t port) {
  if (auto ip = parse_ip(host)) co_return std::vector<Endpoint>{Endpoint(*ip, port)};
  tcp::resolver resolver(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  // Asio runs getaddrinfo on its own thread, off the runtime's workers.
  auto results = co_await resolver.async_resolve(host, std::to_string(port),
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return tl::unexpected(IoError::from(ec));
  std::vector<Endpoint> out;
  for (const auto& entry : results) out.push_back(entry.endpoint());
  co_return out;
}

}  // namespace

// The URI is held by reference and read once the coroutine runs, so it must outlive the await.
asio::awaitable<tl::expected<tcp::socket, ConnectorError>> connect_uri(
    const Uri& uri, SharedProtector protector, std::optional<AddressList> addresses,
    std::shared_ptr<async::Clock> clock) {
  auto host = normalized_uri_host(uri);
  if (!host) co_return tl::unexpected(host.error());
  const std::uint16_t port = uri.port_or_default();
  auto failure = [&](ConnectorError::Kind kind) {
    ConnectorError e;
    e.kind = kind;
    e.host = *host;
    e.port = port;
    return e;
  };
  std::vector<Endpoint> list;
  if (addresses) {
    // A list that was passed in but is null or empty ends as NoAddresses; it does not fall back to
    // the system resolver.
    if (*addresses) list = **addresses;
  } else {
    auto resolved = co_await resolve_system(*host, port);
    if (!resolved) {
      auto e = failure(ConnectorError::Kind::Resolve);
      e.source = resolved.error();
      co_return tl::unexpected(e);
    }
    list = std::move(*resolved);
  }
  if (list.empty()) co_return tl::unexpected(failure(ConnectorError::Kind::NoAddresses));
  // Named first: GCC 12 destroys lambda temporaries of a co_await expression twice.
  AttemptFn attempt = [protector](Endpoint address) {
    return connect_protected(address, protector);
  };
  auto ordered = interleave_families(std::move(list));
  auto result = co_await race_attempts(std::move(ordered), kAttemptStagger, std::move(attempt),
                                       std::move(clock));
  if (result) co_return std::move(*result);
  if (auto* refused = std::get_if<ProtectError>(&result.error())) {
    auto e = failure(ConnectorError::Kind::Protect);
    e.protect = *refused;
    co_return tl::unexpected(e);
  }
  auto e = failure(ConnectorError::Kind::Connect);
  // An AttemptError holds either a ProtectError, handled above, or an IoError, so this get cannot
  // throw.
  e.source = std::get<IoError>(result.error());
  co_return tl::unexpected(e);
}

}  // namespace orvane::grpc_transport
