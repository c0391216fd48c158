// Who keeps a listener from a loopback TCP port: the socket's owner from the kernel's TCP tables
// of this thread's network namespace, and the program that has the socket open where this
// process may look. Only kernel-made entries are read (procfs files and the descriptor links of
// /proc/PID/fd, read as links, never followed); a program's name is its own choice, so it is
// shown cleaned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "core/mgmt_client/auth/auth.h"

namespace orvane::mgmt_client::auth {

// The socket on `port` at `address` or at its family's wildcard (for 127.0.0.0/8 also an IPv6
// socket of both families) that keeps another from listening there: a listener first, else a
// connection from that port. None when no such socket is shown: it went away, the tables could
// not be read, or it is only bound, which no table shows. `proc` is procfs' mount point.
std::optional<PortHolder> find_port_holder(const boost::asio::ip::address& address,
                                           std::uint16_t port,
                                           const std::filesystem::path& proc = "/proc");

}  // namespace orvane::mgmt_client::auth
