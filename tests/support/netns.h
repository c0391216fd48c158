// Network namespaces for interop tests: fresh namespaces with unique names, two of them joined
// by a veth pair, a TUN device inside one, and commands, programs or functions run inside. Every
// object cleans up on destruction (processes inside are killed, the namespace deleted), so a
// failed assertion leaves nothing behind; namespaces of a crashed test process are removed by
// the next one.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"

namespace support::netns {

// Why namespace tests cannot run here (not root, no `ip netns`, no /dev/net/tun), or nullopt.
std::optional<std::string> unavailable_reason();
// Like unavailable_reason, and also names the first of `programs` that is not installed.
std::optional<std::string> unavailable_reason(const std::vector<std::string>& programs);

// An interface name of at most 15 bytes, unique across concurrently running test processes
// (WireGuard's control sockets are shared by all namespaces). `prefix` is cut to 6 bytes.
std::string unique_ifname(std::string_view prefix);

class Tun {
 public:
  Tun(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Tun(Tun&& other) noexcept;
  Tun& operator=(Tun&&) = delete;
  Tun(const Tun&) = delete;
  Tun& operator=(const Tun&) = delete;
  ~Tun();

  // Non-blocking; packets without a protocol-information header.
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

 private:
  int fd_;
  std::string name_;
};

class Namespace {
 public:
  // A new namespace with its loopback up. Throws std::runtime_error with ip's output on failure.
  static Namespace create(std::string_view hint = "");
  Namespace(Namespace&& other) noexcept;
  Namespace& operator=(Namespace&&) = delete;
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;
  // Kills every process left inside, then deletes the namespace.
  ~Namespace();

  const std::string& name() const { return name_; }

  // Runs a program inside, to its end.
  CommandResult run(const std::vector<std::string>& argv) const;
  // As run, but throws std::runtime_error with the output when the program fails.
  std::string must_run(const std::vector<std::string>& argv) const;
  // Starts a long-running program inside, owned by the caller.
  Child spawn(const std::vector<std::string>& argv) const;
  // Processes currently inside.
  std::vector<pid_t> pids() const;

  // For a forked child before it runs a program: moves it into the namespace; false on failure.
  bool join() const noexcept;
  // Moves the calling thread into the namespace for good; sockets it opens belong there.
  void enter_this_thread() const;
  // Runs `fn` on a fresh thread inside the namespace and returns its result (exceptions pass
  // through). Sockets it opens stay in the namespace when handed out.
  template <typename F>
  auto call(F&& fn) const -> std::invoke_result_t<F> {
    std::packaged_task<std::invoke_result_t<F>()> task(std::forward<F>(fn));
    auto result = task.get_future();
    std::thread([this, &task] {
      enter_this_thread();
      task();
    }).join();
    return result.get();
  }

  // Opens a TUN device created inside the namespace, with `address_cidr` (IPv4 or IPv6) and
  // `mtu`, link up. With `packet_info`, frames carry the 4-byte flags-and-protocol header, as
  // the data plane's device expects of what the platform hands over.
  Tun open_tun(std::string_view ifname, std::string_view address_cidr, int mtu = 1420,
               bool packet_info = false) const;
  // Adds an address to an interface inside (IPv6 without duplicate-address detection). An IPv4
  // address outside the test ranges (see is_test_address) throws std::invalid_argument.
  void add_address(std::string_view ifname, std::string_view address_cidr) const;

 private:
  explicit Namespace(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// A named namespace's own folder in /etc/netns, where its resolver file lives, made for a test
// and removed with it; /etc/netns itself goes too when tests made it and none uses it any more.
class EtcFolder {
 public:
  explicit EtcFolder(std::string_view namespace_name);
  ~EtcFolder();
  EtcFolder(const EtcFolder&) = delete;
  EtcFolder& operator=(const EtcFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Two fresh namespaces joined by a veth pair, addressed and up: `a_if` in `a` carries
// `a_address`, `b_if` in `b` carries `b_address` (addresses without their prefix length).
struct VethPair {
  Namespace a;
  Namespace b;
  std::string a_if;
  std::string b_if;
  std::string a_address;
  std::string b_address;
};
VethPair make_veth_pair(std::string_view hint = "", std::string_view a_cidr = "198.18.0.1/24",
                        std::string_view b_cidr = "198.18.0.2/24");

// A machine whose network is down, for the provider processes of tests (a provider runs alone in
// its namespace, so tests that run at once each need their own): an uplink with a default route,
// as a provider looks for, and a routing rule before it that finds every destination
// unreachable, so names fail to resolve and connections fail at once.
Namespace make_offline_machine(std::string_view hint = "");

// Whether an "address/prefix" (or a bare address) may be given to a test interface: IPv4 only
// inside the benchmarking range 198.18.0.0/15 (underlays) or the shared range 100.64.0.0/10
// (overlays), whole prefix included, so that a half-made namespace never sends test traffic
// toward a real private network; IPv6 is not restricted.
bool is_test_address(std::string_view address_cidr);

// Whether `ifname` inside `ns` shows checksum and TCP segmentation offload on, as `ethtool -k`
// reports them.
bool offloads_on(const Namespace& ns, const std::string& ifname);
// Whether `ifname` inside `ns` has the feature `ethtool -k` lists as `name` (e.g.
// "tx-udp-segmentation") on; false when the kernel does not know the name.
bool feature_on(const Namespace& ns, const std::string& ifname, std::string_view name);

}  // namespace support::netns

// Skips the current test with the reason when namespaces cannot be used here; the optional
// arguments name programs the test needs, e.g. ORVANE_REQUIRE_NETNS("wireguard-go", "wg").
#define ORVANE_REQUIRE_NETNS(...)                                                        \
  do {                                                                                   \
    if (auto orvane_netns_reason =                                                       \
            ::support::netns::unavailable_reason(std::vector<std::string>{__VA_ARGS__})) \
      GTEST_SKIP() << *orvane_netns_reason;                                              \
  } while (false)
