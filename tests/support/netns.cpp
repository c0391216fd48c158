/*
 * Builds throw-away network namespaces by driving the ip program, and takes them down again in
 * destructors. Setup commands go through must, which throws on failure, while teardown in destroy
 * ignores errors. Work gets inside in three ways: a program's child calls setns before it starts,
 * a fresh thread calls enter_this_thread, or ip is given the name with -n. Namespace names carry
 * the process id and a shared counter, so concurrent test processes stay apart and a later one can
 * recognise what a dead one left. IPv4 addresses must pass is_test_address before ip sees them.
 */
#include "tests/support/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/if_tun.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace support::netns {

namespace {

constexpr std::string_view kPrefix = "orvane-t-";
// Shared by namespace and interface names; atomic so that threads of one process draw different
// numbers.
std::atomic<unsigned> counter{0};

std::string base36(unsigned long value) {
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string text;
  // A do-while, so that 0 gives "0" rather than an empty string; 36 gives "10".
  do {
    text.insert(text.begin(), digits[value % 36]);
    value /= 36;
  } while (value != 0);
  return text;
}

std::string must(const std::vector<std::string>& argv) {
  auto result = run_command(argv);
  if (!result.ok()) {
    std::string command;
    for (const auto& arg : argv) command += arg + " ";
    throw std::runtime_error(command + "failed (" + std::to_string(result.status) +
                             "): " + result.output);
  }
  return result.output;
}

std::vector<std::string> namespace_names() {
  std::vector<std::string> names;
  std::istringstream in(run_command({"ip", "netns", "list"}).output);
  for (std::string line; std::getline(in, line);) {
    // ip may print "name (id: 0)", so the name ends at the first space. Without one, find gives
    // npos and substr takes the whole line.
    const auto end = line.find(' ');
    names.push_back(line.substr(0, end));
  }
  return names;
}

std::vector<pid_t> pids_of(const std::string& name) {
  std::vector<pid_t> pids;
  std::istringstream in(run_command({"ip", "netns", "pids", name}).output);
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// Kills in rounds because a process may fork between the listing and the kill. After 200 rounds
// with 10 ms pauses, about two seconds, it tries the delete anyway. The result of the delete is
// not checked, as this also runs from a destructor.
void destroy(const std::string& name) {
  for (int round = 0; round < 200; ++round) {
    auto pids = pids_of(name);
    if (pids.empty()) break;
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(10ms);
  }
  run_command({"ip", "netns", "delete", name});
}

// A crashed test process cannot clean up; the namespaces it named after its pid are removed here.
void remove_stale_namespaces() {
  for (const auto& name : namespace_names()) {
    if (name.rfind(kPrefix, 0) != 0) continue;
    // The number ends at the next '-': "orvane-t-4321-0-a" gives 4321. Text that is no number
    // gives 0 and is skipped below.
    const pid_t owner = static_cast<pid_t>(std::strtol(name.c_str() + kPrefix.size(), nullptr, 10));
    if (owner <= 0 || owner == ::getpid()) continue;
    // Signal 0 delivers nothing and only tests whether the process exists. Only ESRCH proves that
    // it is gone; with EPERM it is alive under another user, and its namespace must stay.
    if (::kill(owner, 0) != 0 && errno == ESRCH) destroy(name);
  }
}

// Keeps lower-case letters, digits and '-', and turns the rest into '-': "My Test" becomes
// "-y--est". The cut to 20 bytes keeps the namespace name short.
std::string sanitize(std::string_view hint) {
  std::string out;
  for (char c : hint.substr(0, 20)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    out += ok ? c : '-';
  }
  return out;
}

}  // namespace

std::optional<std::string> unavailable_reason() {
  // Worked out once per process and then reused, so a change on the machine during the run goes
  // unnoticed.
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    if (::geteuid() != 0) return "needs root to create network namespaces and TUN devices";
    if (!find_program("ip")) return "iproute2 (`ip`) is not installed";
    auto probe = run_command({"ip", "netns", "list"});
    if (!probe.ok()) return "`ip netns` is unavailable: " + probe.output;
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is unavailable";
    return std::nullopt;
  }();
  return reason;
}

std::optional<std::string> unavailable_reason(const std::vector<std::string>& programs) {
  if (auto reason = unavailable_reason()) return reason;
  for (const auto& program : programs) {
    if (!find_program(program)) return "`" + program + "` is not installed";
  }
  return std::nullopt;
}

