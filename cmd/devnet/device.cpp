#include "cmd/devnet/device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <ifaddrs.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "cmd/devnet/provider_status.h"
#include "cmd/devnet/uplink_watch.h"
#include "core/encryption/keys.h"
#include "core/signal_client/negotiation_bounds.h"
#include "core/virarov/dataplane/pump/command_pump.h"
#include "core/virarov/model/events/engine_event.h"
#include "core/virarov/session/real_data_plane.h"
#include "core/virarov/session/session.h"
#include "host/tunnel/protection_mark.h"
#include "host/tunnel/tunnel_settings.h"
#include "lib/async/runtime.h"
#include "lib/async/task.h"
#include "lib/files/files.h"
#include "tests/support/service_manager.h"

namespace orvane::devnet {
namespace {

namespace vp = virarov::model::platform;
namespace vs = virarov::session;
using json = nlohmann::json;

std::string mask_of(int length) {
  const std::uint32_t mask = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
  in_addr a{htonl(mask)};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// "a.b.c.d/len" into address and mask; IPv6 and malformed entries are skipped.
std::optional<std::pair<std::string, std::string>> split_v4(const std::string& cidr) {
  const auto slash = cidr.find('/');
  const std::string address = cidr.substr(0, slash);
  in_addr a{};
  if (::inet_pton(AF_INET, address.c_str(), &a) != 1) return std::nullopt;
  int length = 32;
  if (slash != std::string::npos) {
    try {
      length = std::stoi(cidr.substr(slash + 1));
    } catch (...) {
      return std::nullopt;
    }
  }
  if (length < 0 || length > 32) return std::nullopt;
  return std::pair{address, mask_of(length)};
}

std::string path_kind(const vp::PeerInfo& peer) {
  using T = PathFacts::Transport;
  PathFacts facts;
  if (peer.active_transport == vp::ActiveTransport::CustomRelay) facts.transport = T::relay;
  if (peer.active_transport == vp::ActiveTransport::Unknown) facts.transport = T::pending;
  if (peer.active_transport == vp::ActiveTransport::Ice) facts.transport = T::ice;
  facts.relayed = peer.ice_local_candidate == vp::IceCandidateKind::Relayed ||
                  peer.ice_remote_candidate == vp::IceCandidateKind::Relayed;
  facts.pair_reported = peer.ice_local_candidate && peer.ice_remote_candidate;
  return path_word(facts);
}

// A device that routes networks for its peers (an exit node among them) forwards what its
// tunnel delivers there out of its uplink, as from the uplink's own address, so hosts out there
// answer without knowing the overlay. Which packets its tunnel delivers for such addresses is its
// packet filter's decision; this only lets the namespace carry them. Undone when the device
// stops. In a named network namespace of its own (the kit's way) a device is always ready, since
// a reload may give it a route at any time; elsewhere only a device configured to route at its
// start changes its namespace.
class RouterUplink {
 public:
  static tl::expected<std::unique_ptr<RouterUplink>, std::string> set_up(
      const Config& config, const Device& device, const std::filesystem::path& state_dir) {
    const bool routes = std::any_of(config.routes.begin(), config.routes.end(),
                                    [&](const Route& r) { return r.router == device.name; });
    if (!routes && !in_own_namespace()) return nullptr;
    // A runner killed here before left its table and forwarding: the setting it found is the one
    // to keep, not the one it left.
    (void)clean_leftovers(state_dir, device.name);
    auto out = std::unique_ptr<RouterUplink>(new RouterUplink);
    out->rules_ = state_dir / ("router-" + device.name + ".nft");
    out->record_ = record_path(state_dir, device.name);
    if (const int fd = ::open(kForwarding, O_RDONLY | O_CLOEXEC); fd >= 0) {
      char was = '0';
      if (::read(fd, &was, 1) == 1 && (was == '0' || was == '1')) out->forwarding_before_ = was;
      ::close(fd);
    }
    // What the next check or start needs to undo this if the runner is killed.
    const auto ns = namespace_id();
    if (!ns ||
        !files::write_atomic(
            out->record_,
            std::to_string(::getpid()) + " " + out->forwarding_before_ + " " + *ns + "\n", 0600)) {
      return tl::unexpected(std::string("the router's record could not be written"));
    }
    // Made anew each start: a device restarted in the same namespace keeps one rule.
    const std::string rules = std::string("table ip ") + kTable + "\n" + "delete table ip " +
                              kTable + "\n" + "table ip " + kTable +
                              " {\n  chain post { type nat hook postrouting priority 100; ip saddr " +
                              config.overlay + " oifname != \"orvane*\" masquerade; }\n}\n";
    if (!files::write_atomic(out->rules_, rules, 0600) || !nft(out->rules_)) {
      return tl::unexpected(std::string("the masquerade for routed traffic was not set up (nft)"));
    }
    out->table_made_ = true;
    if (!write_setting(kForwarding, "1\n")) {
      return tl::unexpected(std::string("forwarding could not be switched on"));
    }
    return out;
  }

  ~RouterUplink() {
    (void)write_setting(kForwarding, forwarding_before_ + "\n");
    if (table_made_ && files::write_atomic(rules_, std::string("delete table ip ") + kTable + "\n", 0600)) {
      (void)nft(rules_);
    }
    std::error_code ec;
    std::filesystem::remove(rules_, ec);
    std::filesystem::remove(record_, ec);
  }

  // Undoes what a runner of device `name` that is gone left in this network namespace: its
  // masquerade table and the forwarding setting it changed. True when something was undone.
  static bool clean_leftovers(const std::filesystem::path& state_dir, const std::string& name) {
    const auto record = record_path(state_dir, name);
    auto text = files::read_capped(record, 256);
    if (!text) return false;
    std::istringstream in(*text);
    long long pid = 0;
    std::string before, ns;
    in >> pid >> before >> ns;
    const auto here = namespace_id();
    // Another namespace's leftovers are cleaned there; a runner still alive owns its own.
    if (!here || ns != *here) return false;
    if (pid > 0 && pid <= 0x7fffffff && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM))
      return false;
    const auto rules = state_dir / ("router-" + name + ".nft");
    // Creating the table first makes the delete succeed whether or not it is there.
    if (files::write_atomic(
            rules, std::string("table ip ") + kTable + "\ndelete table ip " + kTable + "\n",
            0600)) {
      (void)nft(rules);
    }
    if (before == "0" || before == "1") (void)write_setting(kForwarding, before + "\n");
    std::error_code ec;
    std::filesystem::remove(rules, ec);
    std::filesystem::remove(record, ec);
    return true;
  }

 private:
  static std::filesystem::path record_path(const std::filesystem::path& state_dir,
                                           const std::string& name) {
    return state_dir / ("router-" + name + ".state");
  }

  // This process's network namespace, as device and inode numbers.
  static std::optional<std::string> namespace_id() {
    struct stat self {};
    if (::stat("/proc/self/ns/net", &self) != 0) return std::nullopt;
    return std::to_string(self.st_dev) + ":" + std::to_string(self.st_ino);
  }

  static constexpr const char* kForwarding = "/proc/sys/net/ipv4/ip_forward";
  static constexpr const char* kTable = "orvane_devnet_router";

  RouterUplink() = default;

  // Whether this process runs in a named network namespace (one of /run/netns, as the kit's
  // are) rather than the host's.
  static bool in_own_namespace() {
    struct stat self{};
    if (::stat("/proc/self/ns/net", &self) != 0) return false;
    std::error_code ec;
    std::size_t seen = 0;
    for (auto it = std::filesystem::directory_iterator("/run/netns", ec);
         !ec && it != std::filesystem::directory_iterator() && seen < 4096; it.increment(ec), ++seen) {
      struct stat named{};
      if (::stat(it->path().c_str(), &named) == 0 && named.st_ino == self.st_ino &&
          named.st_dev == self.st_dev) {
        return true;
      }
    }
    return false;
  }

  // A kernel setting is written in place (a file under /proc cannot be replaced).
  static bool write_setting(const char* path, const std::string& value) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    ::close(fd);
    return ok;
  }

