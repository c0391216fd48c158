/*
 * Decides whether this process may serve on a listening socket inherited from the service manager,
 * and drains that socket when it may not. take_passed_channel reads the LISTEN_ variables, takes
 * the one descriptor they announce and has check_passed_channel compare it with the expected path,
 * group and mode. The taken descriptor is remembered in taken_fd, because the environment no
 * longer names it afterwards. turn_away_waiting relies on that memory, or on the variables if the
 * refusal came before the taking.
 */
#include "host/ipc/passed_socket.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace orvane::host::ipc {

namespace {

// Gives refusals one step name, so callers can tell them from other setup failures. An err of 0
// means no system call failed, and "errno" is then left out.
Error passed_error(std::string description, int err = 0) {
  auto e = channel_error(Code::SetupFailed);
  e.user_info["step"] = "passed socket";
  if (err != 0) e.user_info["errno"] = std::to_string(err);
  e.description = std::move(description);
  return e;
}

// A decimal number as the service manager writes it, and nothing else.
std::optional<unsigned long> decimal(const char* text) {
  // The length cap keeps the value within a 64-bit unsigned long: ten digits reach 9999999999 at
  // most.
  if (text == nullptr || *text == '\0' || std::strlen(text) > 10) return std::nullopt;
  for (const char* c = text; *c != '\0'; ++c) {
    // strtoul by itself would accept leading blanks, a sign and trailing text, so " 1", "+1" and
    // "1x" are turned down here.
    if (*c < '0' || *c > '9') return std::nullopt;
  }
  return std::strtoul(text, nullptr, 10);
}

std::string octal(mode_t mode) {
  char out[8];
  // The mask drops the file type bits: a socket's st_mode of 0140660 prints as "0660". Four digits
  // and the terminator fit the buffer.
  std::snprintf(out, sizeof out, "%04o", static_cast<unsigned>(mode & 07777));
  return out;
}

std::string family_name(int family) {
  switch (family) {
    case AF_INET:
      return "an IPv4 socket";
    case AF_INET6:
      return "an IPv6 socket";
    case AF_NETLINK:
      return "a netlink socket";
    default:
      return "a socket of family " + std::to_string(family);
  }
}

std::string type_name(int type) {
  switch (type) {
    case SOCK_DGRAM:
      return "a datagram socket";
    case SOCK_SEQPACKET:
      return "a sequenced-packet socket";
    default:
      return "a socket of type " + std::to_string(type);
  }
}

// The descriptor taken out of the environment, which then no longer names it.
int taken_fd = -1;

}  // namespace

std::optional<gid_t> group_id(const std::string& name) {
  std::vector<char> buf(16384);
  group g{};
  group* found = nullptr;
  // ERANGE means the group's entry did not fit. The buffer doubles from 16 KiB and the last try is
  // made with 1 MiB; a group still too large then counts as not found.
  while (::getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr) return std::nullopt;
  return found->gr_gid;
}

// Returns the first difference found, or nothing when all match. The descriptor is left open
// either way, so closing it stays with the caller. Server::start runs the same check again on the
// descriptor it is given.
std::optional<Error> check_passed_channel(int fd, const ExpectedChannel& expected) {
  const std::string what = "the socket the service manager passed (descriptor " +
                           std::to_string(fd) + ") is not the provider channel " +
                           expected.path.string() + ": ";
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &len) != 0) {
    const int err = errno;
    return passed_error(what + (err == ENOTSOCK ? "it is not a socket" : std::strerror(err)), err);
  }
  // Must come before the address is read: a TCP listener is a stream socket too, and its address
  // is no sockaddr_un.
  if (value != AF_UNIX)
    return passed_error(what + "it is " + family_name(value) + ", not a Unix socket");
  // getsockopt overwrites len with the size it wrote, so it is set again before each call.
  len = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &len) != 0)
    return passed_error(what + std::strerror(errno), errno);
  if (value != SOCK_STREAM)
    return passed_error(what + "it is " + type_name(value) + ", not a stream socket");
  len = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &len) != 0)
    return passed_error(what + std::strerror(errno), errno);
  if (value == 0) return passed_error(what + "it does not listen");
  sockaddr_un addr{};
  len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return passed_error(what + std::strerror(errno), errno);
  const auto path_length =
      len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
  // An unbound socket reports the family alone, which leaves a length of 0. A leading NUL marks an
  // abstract name, which has no file whose owner and mode could be checked.
  if (path_length == 0 || addr.sun_path[0] == '\0')
    return passed_error(what + "it is bound to no path");
  const std::string_view bound(addr.sun_path, ::strnlen(addr.sun_path, path_length));
  // Compared byte for byte, so another spelling of the same place, such as one with "/./" in it,
  // is refused.
  if (bound != expected.path.native())
    return passed_error(what + "it is bound at " + std::string(bound));
  // The file at the path decides who may connect: as the provider makes it, or refused.
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at the path fails the socket test below even
  // when it leads to a socket.
  if (::lstat(expected.path.c_str(), &st) != 0)
    return passed_error(what + "its path is gone (" + std::strerror(errno) + ")", errno);
  if (!S_ISSOCK(st.st_mode)) return passed_error(what + "the file at its path is not a socket");
  if (st.st_uid != 0 && st.st_uid != ::geteuid())
    return passed_error(what + "its file belongs to user " + std::to_string(st.st_uid) +
                        ", not to root");
  if (st.st_gid != expected.group)
    return passed_error(what + "its file is of group " + std::to_string(st.st_gid) +
                        ", not of the channel's group (" + std::to_string(expected.group) + ")");
  // An exact match, set-id and sticky bits included: a stricter 0600 is refused just as 0666 is.
  if ((st.st_mode & 07777) != kChannelMode)
    return passed_error(what + "its file has mode " + octal(st.st_mode) + ", not " +
                        octal(kChannelMode));
  return std::nullopt;
}