std::string unique_ifname(std::string_view prefix) {
  // The length stays within the 15 bytes Linux allows: up to 6 of prefix, 5 for a process id (at
  // most 4194304, below 36^5), the "x", and 2 for the counter, which wraps after 1296 names.
  return std::string(prefix.substr(0, 6)) + base36(static_cast<unsigned long>(::getpid())) + "x" +
         base36(counter++ % (36 * 36));
}

// The source is left with -1, so that its destructor does not close the descriptor now owned here.
Tun::Tun(Tun&& other) noexcept : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

Tun::~Tun() {
  if (fd_ >= 0) ::close(fd_);
}

Namespace Namespace::create(std::string_view hint) {
  static std::once_flag once;
  // Runs before this process makes its first namespace, and once even if several threads arrive
  // together.
  std::call_once(once, remove_stale_namespaces);
  std::string name =
      std::string(kPrefix) + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  if (!hint.empty()) name += "-" + sanitize(hint);
  must({"ip", "netns", "add", name});
  // Takes ownership as soon as the namespace exists: if bringing up the loopback throws, the
  // destructor of this object still deletes it.
  Namespace created(name);
  must({"ip", "-n", name, "link", "set", "lo", "up"});
  return created;
}

Namespace::Namespace(Namespace&& other) noexcept : name_(std::move(other.name_)) {
  // A moved-from string need not be empty, and the destructor takes an empty name to mean that
  // there is nothing to destroy.
  other.name_.clear();
}

Namespace::~Namespace() {
  if (!name_.empty()) destroy(name_);
}

CommandResult Namespace::run(const std::vector<std::string>& argv) const {
  const std::string path = "/run/netns/" + name_;
  // The path is built beforehand and captured by value, which leaves only open and setns for the
  // hook. It answers false when either fails.
  return run_command(argv, [path] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
  });
}

std::string Namespace::must_run(const std::vector<std::string>& argv) const {
  auto result = run(argv);
  if (!result.ok()) {
    std::string command;
    for (const auto& arg : argv) command += arg + " ";
    throw std::runtime_error(command + "failed in " + name_ + " (" + std::to_string(result.status) +
                             "): " + result.output);
  }
  return result.output;
}

Child Namespace::spawn(const std::vector<std::string>& argv) const {
  return Child::spawn(argv, [this] { return join(); });
}

bool Namespace::join() const noexcept {
  // A stack buffer instead of std::string: this runs in a forked child, where allocating could
  // deadlock if another thread held the heap lock at the fork. The descriptor is left to
  // O_CLOEXEC, which closes it when the program starts.
  char path[128];
  std::snprintf(path, sizeof path, "/run/netns/%s", name_.c_str());
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  return fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
}

std::vector<pid_t> Namespace::pids() const {
  return pids_of(name_);
}

void Namespace::enter_this_thread() const {
  const std::string path = "/run/netns/" + name_;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  // Moves the calling thread alone; other threads of the process stay where they are.
  const int rc = ::setns(fd, CLONE_NEWNET);
  // close may overwrite errno, so the error of setns is kept for the exception.
  const int saved = errno;
  ::close(fd);
  if (rc != 0) throw std::system_error(saved, std::generic_category(), "setns " + name_);
}

Tun Namespace::open_tun(std::string_view ifname, std::string_view address_cidr, int mtu,
                        bool packet_info) const {
  // IFNAMSIZ is 16 and includes the ending zero byte, so 15 characters is the most. The memcpy
  // below relies on this, since the zero-filled request supplies the terminator.
  if (ifname.empty() || ifname.size() >= IFNAMSIZ) throw std::invalid_argument("bad TUN name");
  const std::string name(ifname);
  // The device belongs to the network namespace of the thread that opens it, hence the detour
  // through call. The descriptor is then usable from any thread of the process.
  const int fd = call([&name, packet_info] {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open /dev/net/tun");
    ifreq request{};
    request.ifr_flags = packet_info ? IFF_TUN : IFF_TUN | IFF_NO_PI;
    std::memcpy(request.ifr_name, name.data(), name.size());
    if (::ioctl(fd, TUNSETIFF, &request) != 0) {
      const int saved = errno;
      ::close(fd);
      throw std::system_error(saved, std::generic_category(), "TUNSETIFF " + name);
    }
    return fd;
  });
  // Owns the descriptor before the ip commands run, so a failure there closes it; the device, not
  // being persistent, goes with it.
  Tun tun(fd, name);
  must({"ip", "-n", name_, "link", "set", "dev", name, "mtu", std::to_string(mtu), "up"});
  add_address(name, address_cidr);
  return tun;
}

