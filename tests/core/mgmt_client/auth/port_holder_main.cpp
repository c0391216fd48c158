// Another program on the sign-in's machine, for the redirect tests, named "port-holder":
//   orvane-test-port-holder hold ADDRESS PORT UID listen|bound reuse|plain v6only|dual [NAME]
//     becomes UID (the same group number), takes NAME as its name when given, holds PORT on
//     ADDRESS as it says, prints "READY" and keeps it until killed;
//   orvane-test-port-holder find ADDRESS PORT UID
//     becomes UID and prints what the sign-in's search finds of PORT's holder:
//     "uid U pid P program NAME" (pid 0 and no name where the program is not shown), or "none".
#include <grp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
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

bool become(uid_t uid) {
  if (uid == ::geteuid()) return true;
  return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
         ::setresuid(uid, uid, uid) == 0;
}

int usage() {
  std::fputs(
      "usage: orvane-test-port-holder hold ADDRESS PORT UID listen|bound reuse|plain v6only|dual "
      "[NAME]\n"
      "       orvane-test-port-holder find ADDRESS PORT UID\n",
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
  if (!become(uid)) {
    std::perror("cannot become the user");
    return 3;
  }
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
