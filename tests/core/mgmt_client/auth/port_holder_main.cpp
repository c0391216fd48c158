// Another program on the sign-in's machine, for the redirect tests, named "port-holder":
//   orvane-test-port-holder hold ADDRESS PORT UID listen|bound reuse|plain v6only|dual [NAME]
//     becomes UID (the same group number), takes NAME as its name when given, holds PORT on
//     ADDRESS as it says, prints "READY" and keeps it until killed;
//   orvane-test-port-holder find ADDRESS PORT UID
//     becomes UID and prints what the sign-in's search finds of PORT's holder:
//     "uid U pid P program NAME" (pid 0 and no name where the program is not shown), or "none";
//   orvane-test-port-holder crowd ADDRESS PORT UID COUNT [GID]
//     becomes UID (in the group GID too when given) and keeps COUNT connections to PORT, each
//     idle after half a request line; a connection the listener ends is opened again at once.
//     Prints "READY" once COUNT are open, then "renewed N" after 100 renewals and every 10000.
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/mgmt_client/auth/port_holder.h"

namespace {

template <typename T>
bool parse(std::string_view text, T& out) {
  const auto* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && at == end;
}

bool become(uid_t uid, std::vector<gid_t> groups = {}) {
  if (uid == ::geteuid()) return true;
  return ::setgroups(groups.size(), groups.data()) == 0 && ::setresgid(uid, uid, uid) == 0 &&
         ::setresuid(uid, uid, uid) == 0;
}

// One connection of the crowd: connected and holding half a request line, or -1 while the port
// refuses.
int open_idle(const boost::asio::ip::tcp::endpoint& at) {
  const int fd = ::socket(at.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  constexpr std::string_view half = "GET /callback?code=c&st";
  if (::connect(fd, at.data(), static_cast<socklen_t>(at.size())) != 0 ||
      ::send(fd, half.data(), half.size(), MSG_NOSIGNAL) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int crowd(const boost::asio::ip::tcp::endpoint& at, std::size_t count) {
  std::vector<pollfd> fds;
  while (fds.size() < count) {
    const int fd = open_idle(at);
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    fds.push_back({fd, POLLIN | POLLRDHUP, 0});
  }
  std::puts("READY");
  std::fflush(stdout);
  std::uint64_t renewed = 0;
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    for (auto& p : fds) {
      if (p.revents == 0) continue;
      // Whatever the listener says, it has ended this one: a new one takes its place.
      char sink[512];
      while (::recv(p.fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
      }
      ::close(p.fd);
      p.revents = 0;
      while ((p.fd = open_idle(at)) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ++renewed;
      if (renewed == 100 || renewed % 10000 == 0) {
        std::printf("renewed %llu\n", static_cast<unsigned long long>(renewed));
        std::fflush(stdout);
      }
    }
  }
}

int usage() {
  std::fputs(
      "usage: orvane-test-port-holder hold ADDRESS PORT UID listen|bound reuse|plain v6only|dual "
      "[NAME]\n"
      "       orvane-test-port-holder find ADDRESS PORT UID\n"
      "       orvane-test-port-holder crowd ADDRESS PORT UID COUNT [GID]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_NAME, "port-holder");
  if (argc < 5) return usage();
  const std::string_view mode = argv[1];
  boost::system::error_code bad;
  const auto address = boost::asio::ip::make_address(argv[2], bad);
  std::uint16_t port = 0;
  uid_t uid = 0;
  if (bad || !parse(argv[3], port) || !parse(argv[4], uid)) return usage();
  std::vector<gid_t> groups;
  std::size_t count = 0;
  if (mode == "crowd") {
    gid_t group = 0;
    if ((argc != 6 && argc != 7) || !parse(argv[5], count) || (argc == 7 && !parse(argv[6], group)))
      return usage();
    if (argc == 7) groups.push_back(group);
  }
  if (!become(uid, groups)) {
    std::perror("cannot become the user");
    return 3;
  }
  if (mode == "crowd") return crowd({address, port}, count);
  if (mode == "find" && argc == 5) {
    const auto holder = orvane::mgmt_client::auth::find_port_holder(address, port);
    if (!holder)
      std::puts("none");
    else
      std::printf("uid %u pid %d program %s\n", holder->uid, holder->pid, holder->program.c_str());
    return 0;
  }
  if (mode != "hold" || (argc != 8 && argc != 9)) return usage();
  if (argc == 9) ::prctl(PR_SET_NAME, argv[8]);
  // As a program its user started: the change of user above made this one's /proc files root's.
  ::prctl(PR_SET_DUMPABLE, 1);
  const bool listen = std::string_view(argv[5]) == "listen";
  const int reuse = std::string_view(argv[6]) == "reuse" ? 1 : 0;
  const int v6only = std::string_view(argv[7]) == "v6only" ? 1 : 0;
  const boost::asio::ip::tcp::endpoint at(address, port);
  const int fd = ::socket(address.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 4;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (address.is_v6()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  if (::bind(fd, at.data(), static_cast<socklen_t>(at.size())) != 0 ||
      (listen && ::listen(fd, 5) != 0)) {
    std::perror("cannot hold the port");
    return 5;
  }
  std::puts("READY");
  std::fflush(stdout);
  for (;;) ::pause();
}