bool offloads_on(const Namespace& ns, const std::string& ifname) {
  return ns.call([&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool on = fd >= 0;
    // Both questions must be answered with a non-zero value. A failed socket or ioctl counts as
    // off.
    for (const std::uint32_t command : {ETHTOOL_GTXCSUM, ETHTOOL_GTSO}) {
      ethtool_value value{command, 0};
      ifreq ifr{};
      std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
      // The kernel writes its answer back into value through this pointer.
      ifr.ifr_data = reinterpret_cast<char*>(&value);
      on = on && ::ioctl(fd, SIOCETHTOOL, &ifr) == 0 && value.data != 0;
    }
    if (fd >= 0) ::close(fd);
    return on;
  });
}

// Asks three things in turn: how many features there are, their names, and the words holding their
// state bits. The position of a name in the second answer is the bit number in the third. Any
// failed step leaves the result false.
bool feature_on(const Namespace& ns, const std::string& ifname, std::string_view name) {
  return ns.call([&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    auto ask = [&](void* data) {
      ifreq ifr{};
      std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
      ifr.ifr_data = reinterpret_cast<char*>(data);
      return ::ioctl(fd, SIOCETHTOOL, &ifr) == 0;
    };
    bool on = false;
    // The feature names first (their count, then the strings), then the feature words.
    std::vector<std::uint8_t> info(sizeof(ethtool_sset_info) + sizeof(std::uint32_t));
    auto* sset = reinterpret_cast<ethtool_sset_info*>(info.data());
    sset->cmd = ETHTOOL_GSSET_INFO;
    // Requests the size of one string set. The kernel clears the bit if it does not know the set,
    // so the mask is tested again before the count is read from behind the header.
    sset->sset_mask = 1ULL << ETH_SS_FEATURES;
    std::uint32_t count = 0;
    if (ask(sset) && sset->sset_mask) std::memcpy(&count, sset->data, sizeof count);
    // These ethtool structures end in an array of variable length, so a byte buffer is sized for
    // header plus entries.
    std::vector<std::uint8_t> strings(sizeof(ethtool_gstrings) + count * ETH_GSTRING_LEN);
    auto* names = reinterpret_cast<ethtool_gstrings*>(strings.data());
    names->cmd = ETHTOOL_GSTRINGS;
    names->string_set = ETH_SS_FEATURES;
    names->len = count;
    // Rounds up to whole 32-bit words: 60 features need (60 + 31) / 32 = 2 blocks.
    const std::uint32_t blocks = (count + 31) / 32;
    std::vector<std::uint8_t> words(sizeof(ethtool_gfeatures) +
                                    blocks * sizeof(ethtool_get_features_block));
    auto* features = reinterpret_cast<ethtool_gfeatures*>(words.data());
    features->cmd = ETHTOOL_GFEATURES;
    features->size = blocks;
    if (count > 0 && ask(names) && ask(features)) {
      for (std::uint32_t i = 0; i < count; ++i) {
        const char* text = reinterpret_cast<const char*>(names->data) + i * ETH_GSTRING_LEN;
        // Names sit in slots of fixed width, so the length is bounded by the slot instead of
        // trusting a terminator.
        if (std::string_view(text, ::strnlen(text, ETH_GSTRING_LEN)) != name) continue;
        // Feature 37 is bit 5 of word 1.
        on = (features->features[i / 32].active >> (i % 32)) & 1;
      }
    }
    ::close(fd);
    return on;
  });
}

bool is_test_address(std::string_view address_cidr) {
  const auto slash = address_cidr.find('/');
  const std::string address(address_cidr.substr(0, slash));
  if (address.find(':') != std::string::npos) {
    in6_addr v6{};
    return ::inet_pton(AF_INET6, address.c_str(), &v6) == 1;
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) != 1) return false;
  // A bare address counts as a single host, /32.
  unsigned prefix = 32;
  if (slash != std::string_view::npos) {
    const auto text = address_cidr.substr(slash + 1);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), prefix);
    // The end check refuses trailing characters, as in "24x", which from_chars alone would read as
    // 24.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || prefix > 32)
      return false;
  }
  const std::uint32_t host = ntohl(v4.s_addr);
  struct Range {
    std::uint32_t base;
    unsigned bits;
  };
  for (const Range r : {Range{0xC6120000u, 15}, Range{0x64400000u, 10}}) {  // 198.18/15, 100.64/10
    if (prefix >= r.bits && (host >> (32 - r.bits)) == (r.base >> (32 - r.bits))) return true;
  }
  return false;
}

void Namespace::add_address(std::string_view ifname, std::string_view address_cidr) const {
  if (!is_test_address(address_cidr))
    throw std::invalid_argument("not a test network address: " + std::string(address_cidr));
  std::vector<std::string> argv{
      "ip", "-n", name_, "addr", "add", std::string(address_cidr), "dev", std::string(ifname)};
  // Without nodad a new IPv6 address stays tentative while duplicates are looked for, and binding
  // to it fails meanwhile.
  if (address_cidr.find(':') != std::string_view::npos) argv.push_back("nodad");
  must(argv);
}