  static bool nft(const std::filesystem::path& rules) {
    const char* program = ::access("/usr/sbin/nft", X_OK) == 0 ? "/usr/sbin/nft" : "nft";
    std::string file = rules.string();
    std::string name = program, flag = "-f";
    char* argv[] = {name.data(), flag.data(), file.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::filesystem::path rules_;
  std::filesystem::path record_;
  std::string forwarding_before_ = "0";
  bool table_made_ = false;
};

// A route selection asked of a running device (session runner): one line in selection-NAME in
// the state folder, "select ID…", "deselect ID…", "select-all" or "deselect-all", the ids being
// the networks' selection ids. The device takes the file, applies the selection through its
// session and answers in selection-NAME.done: "done: N unknown id(s)" or "failed: WHY".
constexpr std::size_t kMaxSelectionRequest = 4096;
constexpr std::size_t kMaxSelectionIds = 64;
constexpr std::size_t kMaxSelectionId = 128;

boost::asio::awaitable<void> apply_selection(vs::SessionControl control,
                                             virarov::model::event::RouteSelectionOp op,
                                             std::filesystem::path answer) {
  auto applying = control.apply_selection(std::move(op));
  auto receipt = co_await std::move(applying);
  const std::string text =
      receipt ? "done: " + std::to_string(receipt->unrecognized_ids) + " unknown id(s)\n"
              : "failed: " + receipt.error().message() + "\n";
  (void)files::write_atomic(answer, text, 0600);
}

void take_selection_request(async::Runtime& runtime, vs::SessionControl control,
                            const std::filesystem::path& state_dir, const std::string& name) {
  const auto request = state_dir / ("selection-" + name);
  const auto answer = state_dir / ("selection-" + name + ".done");
  struct stat st{};
  if (::lstat(request.c_str(), &st) != 0) return;
  auto refuse = [&](const std::string& why) {
    spdlog::warn("devnet device {}: route selection refused: {}", name, why);
    (void)files::write_atomic(answer, "failed: " + why + "\n", 0600);
  };
  // Only a request of this user's own, closed to others' writes, is read.
  const bool trusted = S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
  std::error_code ec;
  if (!trusted) {
    std::filesystem::remove(request, ec);
    return refuse("the request is not a file of this user's own, closed to others");
  }
  auto text = files::read_capped(request, kMaxSelectionRequest);
  std::filesystem::remove(request, ec);
  if (!text) return refuse("the request is unreadable or longer than 4096 bytes");
  std::istringstream in(*text);
  std::string verb;
  in >> verb;
  std::vector<std::string> ids;
  for (std::string id; in >> id;) {
    const bool printable = std::all_of(id.begin(), id.end(), [](char c) { return c > 0x20 && c < 0x7f; });
    if (!printable || id.size() > kMaxSelectionId || ids.size() == kMaxSelectionIds) {
      return refuse("at most 64 ids of at most 128 printable characters");
    }
    ids.push_back(std::move(id));
  }
  std::optional<virarov::model::event::RouteSelectionOp> op;
  if (verb == "select" && !ids.empty()) {
    op.emplace(virarov::model::event::selection_op::Select{std::move(ids), true});
  } else if (verb == "deselect" && !ids.empty()) {
    op.emplace(virarov::model::event::selection_op::Deselect{std::move(ids)});
  } else if (verb == "select-all" && ids.empty()) {
    op.emplace(virarov::model::event::selection_op::SelectAll{});
  } else if (verb == "deselect-all" && ids.empty()) {
    op.emplace(virarov::model::event::selection_op::DeselectAll{});
  } else {
    return refuse("expected \"select ID…\", \"deselect ID…\", \"select-all\" or \"deselect-all\"");
  }
  spdlog::info("devnet device {}: route selection {}", name, virarov::model::event::log_form(*op));
  async::spawn(runtime.executor(), apply_selection(std::move(control), std::move(*op), answer)).detach();
}

// The engine's platform over the host's tunnel applier: protected sockets carry the mark the
// tunnel's routing rule skips; reports land in the device's status file.
class DevicePlatform final : public vp::Platform {
 public:
  DevicePlatform(std::string name, std::filesystem::path status_path,
                 std::unique_ptr<host::LinuxTunnel> tunnel)
      : name_(std::move(name)), status_path_(std::move(status_path)), tunnel_(std::move(tunnel)) {
    write();
  }

  bool protect_socket(std::int32_t fd) override {
    const std::uint32_t mark = host::kProtectionMark;
    return ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0;
  }

  tl::expected<std::int32_t, vp::PlatformError> configure_tunnel(
      const vp::TunnelConfig& config) override {
    host::NetworkSettings settings;
    host::IPv4Settings v4;
    if (auto own = split_v4(config.address)) {
      v4.addresses.push_back(own->first);
      v4.subnet_masks.push_back(own->second);
    }
    for (const auto& route : config.routes) {
      auto r = split_v4(route);
      if (!r) continue;
      // Routes from routers' DNS answers yield to the host's own.
      const bool answered = std::find(config.resolved_routes.begin(), config.resolved_routes.end(),
                                      route) != config.resolved_routes.end();
      (answered ? v4.resolved_routes : v4.included_routes).push_back({r->first, r->second});
    }
    settings.ipv4 = v4;
    if (config.mtu != 0) settings.mtu = static_cast<int>(config.mtu);
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::optional<host::TunnelError>> outcome;
    tunnel_->apply(settings, [&](std::optional<host::TunnelError> error) {
      std::lock_guard lock(m);
      outcome = std::move(error);
      cv.notify_all();
    });
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return outcome.has_value(); });
    }
    if (*outcome) {
      spdlog::error("devnet device {}: tunnel settings failed: {}", name_, (*outcome)->message());
      return tl::unexpected(vp::PlatformError::configure_tunnel("tunnel settings failed"));
    }
    const auto fd = tunnel_->descriptor();
    if (!fd) return tl::unexpected(vp::PlatformError::configure_tunnel("tunnel has no device"));
    const int copy = ::dup(*fd);
    if (copy < 0) return tl::unexpected(vp::PlatformError::configure_tunnel("tunnel descriptor unavailable"));
    {
      std::lock_guard lock(lock_);
      address_ = config.address;
      ++configured_;
    }
    write();
    return copy;
  }

