// The channel a service manager holds for the provider and hands it at start (socket
// activation): LISTEN_PID names the process meant, LISTEN_FDS counts the descriptors passed from
// 3 on. The manager keeps listening on its own copy, so a provider that ends leaves the channel
// open, and a connection made meanwhile waits in its queue for the next provider.
//
// Only the channel the provider would have made itself is taken: the listening Unix stream socket
// bound at the channel's path, where the file is a socket of root's (or this user's) in the
// channel's group with mode 0660. Anything else is refused, so what reaches the provider never
// widens who may use it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "host/ipc/frame.h"

namespace orvane::host::ipc {

struct ExpectedChannel {
  std::filesystem::path path;
  gid_t group = 0;
};

// The mode the channel's socket has, made by the provider or held for it.
inline constexpr mode_t kChannelMode = 0660;

// Whether `fd` is the channel `expected` describes: SetupFailed with step "passed socket" and a
// description naming what differs when not.
std::optional<Error> check_passed_channel(int fd, const ExpectedChannel& expected);

// The id of the group `name`, when there is one.
std::optional<gid_t> group_id(const std::string& name);

// Whether this process was started with a socket passed (LISTEN_PID or LISTEN_FDS set).
bool socket_passed();

// The channel the service manager passed, taken out of the environment (the LISTEN_ variables
// are removed and the descriptor closed on exec): none when nothing was passed. Refused with step
// "passed socket" when the variables name another process or not exactly one descriptor, or
// when the descriptor is not the channel expected; the process is then meant to end.
tl::expected<std::optional<int>, Error> take_passed_channel(const ExpectedChannel& expected);

// For a process started with sockets passed that will not serve them (it ends refusing to
// start): every connection waiting on a passed listening stream socket is taken and closed, so
// its client learns at once that nothing answers, and the manager, finding nothing waiting, does
// not start the next process for the same connection again and again (a manager that sees its
// service fail that way gives up the socket, for every user). Nothing when none was passed to
// this process; the number of connections closed.
std::size_t turn_away_waiting();

// Tells the service manager that started this process how it stands ("READY=1", "STOPPING=1"):
// nothing when none listens for it (NOTIFY_SOCKET unset).
void tell_service_manager(const char* state);

}  // namespace orvane::host::ipc