VethPair make_veth_pair(std::string_view hint, std::string_view a_cidr, std::string_view b_cidr) {
  // A long hint may lose the "a" or "b" ending to the cut in sanitize; the counter still keeps the
  // two names distinct.
  const std::string base = hint.empty() ? "" : std::string(hint) + "-";
  VethPair pair{Namespace::create(base + "a"),
                Namespace::create(base + "b"),
                unique_ifname("va"),
                unique_ifname("vb"),
                "",
                ""};
  // Creates both ends directly inside their namespaces, so neither shows up in the caller's. If
  // this or a later step throws, the pair's destructors remove both namespaces.
  must({"ip", "link", "add", pair.a_if, "netns", pair.a.name(), "type", "veth", "peer", "name",
        pair.b_if, "netns", pair.b.name()});
  pair.a.add_address(pair.a_if, a_cidr);
  pair.b.add_address(pair.b_if, b_cidr);
  // A veth end has carrier only while its peer is up too, so both are raised.
  must({"ip", "-n", pair.a.name(), "link", "set", pair.a_if, "up"});
  must({"ip", "-n", pair.b.name(), "link", "set", pair.b_if, "up"});
  pair.a_address = std::string(a_cidr.substr(0, a_cidr.find('/')));
  pair.b_address = std::string(b_cidr.substr(0, b_cidr.find('/')));
  return pair;
}

Namespace make_offline_machine(std::string_view hint) {
  auto ns = Namespace::create(hint);
  // A veth pair with both ends inside: a running link, as an uplink is.
  ns.must_run({"ip", "link", "add", "up0", "type", "veth", "peer", "name", "up1"});
  ns.add_address("up0", "198.18.0.1/24");
  ns.must_run({"ip", "link", "set", "up1", "up"});
  ns.must_run({"ip", "link", "set", "up0", "up"});
  ns.must_run({"ip", "route", "add", "default", "via", "198.18.0.2", "dev", "up0"});
  ns.must_run({"ip", "route", "add", "unreachable", "default", "table", "100"});
  // Rules are tried in rising priority number, so 100 comes before the main table at 32766, and
  // its unreachable default hides the route through up0. The local table at 0 still comes first,
  // so the machine's own addresses keep working.
  ns.must_run({"ip", "rule", "add", "priority", "100", "lookup", "100"});
  return ns;
}

namespace {

// Tests that run at once each make a folder in /etc/netns; the one that made /etc/netns itself
// cannot know whether others still use it, so whoever leaves it empty removes it, under a lock
// every test process takes, and only when a test made it (its mark is inside).
const std::filesystem::path kEtcNetns = "/etc/netns";
const std::filesystem::path kEtcMark = kEtcNetns / ".made-by-tests";

class EtcLock {
 public:
  // The lock file lives in /run because /etc/netns itself may be deleted while the lock is held.
  // flock waits until the other holder is done, and closing the descriptor releases it.
  EtcLock() : fd_(::open("/run/orvane-tests-etc-netns.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~EtcLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  EtcLock(const EtcLock&) = delete;
  EtcLock& operator=(const EtcLock&) = delete;

 private:
  int fd_;
};

}  // namespace

EtcFolder::EtcFolder(std::string_view namespace_name)
    : path_(kEtcNetns / std::string(namespace_name)) {
  // Covers the test for existence and the creation together, so that two processes cannot both
  // believe they made the folder, nor one remove it in between.
  EtcLock lock;
  if (!std::filesystem::exists(kEtcNetns)) {
    std::filesystem::create_directories(kEtcNetns);
    std::ofstream(kEtcMark).flush();
  }
  std::filesystem::create_directories(path_);
}

EtcFolder::~EtcFolder() {
  EtcLock lock;
  // The error_code overloads are used because a destructor must not throw.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  // No mark means that /etc/netns was there before the tests, so it stays even if empty.
  if (!std::filesystem::exists(kEtcMark, ec)) return;
  for (const auto& entry : std::filesystem::directory_iterator(kEtcNetns, ec)) {
    // Any other entry is a folder still in use, perhaps by another test process; the last one to
    // leave does the removal.
    if (entry.path() != kEtcMark) return;
  }
  // The mark goes first, since remove deletes a directory only when it is empty.
  std::filesystem::remove(kEtcMark, ec);
  std::filesystem::remove(kEtcNetns, ec);
}

}  // namespace support::netns