// One variable is enough, so a half-set pair reaches take_passed_channel and is refused there
// instead of passing for an ordinary start.
bool socket_passed() {
  return std::getenv("LISTEN_PID") != nullptr || std::getenv("LISTEN_FDS") != nullptr;
}

tl::expected<std::optional<int>, Error> take_passed_channel(const ExpectedChannel& expected) {
  if (!socket_passed()) return std::nullopt;
  const char* pid_text = std::getenv("LISTEN_PID");
  const char* fds_text = std::getenv("LISTEN_FDS");
  const auto pid = decimal(pid_text);
  const auto fds = decimal(fds_text);
  // Variables meant for another process (one that started this one and kept them) name
  // descriptors that are not this process's to take.
  if (!pid || *pid != static_cast<unsigned long>(::getpid())) {
    return tl::unexpected(passed_error(
        std::string("the service manager's socket is not this process's: LISTEN_PID is ") +
        (pid_text ? "\"" + std::string(pid_text).substr(0, 16) + "\"" : std::string("unset")) +
        ", this process is " + std::to_string(::getpid())));
  }
  // Tested before sd_listen_fds removes the variables, so after this refusal turn_away_waiting can
  // still find every descriptor through them.
  if (!fds || *fds != 1) {
    return tl::unexpected(passed_error(
        std::string("the service manager passed ") +
        (fds ? std::to_string(*fds) + " descriptors" : std::string("no readable LISTEN_FDS")) +
        "; the provider takes exactly one, its channel's listening socket"));
  }
  // Removes the variables and marks the descriptor close-on-exec.
  const int count = ::sd_listen_fds(1);
  // A negative count is an errno value with its sign turned.
  if (count != 1) {
    return tl::unexpected(passed_error("the service manager's socket could not be taken", -count));
  }
  const int fd = SD_LISTEN_FDS_START;
  // Recorded before the check, since a refused channel is the very one turn_away_waiting has to
  // drain.
  taken_fd = fd;
  if (auto refused = check_passed_channel(fd, expected)) return tl::unexpected(*refused);
  return fd;
}

std::size_t turn_away_waiting() {
  // Bounded: what a manager's queue holds; a client connecting faster than this is closed by the
  // next start's refusal.
  constexpr std::size_t kMostTurnedAway = 4096;
  constexpr int kMostPassed = 16;
  std::vector<int> fds;
  if (taken_fd >= 0) {
    fds.push_back(taken_fd);
  } else if (const int count = ::sd_listen_fds(0); count > 0) {
    // With 20 descriptors passed, 3 to 18 are looked at.
    for (int i = 0; i < std::min(count, kMostPassed); ++i) fds.push_back(SD_LISTEN_FDS_START + i);
  }
  // Counts across all descriptors, so the limit of 4096 holds for the whole call.
  std::size_t closed = 0;
  for (const int fd : fds) {
    // Skips what is not a listening stream socket, of whatever family, as well as descriptors that
    // cannot be examined.
    if (::sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0) continue;
    // Polled rather than made non-blocking: the descriptor's flags are the manager's too.
    while (closed < kMostTurnedAway) {
      pollfd waiting{fd, POLLIN, 0};
      if (::poll(&waiting, 1, 0) != 1 || (waiting.revents & POLLIN) == 0) break;
      const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (connection < 0) {
        // The connection went away or a signal came in: back to poll, which ends the loop if
        // nothing else waits.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        break;
      }
      ::close(connection);
      ++closed;
    }
  }
  return closed;
}

// The 0 keeps NOTIFY_SOCKET set, so a later call can still report. The result is dropped: a failed
// notice does not stop the provider.
void tell_service_manager(const char* state) {
  (void)::sd_notify(0, state);
}

}  // namespace orvane::host::ipc