  void on_policy_verified() override {}
  void on_state_change(vp::SessionState state) override {
    {
      std::lock_guard lock(lock_);
      state_ = vp::log_form(state);
    }
    write();
  }
  void on_peers_update(const std::vector<vp::PeerInfo>& peers) override {
    {
      std::lock_guard lock(lock_);
      peers_ = peers;
    }
    write();
  }
  void on_networks_update(const std::vector<vp::NetworkInfo>&) override {}

  // Clears the tunnel's settings (addresses, routes, rule) before the process ends.
  void close_tunnel() {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    tunnel_->apply(std::nullopt, [&](std::optional<host::TunnelError>) {
      std::lock_guard lock(m);
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
  }

  void mark_stopped() {
    {
      std::lock_guard lock(lock_);
      state_ = "Stopped";
    }
    write();
  }

  // Rewrites the status file when nothing else has for a while, so a reader can tell a running
  // device from one whose runner is gone.
  void heartbeat() {
    {
      std::lock_guard lock(write_lock_);
      if (std::chrono::steady_clock::now() - last_write_ < std::chrono::seconds(2)) return;
    }
    write();
  }

 private:
  void write() {
    json doc;
    {
      std::lock_guard lock(lock_);
      doc["device"] = name_;
      doc["state"] = state_;
      doc["address"] = address_;
      doc["tunnel_configured"] = configured_;
      doc["pid"] = ::getpid();
      doc["written_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      json peers = json::array();
      for (const auto& p : peers_) {
        json row;
        row["key"] = p.public_key;
        row["ip"] = p.ip.value_or("");
        row["fqdn"] = p.fqdn.value_or("");
        row["status"] = p.connection_status;
        row["path"] = path_kind(p);
        row["remote"] = p.remote_endpoint.value_or("");
        row["handshake_ms"] = p.last_handshake_at_ms.value_or(0);
        row["rx"] = p.rx_bytes.value_or(0);
        row["tx"] = p.tx_bytes.value_or(0);
        row["rtt_ms"] = p.last_rtt_ms ? json(*p.last_rtt_ms) : json(nullptr);
        peers.push_back(std::move(row));
      }
      doc["peers"] = std::move(peers);
    }
    std::lock_guard lock(write_lock_);
    (void)files::write_atomic(status_path_, doc.dump(1), 0600);
    last_write_ = std::chrono::steady_clock::now();
  }

  std::string name_;
  std::filesystem::path status_path_;
  std::unique_ptr<host::LinuxTunnel> tunnel_;
  std::mutex lock_;
  std::mutex write_lock_;
  std::chrono::steady_clock::time_point last_write_;
  std::string state_ = "Starting";
  std::string address_;
  int configured_ = 0;
  std::vector<vp::PeerInfo> peers_;
};

}  // namespace

int run_provider_device(const Config& config, const Device& device, const DeviceOptions& options,
                        const std::string& management_url, const std::atomic<bool>& stop);

std::vector<std::string> clean_router_leftovers(const Config& config,
                                                const std::filesystem::path& state_dir) {
  std::vector<std::string> cleaned;
  for (const auto& device : config.devices) {
    if (RouterUplink::clean_leftovers(state_dir, device.name)) cleaned.push_back(device.name);
  }
  return cleaned;
}

int run_device(const Config& config, const DeviceOptions& options, const std::atomic<bool>& stop) {
  const auto* device = config.device(options.name);
  if (!device) {
    spdlog::error("devnet device: no device \"{}\" in the configuration", options.name);
    return 2;
  }
  auto services = files::read_capped(options.state_dir / "services.json", 64 * 1024);
  if (!services) {
    spdlog::error("devnet device {}: the services are not running (no services.json)", device->name);
    return 2;
  }
  json doc;
  try {
    doc = json::parse(*services);
  } catch (const json::exception&) {
    spdlog::error("devnet device {}: services.json does not parse", device->name);
    return 2;
  }
  const std::string management_url = doc.value("management_url", "");
  auto ca = files::read_capped(options.state_dir / "ca.pem", 64 * 1024);
  if (management_url.empty() || !ca) {
    spdlog::error("devnet device {}: services.json lacks the management URL or the CA",
                  device->name);
    return 2;
  }
  auto router = RouterUplink::set_up(config, *device, options.state_dir);
  if (!router) {
    spdlog::error("devnet device {}: {}", device->name, router.error());
    return 1;
  }
  if (config.device_runner == DeviceRunner::provider) {
    if (options.offer_ufrag_chars != 0 || options.oversized_signals != 0) {
      spdlog::error("devnet device {}: hostile offers need the session runner", device->name);
      return 2;
    }
    return run_provider_device(config, *device, options, management_url, stop);
  }

  host::LinuxTunnel::Options tunnel_options;
  tunnel_options.ifname = "orvane0";
  tunnel_options.dns = nullptr;  // the namespace shares the host's resolver file: leave it alone
  auto tunnel = host::LinuxTunnel::create(tunnel_options);
  if (!tunnel) {
    spdlog::error("devnet device {}: tunnel host: {}", device->name, tunnel.error().message());
    return 1;
  }
  auto platform = std::make_shared<DevicePlatform>(
      device->name, options.state_dir / ("device-" + device->name + ".json"), std::move(*tunnel));

  async::Runtime runtime{"devnet-device", 2};
  vs::SessionEnvironment env;
  env.data_plane = vs::real_data_plane({virarov::dataplane::command_pump_starter({}), true});
  env.channel.extra_roots_pem = *ca;
  if (const auto chars = options.offer_ufrag_chars) {
    // Its answers too, so no session of a peer with it ever has sound credentials, and its
    // candidates lose their ufrag, so that a peer takes them for the offer's: every check a peer
    // would send it carries the oversized ufrag.
    env.outbound_signal_edit = [chars, name = device->name](signal_client::proto::Negotiation& n) {
      if (n.kind == 2) {
        if (const auto at = n.content.find(" ufrag "); at != std::string::npos)
          n.content.erase(at, n.content.find(' ', at + 7) - at);
        return;
      }
      if (n.kind != 0 && n.kind != 1) return;
      const auto colon = n.content.find(':');
      if (colon == std::string::npos) return;
      n.content = std::string(chars, 'u') + n.content.substr(colon);
      spdlog::info("devnet device {}: an offer or answer sent with a {}-character ufrag", name,
                   chars);
    };
  }
  if (const auto count = options.oversized_signals) {
    // Padded with a post-quantum key far past its size: over the receivers' cap, and within what
    // the kit's rendezvous service relays.
    auto left = std::make_shared<std::atomic<std::size_t>>(count);
    auto previous = std::move(env.outbound_signal_edit);
    env.outbound_signal_edit = [left, previous,
                                name = device->name](signal_client::proto::Negotiation& n) {
      if (previous) previous(n);
      if (n.kind != 0 && n.kind != 1) return;
      auto was = left->load();
      while (was > 0 && !left->compare_exchange_weak(was, was - 1)) {
      }
      if (was == 0) return;
      n.post_quantum = signal_client::proto::PostQuantumInfo{
          std::string(signal_client::bounds::kMaxIncomingMessageBytes + 64 * 1024, 'k'), ""};
      spdlog::info("devnet device {}: an offer or answer sent padded past the stream cap", name);
    };
  }
  vs::ConnectedSessionConfig session_config;
  session_config.management_url = management_url;
  auto key = encryption::PrivateKey::generate();
  session_config.private_key = secret::Array<32>(key.bytes());
  session_config.udp_bind = *vp::SocketAddr::parse("0.0.0.0:0");
  session_config.selection_store =
      std::make_shared<virarov::model::selection_store::InMemorySelectionStore>();
  vs::SessionAuth auth;
  if (options.setup_key_override) {
    auth.setup_key.assign(*options.setup_key_override);
  } else {
    auth.setup_key = config.setup_key(device->setup_key)->key;
  }
  auth.dns_labels = {device->name};
  auto session = vs::Session::new_with_platform_cache(std::move(session_config), std::move(auth),
                                                      platform, {}, std::move(env));
  // A kit device may send everything else through an exit node its map offers, as a qualified
  // install does.
  if (auto enabled = session->set_exit_node_routing_enabled_for_next_run(true); !enabled) {
    spdlog::error("devnet device {}: exit-node routing: {}", device->name, enabled.error().message());
  }
  auto run = vs::Session::run_owned(session);
  if (!run) {
    spdlog::error("devnet device {}: the session did not start", device->name);
    return 1;
  }
  spdlog::info("devnet device {}: session started (layer: core session runner)", device->name);
  auto task = async::spawn(runtime.executor(), std::move(*run));
  // A changed uplink (address or default route) makes the session start over on the new path.
  std::optional<UplinkWatch> uplink;
  uplink.emplace([&runtime, control = session->control(), name = device->name](const std::string& now) {
    spdlog::info("devnet device {}: the uplink changed ({})", name, now);
    auto notify = [](vs::SessionControl c) -> boost::asio::awaitable<vs::ControlResult> {
      auto changing = c.on_network_changed();
      co_return co_await std::move(changing);
    };
    async::spawn(runtime.executor(), notify(control)).detach();
  });
  std::atomic<bool> ended{false};
  std::thread watcher([&] {
    while (!stop.load() && !ended.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      take_selection_request(runtime, session->control(), options.state_dir, device->name);
      platform->heartbeat();
    }
    session->control().stop();
  });
  auto result = task.join_blocking();
  uplink.reset();
  ended = true;
  watcher.join();
  int status = 0;
  if (!result) {
    spdlog::error("devnet device {}: the session task failed", device->name);
    status = 1;
  } else if (!*result) {
    spdlog::error("devnet device {}: the session ended: {}", device->name,
                  result->error().message());
    status = stop.load() ? 0 : 1;
  } else {
    spdlog::info("devnet device {}: session stopped", device->name);
  }
  platform->close_tunnel();
  platform->mark_stopped();
  return status;
}


// ---- the provider runner: the provider process, driven through the app's command line ----

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The environment of this process with `set` replacing or adding entries.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& set) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (set.count(std::string(entry.substr(0, entry.find('=')))) != 0) continue;
    out.emplace_back(entry);
  }
  for (const auto& [key, value] : set) out.push_back(key + "=" + value);
  return out;
}

