// The local service kit for end-to-end tests: orvane-devnet's services in a namespace of their
// own on a bridge (the WAN), devices each in a namespace on that bridge, directly or behind a
// router namespace of their own that masquerades (a home NAT), a configuration from the sample
// with fresh secrets. Everything stops and every namespace goes when the object does, also when
// a test fails half-way.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"

namespace e2e {

using json = nlohmann::json;
using namespace std::chrono_literals;

struct KitOptions {
  // Each device behind its own masquerading router, its LAN 198.19.I.0/24.
  bool nat = false;
  // With `nat`: each router lets through only what its device's configured path allows (turn:
  // UDP to the services' address only, so peers are reached through TURN; relay: no UDP at
  // all, so only the relay's TLS gets through).
  bool paths = false;
  // Extra arguments of `orvane-devnet serve` (e.g. "--no-relay").
  std::vector<std::string> serve_args;
};

class Kit {
 public:
  // Starts the services; `edit` changes the sample configuration first.
  explicit Kit(std::function<void(json&)> edit = {}, KitOptions options = {});
  ~Kit();

  // Starts device `name`, in a fresh namespace the first time and in the same one again after
  // a stop or kill; with `setup_key`, it enrols with that key instead of its own. `args` go to
  // `orvane-devnet device` as they stand (e.g. "--offer-ufrag-chars", "70000").
  void start_device(const std::string& name, std::optional<std::string> setup_key = {},
                    const std::vector<std::string>& args = {});
  // Stops the device (SIGTERM); its exit status.
  int stop_device(const std::string& name);
  // Kills the device's process with `sig` at once (no clean-up of its own); its namespace stays.
  void kill_device(const std::string& name, int sig);
  // Stops the services (SIGTERM); their exit status.
  int stop_services();

  // Sends a command to the services' control FIFO and waits until they answer it; true when
  // done, false when it failed or went unanswered.
  bool control(const std::string& command);
  // Rewrites the configuration file with `edit` (secrets kept) and has the services reload it.
  bool change_config(const std::function<void(json&)>& edit);
  // Moves the device's uplink to another address of its link (the route follows).
  void change_uplink_address(const std::string& name);

  // The device's latest status file, or null.
  json status(const std::string& name) const;
  // Waits (real time, bounded) until `holds` is true of the device's status.
  bool wait_status(const std::string& name, const std::function<bool(const json&)>& holds,
                   std::chrono::milliseconds limit = 60s) const;
  // Waits until the services' output contains `text`.
  bool wait_services_output(const std::string& text, std::chrono::milliseconds limit = 30s);
  // Pings `address` from inside the device's namespace, repeating (one echo a try) until one is
  // answered or `limit` passes.
  bool wait_ping(const std::string& from, const std::string& address,
                 std::chrono::milliseconds limit = 30s) const;
  // One round of `count` echoes; true when every one was answered.
  bool ping(const std::string& from, const std::string& address, int count = 1) const;

  const support::netns::Namespace& device_namespace(const std::string& name) const;
  // The address the device's packets to other devices leave from on the WAN: its router's
  // uplink behind a NAT, else its own.
  std::string wan_address(const std::string& name) const;
  const support::netns::Namespace& wan() const { return *wan_; }
  const std::filesystem::path& state_dir() const { return dir_.path(); }
  const std::filesystem::path& config_path() const { return config_; }
  std::string services_output() const;
  std::string device_output(const std::string& name) const;
  // The provider's log of a device run as the provider process; empty before it writes one.
  std::string provider_log(const std::string& name) const;
  // Every secret of the configuration found in the outputs or the state folder: none expected.
  std::vector<std::string> secrets_in_logs() const;

  // A device's status, its output and the tail of its provider log: what a failed wait shows.
  std::string why(const std::string& name) const;

  // The kit's program: this build's, or the one named by use_binary (a bench comparing two
  // builds runs the other's kit, whose devices run that build's provider).
  static std::string binary();
  static void use_binary(std::string path);
  static std::string address_of(const std::string& device);
  // True when the status is Connected with a configured tunnel and lists the peer at `ip`.
  static bool connected_to(const json& status, const std::string& ip);
  // What a device keeps across runs under `home` (its profile, the provider's configuration, the
  // app's and the provider's stored state), file by file. Logs, which every run appends to, are
  // left out, and so is any file whose name `skip` accepts.
  static std::map<std::string, std::string> stored_files(
      const std::filesystem::path& home,
      const std::function<bool(const std::string&)>& skip = nullptr);
  // True when the status row of the peer at `ip` counts at least `bytes` received and sent and
  // its last handshake is at most `age` old by this machine's clock.
  static bool peer_row_current(const json& status, const std::string& ip, std::uint64_t bytes,
                               std::chrono::seconds age);

 private:
  struct Device {
    std::unique_ptr<support::netns::Namespace> router;
    std::unique_ptr<support::netns::Namespace> ns;
    std::optional<support::Child> process;
    std::string output;  // of processes that ended
    int index = 0;
    int uplink_host = 2;  // the last octet of its address on its uplink
  };
  void make_network(const std::string& name, Device& device);

  KitOptions options_;
  support::TempDir dir_;
  std::filesystem::path config_;
  std::unique_ptr<support::netns::Namespace> wan_;
  std::optional<support::Child> services_;
  std::string services_output_;
  std::map<std::string, Device> devices_;
  int next_index_ = 1;
};

}  // namespace e2e
