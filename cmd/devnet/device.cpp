#include "cmd/devnet/device.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "cmd/devnet/uplink_watch.h"
#include "core/encryption/keys.h"
#include "core/virarov/dataplane/pump/command_pump.h"
#include "core/virarov/session/real_data_plane.h"
#include "core/virarov/session/session.h"
#include "host/tunnel/protection_mark.h"
#include "host/tunnel/tunnel_settings.h"
#include "lib/async/runtime.h"
#include "lib/async/task.h"
#include "lib/files/files.h"

namespace orvane::devnet {
namespace {

namespace vp = virarov::platform;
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
  if (peer.active_transport == vp::ActiveTransport::CustomRelay) return "relay";
  if (peer.ice_local_candidate == vp::IceCandidateKind::Relayed ||
      peer.ice_remote_candidate == vp::IceCandidateKind::Relayed) {
    return "turn";
  }
  if (peer.active_transport == vp::ActiveTransport::Ice) return "direct";
  return "-";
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
      if (auto r = split_v4(route)) v4.included_routes.push_back({r->first, r->second});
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
  }

  std::string name_;
  std::filesystem::path status_path_;
  std::unique_ptr<host::LinuxTunnel> tunnel_;
  std::mutex lock_;
  std::mutex write_lock_;
  std::string state_ = "Starting";
  std::string address_;
  int configured_ = 0;
  std::vector<vp::PeerInfo> peers_;
};

}  // namespace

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
  env.data_plane = vs::real_data_plane({virarov::io::command_pump_starter({}), true});
  env.channel.extra_roots_pem = *ca;
  vs::ConnectedSessionConfig session_config;
  session_config.management_url = management_url;
  auto key = encryption::PrivateKey::generate();
  session_config.private_key = secret::Array<32>(key.bytes());
  session_config.udp_bind = *vp::SocketAddr::parse("0.0.0.0:0");
  session_config.selection_store =
      std::make_shared<virarov::selection_store::InMemorySelectionStore>();
  vs::SessionAuth auth;
  if (options.setup_key_override) {
    auth.setup_key.assign(*options.setup_key_override);
  } else {
    auth.setup_key = config.setup_key(device->setup_key)->key;
  }
  auth.dns_labels = {device->name};
  auto session = vs::Session::new_with_platform_cache(std::move(session_config), std::move(auth),
                                                      platform, {}, std::move(env));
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
    while (!stop.load() && !ended.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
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

}  // namespace orvane::devnet
