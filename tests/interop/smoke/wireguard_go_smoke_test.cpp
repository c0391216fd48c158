// End to end through the harness: a real wireguard-go on a TUN in a test namespace, configured
// with `wg`, bound to its port, and torn down without a trace.
#include <netinet/in.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/secret/encoding.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using support::netns::Namespace;

constexpr int kPort = 51820;

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A Curve25519 private key, clamped so that `wg show` reports it unchanged.
std::string random_key() {
  std::array<std::uint8_t, 32> raw{};
  EXPECT_EQ(::getrandom(raw.data(), raw.size(), 0), 32);
  raw[0] &= 248;
  raw[31] = static_cast<std::uint8_t>((raw[31] & 127) | 64);
  return secret::base64_encode(raw);
}

// A failed assertion must not leave a control socket behind for the next run.
struct SocketFileGuard {
  std::filesystem::path path;
  ~SocketFileGuard() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

// Generous: a loaded machine may take long to start the daemon.
bool wait_for_file(const std::filesystem::path& path, support::Child& daemon) {
  for (int i = 0; i < 3000; ++i) {
    if (std::filesystem::exists(path)) return true;
    if (!daemon.running()) return false;
    usleep(10000);
  }
  return false;
}

// Binding the daemon's port inside the namespace fails while the daemon holds it.
int bind_errno(const Namespace& ns, int port) {
  return ns.call([port] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int error = rc == 0 ? 0 : errno;
    ::close(fd);
    return error;
  });
}

TEST(WireguardGoSmoke, ComesUpIsConfiguredAnswersAndLeavesNothingBehind) {
  ORVANE_REQUIRE_NETNS("wireguard-go", "wg");
  const auto ifname = support::netns::unique_ifname("wgsm");
  const std::filesystem::path socket = "/var/run/wireguard/" + ifname + ".sock";
  SocketFileGuard guard{socket};
  support::TempDir dir("orvane-wg-smoke");
  std::string ns_name;
  pid_t daemon_pid = -1;
  {
    auto ns = Namespace::create("wg-smoke");
    ns_name = ns.name();
    auto daemon = ns.spawn({"wireguard-go", "-f", ifname});
    daemon_pid = daemon.pid();
    ASSERT_TRUE(wait_for_file(socket, daemon)) << daemon.output();

    // The private key goes through a 0600 file, never the command line.
    const auto key = random_key();
    const auto key_file = dir / "private.key";
    {
      std::ofstream out(key_file);
      ::chmod(key_file.c_str(), 0600);
      out << key << "\n";
    }
    ns.must_run({"wg", "set", ifname, "private-key", key_file.string(), "listen-port",
                 std::to_string(kPort)});
    ns.add_address(ifname, "100.64.202.1/24");
    ns.must_run({"ip", "link", "set", ifname, "up"});

    EXPECT_EQ(trimmed(ns.must_run({"wg", "show", ifname, "listen-port"})), std::to_string(kPort));
    EXPECT_EQ(trimmed(ns.must_run({"wg", "show", ifname, "private-key"})), key);
    EXPECT_EQ(bind_errno(ns, kPort), EADDRINUSE);
    EXPECT_NE(ns.must_run({"ip", "link", "show", ifname}).find("UP"), std::string::npos);

    EXPECT_EQ(daemon.stop(SIGTERM), 0) << daemon.output();
    EXPECT_FALSE(std::filesystem::exists(socket));
    EXPECT_EQ(ns.run({"ip", "link", "show", ifname}).status, 1);
    EXPECT_TRUE(ns.pids().empty());
  }
  EXPECT_NE(::kill(daemon_pid, 0), 0);
  EXPECT_EQ(support::run_command({"ip", "netns", "list"}).output.find(ns_name + " "),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(socket));
}

}  // namespace