// A program this device started: its output goes to `log_fd`, or to a pipe read here (bounded);
// its errors go to `err_fd` (-1: with its output).
// It dies with this process (a device killed outright leaves no provider behind), and is killed
// and reaped when the object goes.
class Process {
 public:
  static std::unique_ptr<Process> start(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& env, int log_fd,
                                        int err_fd = -1) {
    int pipe_fds[2] = {-1, -1};
    if (log_fd < 0 && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return nullptr;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
      if (pipe_fds[0] >= 0) ::close(pipe_fds[0]), ::close(pipe_fds[1]);
      return nullptr;
    }
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::signal(SIGPIPE, SIG_DFL);
      const int out = log_fd >= 0 ? log_fd : pipe_fds[1];
      const int null = ::open("/dev/null", O_RDONLY);
      const int err = err_fd >= 0 ? err_fd : out;
      if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(err, 2) < 0 || ::dup2(out, 1) < 0) ::_exit(127);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    auto process = std::unique_ptr<Process>(new Process);
    process->pid_ = pid;
    if (pipe_fds[0] >= 0) {
      ::close(pipe_fds[1]);
      process->pipe_ = pipe_fds[0];
      ::fcntl(process->pipe_, F_SETFL, O_NONBLOCK);
    }
    return process;
  }

  ~Process() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    if (pipe_ >= 0) ::close(pipe_);
  }

  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }

  // Reads what the pipe holds; the end status (exit code, or 128 + signal) once it has ended.
  std::optional<int> poll() {
    drain();
    if (status_) return status_;
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      drain();
    }
    return status_;
  }

  std::optional<int> wait(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (!poll() && Clock::now() < deadline) {
      if (pipe_ >= 0) {
        pollfd p{pipe_, POLLIN, 0};
        ::poll(&p, 1, 20);
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    return status_;
  }

  void signal(int sig) {
    if (!status_) ::kill(pid_, sig);
  }

 private:
  Process() = default;
  void drain() {
    if (pipe_ < 0) return;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(pipe_, buf, sizeof buf);
      if (n <= 0) break;
      // Bounded: what the command line says fits in far less.
      if (output_.size() < 256 * 1024) output_.append(buf, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int pipe_ = -1;
  std::optional<int> status_;
  std::string output_;
};

bool accepts(const fs::path& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.native().size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.native().size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The IPv4 address and prefix length of the tunnel's device ("orvane0"), when it has one.
std::optional<std::pair<std::string, int>> tunnel_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::pair<std::string, int>> found;
  for (auto* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || i->ifa_netmask == nullptr) continue;
    if (std::strncmp(i->ifa_name, "orvane", 6) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    const auto mask = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    found = std::pair{std::string(text), __builtin_popcount(mask)};
  }
  ::freeifaddrs(list);
  return found;
}

// One line of a command's output, for the device's log and status file: cut, control characters
// replaced.
std::string one_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  std::string out;
  for (char c : text.substr(0, 512)) out += (c >= 0x20 && c < 0x7f) ? c : ' ';
  return out;
}

// Whether a file was written since the last look (inotify, read without waiting); never true
// when the watch could not be set up.
class FileWatch {
 public:
  FileWatch() = default;
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;
  ~FileWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  void watch(const fs::path& file) {
    if (fd_ < 0) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) (void)::inotify_add_watch(fd_, file.c_str(), IN_MODIFY);
  }
  bool changed() {
    if (fd_ < 0) return false;
    bool any = false;
    alignas(inotify_event) char buffer[4096];
    while (::read(fd_, buffer, sizeof buffer) > 0) any = true;
    return any;
  }

 private:
  int fd_ = -1;
};

class ProviderDevice {
 public:
  ProviderDevice(const Config& config, const Device& device, const DeviceOptions& options,
                 const std::string& management_url)
      : config_(config), device_(device), options_(options) {
    home_ = options.state_dir / ("provider-" + device.name);
    socket_ = home_ / "run" / "provider.sock";
    status_path_ = options.state_dir / ("device-" + device.name + ".json");
    std::map<std::string, std::string> env = {
        {"ORVANE_RUN_ROOT", (home_ / "run").string()},
        {"ORVANE_STATE_ROOT", (home_ / "state").string()},
        {"ORVANE_TEST_EXTRA_ROOTS", (options.state_dir / "ca.pem").string()},
        {"ORVANE_TEST_MANAGEMENT_URL", management_url},
    };
    // The provider's log level follows the caller's setting, "info" when it has none.
    if (const char* level = std::getenv("ORVANE_TEST_LOG_LEVEL"); level == nullptr || *level == 0) {
      env["ORVANE_TEST_LOG_LEVEL"] = "info";
    }
    env_ = environment_with(env);
  }

  ~ProviderDevice() {
    if (log_fd_ >= 0) ::close(log_fd_);
  }

  int run(const std::atomic<bool>& stop) {
    if (auto prepared = prepare(); prepared != 0) return prepared;
    write();
    if (options_.service_manager) return run_as_service(stop);
    int failed_starts = 0;
    auto next_poll = Clock::now();
    auto next_start = Clock::now();
    while (!stop.load()) {
      if (provider_) {
        if (auto ended = provider_->poll()) {
          // Ended unasked (killed, crashed): the tunnel went with it; start it again.
          spdlog::warn("devnet device {}: the provider process ended ({}); starting it again",
                       device_.name, describe(*ended));
          provider_.reset();
          up_.reset();
          poll_.reset();
          settled_ = false;
          idle_next_ = options_.idle_after_stop && *ended == 0;
          state_ = "Restarting";
          peers_.clear();
          ++restarts_;
          write();
          next_start = Clock::now() + 1s;
        }
      }
      if (!provider_ && Clock::now() >= next_start) {
        if (!start_provider(stop)) {
          if (stop.load()) break;
          if (++failed_starts >= 3) {
            spdlog::error("devnet device {}: the provider process does not start; see {}",
                          device_.name, (home_ / "provider.log").string());
            state_ = "Failed";
            write();
            return 1;
          }
          next_start = Clock::now() + 1s;
          continue;
        }
        failed_starts = 0;
        if (!std::exchange(idle_next_, false)) start_up();
      }
      tend(provider_ != nullptr, next_poll);
    }
    return shut_down();
  }

  // One turn of the runner's watch: the `up` it ran, the provider's snapshot while a provider
  // runs, and the status file.
  void tend(bool provider_runs, Clock::time_point& next_poll) {
    if (up_) {
      if (auto ended = up_->poll()) finish_up(*ended);
    }
    if (provider_runs && poll_) {
      if (auto ended = poll_->poll()) {
        finish_poll(*ended, poll_->output());
        poll_.reset();
      }
    }
    if (provider_runs && !poll_ && Clock::now() >= next_poll) {
      poll_ = cli({"provider", "--socket", socket_.string(), "send",
                   R"({"type":"getPeerSessionSnapshot"})"});
      last_poll_ = Clock::now();
      next_poll = last_poll_ + (settled_ ? kSettledPoll : kSettlingPoll);
    }
    // Every poll wakes the provider: once its view has settled the kit asks again only when
    // the provider wrote to its log (what changes is logged) or after the slow interval.
    if (settled_ && log_watch_.changed())
      next_poll = std::min(next_poll, last_poll_ + kSettlingPoll);
    if (Clock::now() - last_write_ >= 2s) write();
    std::this_thread::sleep_for(20ms);
  }

  // `orvane down` as the runner's own last command; 1 when it failed.
  int bring_down() {
    auto down = cli({"down", "--json"});
    // -1: the command line did not start or did not answer in time.
    const int ended = down ? down->wait(30s).value_or(-1) : -1;
    const std::string said = down ? one_line(down->output()) : "";
    spdlog::info("devnet device {}: orvane down: {}: {}", device_.name,
                 ended < 0 ? "no answer" : describe(ended), said);
    cli_ = json{{"command", "down"}, {"status", ended}, {"output", said}};
    return ended != 0 ? 1 : 0;
  }

 private:
  static std::string describe(int status) {
    return status > 128 ? "signal " + std::to_string(status - 128) : "status " + std::to_string(status);
  }

  int prepare() {
    std::error_code ec;
    const auto build = fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path().parent_path();
    provider_program_ = build / "tests" / "platform" / "provider" / "orvane-provider-testing";
    cli_program_ = build / "cmd" / "orvane" / "orvane";
    for (const auto& program : {provider_program_, cli_program_}) {
      if (ec || ::access(program.c_str(), X_OK) != 0) {
        spdlog::error("devnet device {}: the provider runner needs {} (build the kit's target, "
                      "which builds it)", device_.name, program.string());
        return 2;
      }
    }
    for (const auto& dir : {home_, home_ / "run", home_ / "state"}) {
      fs::create_directories(dir, ec);
      if (ec || ::chmod(dir.c_str(), 0700) != 0) {
        spdlog::error("devnet device {}: cannot make {}", device_.name, dir.string());
        return 2;
      }
    }
    if (socket_.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
      spdlog::error("devnet device {}: the state folder's path is too long for the provider's "
                    "socket", device_.name);
      return 2;
    }
    log_fd_ = ::open((home_ / "provider.log").c_str(),
                     O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (log_fd_ < 0) {
      spdlog::error("devnet device {}: cannot open the provider's log", device_.name);
      return 2;
    }
    log_watch_.watch(home_ / "provider.log");
    // Without the installation's group the channel is opened to this user's own group.
    group_ = "orvane";
    if (::getgrnam("orvane") == nullptr) {
      if (auto* own = ::getgrgid(::getegid())) group_ = own->gr_name;
    }
    if (!options_.channel_group.empty()) {
      if (::getgrnam(options_.channel_group.c_str()) == nullptr) {
        spdlog::error("devnet device {}: there is no group {} to open the channel to", device_.name,
                      options_.channel_group);
        return 2;
      }
      group_ = options_.channel_group;
    }
    return 0;
  }

  std::unique_ptr<Process> cli(std::vector<std::string> args) {
    args.insert(args.begin(), cli_program_.string());
    // Its answer (standard output) is read here; what it logs joins this device's log.
    return Process::start(args, env_, -1, 2);
  }

  // Starts the provider and waits (bounded) until its channel takes connections.
  bool start_provider(const std::atomic<bool>& stop) {
    provider_ = Process::start({provider_program_.string(), "--group", group_}, env_, log_fd_);
    if (!provider_) return false;
    spdlog::info("devnet device {}: provider process {} started (layer: provider process, "
                 "driven by the app's command line)", device_.name, provider_->pid());
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline && !stop.load()) {
      if (accepts(socket_)) {
        write();
        return true;
      }
      if (auto ended = provider_->poll()) {
        spdlog::error("devnet device {}: the provider process ended before it listened ({})",
                      device_.name, describe(*ended));
        provider_.reset();
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    provider_.reset();
    return false;
  }

  // `orvane up`: with a setup key until the device has enrolled, as it stands afterwards.
  void start_up() {
    std::vector<std::string> args = {"up", "--json", "--device-name", device_.name};
    const bool enrolled = fs::exists(home_ / "enrolled");
    std::optional<std::string> key;
    if (options_.setup_key_override) {
      key = *options_.setup_key_override;
    } else if (!enrolled && device_.user.empty()) {
      // A device of an SSO account is signed in through `orvane sign-in`, never with a key.
      key = std::string(config_.setup_key(device_.setup_key)->key.reveal());
    }
    up_with_key_ = key.has_value();
    if (key) {
      // The key reaches the command line in a file of this user only, gone once it has run.
      key_file_ = home_ / "key-enrol";
      if (!files::write_atomic(key_file_, *key, 0600)) {
        spdlog::error("devnet device {}: cannot write the setup key file", device_.name);
        return;
      }
      args.push_back("--setup-key-file");
      args.push_back(key_file_.string());
    }
    spdlog::info("devnet device {}: orvane up{}", device_.name, key ? " (enrolling with a setup key)" : "");
    up_ = cli(args);
    if (!up_) remove_key_file();
  }

  void finish_up(int status) {
    remove_key_file();
    const auto output = one_line(up_->output());
    spdlog::info("devnet device {}: orvane up: exit status {}: {}", device_.name, status, output);
    cli_ = json{{"command", "up"}, {"status", status}, {"output", output}};
    if (status == 0) mark_enrolled();
    up_.reset();
    write();
  }

  // A device whose `up` enrolled it with its setup key starts on its own key from then on.
  void mark_enrolled() {
    if (!up_with_key_ || options_.setup_key_override || enrolled_marked_) return;
    enrolled_marked_ = files::write_atomic(home_ / "enrolled", "", 0600).has_value();
  }

  void remove_key_file() {
    if (key_file_.empty()) return;
    std::error_code ec;
    fs::remove(key_file_, ec);
    key_file_.clear();
  }

  void finish_poll(int status, const std::string& output) {
    if (status != 0) return;  // the provider is restarting or busy: the next poll tells
    auto view = parse_session_snapshot(output);
    if (!view) {
      // Once per kind of fault, not once a poll.
      if (view.error() != last_poll_error_) {
        last_poll_error_ = view.error();
        spdlog::warn("devnet device {}: the provider's snapshot: {} ({})", device_.name,
                     view.error(), one_line(std::string_view(output).substr(0, 200)));
      }
      return;
    }
    last_poll_error_.clear();
    // Connected after an `up` with the key is the enrolment done, even before `up` answers (a
    // stop may come first).
    if (up_ && view->state == "Connected") mark_enrolled();
    settled_ = view->state == "Connected" &&
               std::none_of(view->peers.begin(), view->peers.end(),
                            [](const PeerRow& row) { return row.status == "Connecting"; });
    state_ = view->state;
    peers_ = std::move(view->peers);
    // The tunnel's address as the device's interface carries it, once it is the map's.
    address_.clear();
    configured_ = 0;
    if (auto own = tunnel_address(); own && view->own_ip && own->first == *view->own_ip) {
      address_ = own->first + "/" + std::to_string(own->second);
      configured_ = 1;
    }
    write();
  }

  // The channel held as a service manager holds it: the runner's `up` starts the first
  // provider; one that ends is followed only when something connects again. The runner looks at
  // the provider only while one runs, so no look of its own starts one.
  int run_as_service(const std::atomic<bool>& stop) {
    try {
      manager_ = std::make_unique<support::ServiceManager>(
          support::ServiceManagerOptions{socket_,
                                         group_,
                                         0660,
                                         {provider_program_.string(), "--group", group_},
                                         env_,
                                         {},
                                         log_fd_});
    } catch (const std::exception& e) {
      spdlog::error("devnet device {}: cannot hold the provider's channel: {}", device_.name,
                    e.what());
      return 2;
    }
    spdlog::info(
        "devnet device {}: the channel {} is held as a service manager holds it "
        "(layer: provider process started on a connection, driven by the app's command "
        "line)",
        device_.name, socket_.string());
    start_up();
    auto next_poll = Clock::now();
    std::optional<pid_t> seen;
    while (!stop.load()) {
      const auto running = manager_->running();
      if (running != seen) {
        if (seen) {
          spdlog::info("devnet device {}: provider process {} ended", device_.name, *seen);
          poll_.reset();
          settled_ = false;
          state_ = "Disconnected";
          peers_.clear();
          address_.clear();
          configured_ = 0;
        }
        if (running) {
          spdlog::info("devnet device {}: provider process {} started on a connection",
                       device_.name, *running);
        }
        seen = running;
        restarts_ = static_cast<int>(manager_->starts()) - 1;
        write();
      }
      tend(running.has_value(), next_poll);
    }
    up_.reset();
    poll_.reset();
    const int status = manager_->running() ? bring_down() : 0;
    // As a manager stops: what still runs (an idle provider) is sent a termination signal.
    manager_.reset();
    return std::max(status, shut_down());
  }

  int shut_down() {
    up_.reset();
    poll_.reset();
    remove_key_file();
    int status = 0;
    if (provider_ && !provider_->poll()) {
      status = bring_down();
      // A provider whose tunnel ran ends once stopped. An idle one (its start refused) stays
      // until a termination signal ends it; one that still does not end is killed (its tunnel
      // is down: that loses nothing).
      auto exited = provider_->wait(3s);
      if (!exited) {
        provider_->signal(SIGTERM);
        exited = provider_->wait(2s);
      }
      if (!exited) {
        spdlog::info("devnet device {}: the idle provider did not end by itself; ended", device_.name);
      } else if (*exited != 0 && *exited != 128 + SIGTERM) {
        status = 1;
      }
    }
    provider_.reset();
    state_ = "Stopped";
    peers_.clear();
    address_.clear();
    write();
    spdlog::info("devnet device {}: provider stopped", device_.name);
    return status;
  }

  void write() {
    json doc;
    doc["device"] = device_.name;
    doc["runner"] = "provider";
    doc["state"] = state_;
    doc["address"] = address_;
    doc["tunnel_configured"] = configured_;
    doc["pid"] = ::getpid();
    doc["provider_pid"] = provider_  ? provider_->pid()
                          : manager_ ? manager_->running().value_or(0)
                                     : 0;
    doc["provider_restarts"] = restarts_;
    if (!cli_.is_null()) doc["cli"] = cli_;
    doc["written_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    json peers = json::array();
    for (const auto& p : peers_) {
      peers.push_back({{"key", p.key}, {"ip", p.ip}, {"fqdn", p.fqdn}, {"status", p.status},
                       {"path", p.path}, {"remote", p.remote}, {"handshake_ms", p.handshake_ms},
                       {"rx", p.rx}, {"tx", p.tx},
                       {"rtt_ms", p.rtt_ms ? json(*p.rtt_ms) : json(nullptr)}});
    }
    doc["peers"] = std::move(peers);
    (void)files::write_atomic(status_path_, doc.dump(1), 0600);
    last_write_ = Clock::now();
  }

  const Config& config_;
  const Device& device_;
  const DeviceOptions& options_;
  fs::path home_;
  fs::path socket_;
  fs::path status_path_;
  fs::path provider_program_;
  fs::path cli_program_;
  fs::path key_file_;
  std::string group_;
  // The next provider started waits for a start from the channel instead of the runner's `up`.
  bool idle_next_ = false;
  std::vector<std::string> env_;
  int log_fd_ = -1;
  Clock::time_point last_write_;
  std::unique_ptr<Process> provider_;
  // With `service_manager`: holds the channel and starts the provider on a connection.
  std::unique_ptr<support::ServiceManager> manager_;
  std::unique_ptr<Process> up_;
  std::unique_ptr<Process> poll_;
  // How often the provider's snapshot is read while its view may still change by itself, and
  // once it has settled (connected, no peer still connecting).
  static constexpr auto kSettlingPoll = std::chrono::milliseconds(250);
  static constexpr auto kSettledPoll = std::chrono::seconds(10);
  bool settled_ = false;
  Clock::time_point last_poll_{};
  FileWatch log_watch_;
  bool up_with_key_ = false;
  bool enrolled_marked_ = false;
  std::string last_poll_error_;
  std::string state_ = "Starting";
  std::string address_;
  int configured_ = 0;
  int restarts_ = 0;
  json cli_;
  std::vector<PeerRow> peers_;
};

}  // namespace

int run_provider_device(const Config& config, const Device& device, const DeviceOptions& options,
                        const std::string& management_url, const std::atomic<bool>& stop) {
  ProviderDevice runner(config, device, options, management_url);
  return runner.run(stop);
}

}  // namespace orvane::devnet
