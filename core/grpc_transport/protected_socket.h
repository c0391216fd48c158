// Protected TCP connections: every socket passes the protection hook before it connects, and the
// addresses of one host are raced with the families interleaved and starts 250 ms apart.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "core/grpc_transport/errors.h"
#include "core/grpc_transport/socket_protector.h"
#include "core/grpc_transport/uri.h"
#include "lib/async/clock.h"

namespace orvane::grpc_transport {

using Endpoint = boost::asio::ip::tcp::endpoint;
using AddressList = std::shared_ptr<const std::vector<Endpoint>>;

inline constexpr std::chrono::milliseconds kAttemptStagger{250};

// Opens one TCP connection: socket (non-blocking, close-on-exec), protect, TCP_NODELAY, connect.
// No time limit of its own. Writes on the stream use MSG_NOSIGNAL (Linux has no SO_NOSIGPIPE).
boost::asio::awaitable<tl::expected<boost::asio::ip::tcp::socket, AttemptError>> connect_protected(
    Endpoint address, SharedProtector protector);

// Alternates the family of the first address with the other, each keeping its order.
std::vector<Endpoint> interleave_families(std::vector<Endpoint> addresses);

// Runs `attempt` for each address, a new start every `delay` or at once after a failure; the
// first success wins and every other attempt is cancelled (their sockets closed). A protection
// refusal ends the race at once. Otherwise the result is the failure that completed last.
using AttemptFn =
    std::function<boost::asio::awaitable<tl::expected<boost::asio::ip::tcp::socket, AttemptError>>(
        Endpoint)>;
boost::asio::awaitable<tl::expected<boost::asio::ip::tcp::socket, AttemptError>> race_attempts(
    std::vector<Endpoint> addresses, std::chrono::nanoseconds delay, AttemptFn attempt,
    std::shared_ptr<async::Clock> clock = async::SystemClock::shared());

// Connects to the URI's host: the given addresses (their own ports), or a system resolution of the
// host when none are given. Families interleaved, attempts raced, every socket protected.
boost::asio::awaitable<tl::expected<boost::asio::ip::tcp::socket, ConnectorError>> connect_uri(
    const Uri& uri, SharedProtector protector, std::optional<AddressList> addresses,
    std::shared_ptr<async::Clock> clock = async::SystemClock::shared());

}  // namespace orvane::grpc_transport
