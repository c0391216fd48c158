// The host's own neighbourhood as the kernel has it: its interfaces' IPv4 networks and the
// gateways of its main routing table, read when a generation starts and again whenever the
// kernel reports a change of an address, a link or a route. A router's DNS answer naming them is
// refused with a note. The host's routes keep their traffic without this reading, then and later:
// the routes answers give are installed behind every route the host has (bar its default).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/virarov/control/address_claims.h"

namespace orvane::virarov::session {

// Enough for any real host; a table past it keeps its first entries.
inline constexpr std::size_t kMaxHostNetworks = 256;
inline constexpr std::size_t kMaxHostGateways = 256;

// The networks of the interfaces that are up (loopback left out) and the gateways; services
// empty. Nothing when the kernel does not answer.
control::HostClaims read_host_neighbourhood();

// The gateways of a /proc/net/route text, each once; a line that is not a route through a
// gateway is skipped.
std::vector<stun::IpAddress> gateways_in_route_table(std::string_view text);

// The kernel's word that an address, a link or a route of the calling thread's network
// namespace changed: a netlink socket whose messages only wake its reader.
class HostChanges {
 public:
  // Subscribed before the caller's first reading, so no change after it is missed; null when
  // the kernel refuses the socket.
  static std::unique_ptr<HostChanges> open(const boost::asio::any_io_executor& executor);
  // Waits for the next change and takes every message waiting with it (a burst is one change;
  // messages lost to an overrun are a change too). False once the socket fails.
  boost::asio::awaitable<bool> next();

 private:
  explicit HostChanges(boost::asio::posix::stream_descriptor socket) : socket_(std::move(socket)) {}
  boost::asio::posix::stream_descriptor socket_;
};

// Reads the neighbourhood again after each change `changed` reports and hands it to `deliver`
// when its networks or gateways differ from the last one delivered (`last` at first). Ends when
// `changed` or `deliver` says false.
boost::asio::awaitable<void> follow_host_neighbourhood(
    control::HostClaims last, std::function<boost::asio::awaitable<bool>()> changed,
    std::function<control::HostClaims()> read,
    std::function<boost::asio::awaitable<bool>(control::HostClaims)> deliver);

}  // namespace orvane::virarov::session
