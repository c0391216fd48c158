/*
 * Builds a small organisation out of network namespaces and drives it from the tests. The
 * constructor writes a configuration into a temporary directory and spawns the services in a
 * namespace holding a bridge. Starting a device for the first time gives it a namespace linked to
 * that bridge, directly or through a NAT router of its own, and then spawns its process there.
 * Results come back as captured process output and as status files in the same directory, which
 * the wait helpers poll until a deadline. Output is saved before a process object is dropped, so
 * it can still be read after a stop or a kill.
 */
#include "tests/e2e/kit.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/devnet/config.h"
#include "cmd/devnet/status.h"
#include "lib/files/files.h"

namespace e2e {
namespace {

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Whether `text` holds a signed JSON Web Token (header.claims.signature, each base64url; header
// and claims are JSON objects, so they start "eyJ"), as identity tokens are.
bool holds_signed_token(std::string_view text) {
  // Length of the base64url run that starts at `at`, or 0 when it is shorter than `min`, so 0 also
  // means "not a token part".
  const auto part = [&](std::size_t at, std::size_t min) -> std::size_t {
    std::size_t n = 0;
    while (at + n < text.size()) {
      const char c = text[at + n];
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_')) {
        break;
      }
      ++n;
    }
    return n >= min ? n : 0;
  };
  // A candidate that fails moves the search on by one character only, so a real token that follows
  // or overlaps it is still found. Header and claims need at least 10 characters each, the
  // signature 16.
  for (auto at = text.find("eyJ"); at != std::string_view::npos; at = text.find("eyJ", at + 1)) {
    const auto header = part(at, 10);
    if (header == 0 || at + header >= text.size() || text[at + header] != '.') continue;
    const auto claims_at = at + header + 1;
    if (text.substr(claims_at, 3) != "eyJ") continue;
    const auto claims = part(claims_at, 10);
    if (claims == 0 || claims_at + claims >= text.size() || text[claims_at + claims] != '.') continue;
    if (part(claims_at + claims + 1, 16) != 0) return true;
  }
  return false;
}

std::vector<std::string> split(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

}  // namespace

namespace {
// One value for the whole process, shared by every Kit and created on first use.
std::string& binary_override() {
  static std::string path;
  return path;
}
}  // namespace

// Looked up at each spawn, so an override also applies to a Kit that already exists; an empty
// override means the built-in path.
std::string Kit::binary() {
  return binary_override().empty() ? ORVANE_DEVNET_BINARY : binary_override();
}

void Kit::use_binary(std::string path) {
  binary_override() = std::move(path);
}

std::string Kit::address_of(const std::string& device) {
  if (device == "a") return "100.64.0.1";
  if (device == "b") return "100.64.0.2";
  if (device == "d") return "100.64.0.4";
  return "100.64.0.3";
}

// `edit` changes the sample before the fresh secrets go in and the file is written, so services
// and devices both start from the edited configuration. A failure throws; the destructor does not
// run then, and the members built so far clean up after themselves.
Kit::Kit(std::function<void(json&)> edit, KitOptions options)
    : options_(std::move(options)), dir_("orvane-e2e") {
  std::ifstream in(std::string(ORVANE_SOURCE_DIR) + "/cmd/devnet/sample.json");
  auto doc = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  if (edit) edit(doc);
  auto fresh = orvane::devnet::with_fresh_secrets(doc.dump());
  if (!fresh) throw std::runtime_error(fresh.error());
  config_ = dir_.path() / "config.json";
  if (!files::write_atomic(config_, *fresh, 0600)) throw std::runtime_error("config not written");

  wan_ = std::make_unique<support::netns::Namespace>(support::netns::Namespace::create("e2ewan"));
  wan_->must_run({"ip", "link", "add", "br0", "type", "bridge"});
  wan_->must_run({"ip", "addr", "add", "198.18.0.1/24", "dev", "br0"});
  wan_->must_run({"ip", "link", "set", "br0", "up"});
  if (options_.nat) {
    // The devices' LANs lie behind their NATs: packets for them are lost at a neighbour that is
    // not there, as on the internet, rather than failing the send (coturn ends an allocation
    // whose relayed send fails).
    wan_->must_run({"ip", "neigh", "add", "198.18.0.250", "lladdr", "02:00:00:00:00:fa", "dev",
                    "br0", "nud", "permanent"});
    // Covers the LAN of each device behind NAT, as those are 198.19.<index>.0/24.
    wan_->must_run({"ip", "route", "add", "198.19.0.0/16", "via", "198.18.0.250", "dev", "br0"});
  }
  std::vector<std::string> argv = {binary(), "serve", config_.string(), dir_.path().string()};
  argv.insert(argv.end(), options_.serve_args.begin(), options_.serve_args.end());
  services_.emplace(wan_->spawn(argv));
  // Returns early if the services process exits, so a failed start is reported without waiting the
  // full 60 s.
  if (!wait_services_output("ready", 60s)) {
    throw std::runtime_error("the kit's services did not come up: " + services_output());
  }
}

// Devices stop first, while the services are still up, then the services. A device that was
// already stopped or killed has no process left.
Kit::~Kit() {
  for (auto& [name, device] : devices_) {
    if (device.process) device.process->stop(SIGTERM, 10s);
  }
  if (services_) services_->stop(SIGTERM, 10s);
  devices_.clear();  // namespaces go before the bridge's
}

void Kit::make_network(const std::string& name, Device& device) {
  device.index = next_index_++;
  const std::string i = std::to_string(device.index);
  device.ns = std::make_unique<support::netns::Namespace>(
      support::netns::Namespace::create("e2e" + name));
  // Linux allows 15 characters in an interface name, so device names have to stay short.
  const std::string port = "p" + name + i;
  if (!options_.nat) {
    device.uplink_host = 10 + device.index;
    wan_->must_run({"ip", "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns",
                    device.ns->name()});
    wan_->must_run({"ip", "link", "set", port, "master", "br0", "up"});
    device.ns->must_run({"ip", "addr", "add", "198.18.0." + std::to_string(device.uplink_host) + "/24",
                         "dev", "eth0"});
    device.ns->must_run({"ip", "link", "set", "eth0", "up"});
    return;
  }
  device.router = std::make_unique<support::netns::Namespace>(
      support::netns::Namespace::create("e2er" + name));
  const auto& r = *device.router;
  wan_->must_run({"ip", "link", "add", port, "type", "veth", "peer", "name", "up0", "netns", r.name()});
  wan_->must_run({"ip", "link", "set", port, "master", "br0", "up"});
  r.must_run({"ip", "addr", "add", "198.18.0." + std::to_string(10 + device.index) + "/24", "dev", "up0"});
  r.must_run({"ip", "link", "set", "up0", "up"});
  r.must_run({"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "eth0", "netns",
              device.ns->name()});
  r.must_run({"ip", "addr", "add", "198.19." + i + ".1/24", "dev", "lan0"});
  r.must_run({"ip", "link", "set", "lan0", "up"});
  r.must_run({"sysctl", "-qw", "net.ipv4.ip_forward=1"});
  // Masquerade on the uplink; unsolicited UDP to the router itself is dropped before its
  // connection is confirmed, so a peer's check arriving first cannot make the router map the
  // device's own packets onto another port than the one the STUN server saw.
  const auto rules = dir_.path() / ("nat-" + name + ".nft");
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // anything is appended or nft reads it.
  std::ofstream(rules) << "table ip nat {\n"
                          "  chain post { type nat hook postrouting priority 100; oifname \"up0\" masquerade; }\n"
                          "  chain in { type filter hook input priority 0; iifname \"up0\" meta l4proto udp ct state new drop; }\n"
                          "}\n";
  if (options_.paths) {
    auto config = orvane::devnet::load_config(config_);
    const auto* self = config ? config->device(name) : nullptr;
    if (self && self->path == orvane::devnet::PathKind::turn) {
      std::ofstream(rules, std::ios::app)
          << "table ip filter {\n"
             "  chain out { type filter hook forward priority 0;\n"
             "    oifname \"up0\" ip daddr 198.18.0.0/24 ip daddr != 198.18.0.1 meta l4proto udp drop; }\n"
             "}\n";
    } else if (self && self->path == orvane::devnet::PathKind::relay) {
      // A relay device gets no UDP out at all, so what it sends has to travel over another
      // protocol.
      std::ofstream(rules, std::ios::app)
          << "table ip filter {\n"
             "  chain out { type filter hook forward priority 0; oifname \"up0\" meta l4proto udp drop; }\n"
             "}\n";
    }
  }
  // Loaded before the device's eth0 has an address, so its very first packet already meets the
  // rules.
  r.must_run({"nft", "-f", rules.string()});
  device.ns->must_run({"ip", "addr", "add", "198.19." + i + ".2/24", "dev", "eth0"});
  device.ns->must_run({"ip", "link", "set", "eth0", "up"});
  device.ns->must_run({"ip", "route", "add", "default", "via", "198.19." + i + ".1"});
}

// Also restarts a device that was stopped or killed: its network and earlier output are kept.
// Starting one that is still running throws.
void Kit::start_device(const std::string& name, std::optional<std::string> setup_key,
                       const std::vector<std::string>& args) {
  auto& device = devices_[name];
  if (device.process) throw std::logic_error("device " + name + " is running");
  if (!device.ns) make_network(name, device);
  std::vector<std::string> argv = {binary(), "device", config_.string(), dir_.path().string(), name};
  if (setup_key) {
    // The "key-" prefix matters: secrets_in_logs() accepts a configured secret in files named this
    // way.
    const auto key_file = dir_.path() / ("key-" + name);
    if (!files::write_atomic(key_file, *setup_key, 0600)) throw std::runtime_error("key file");
    argv.push_back("--setup-key-file");
    argv.push_back(key_file.string());
  }
  argv.insert(argv.end(), args.begin(), args.end());
  device.process.emplace(device.ns->spawn(argv));
}

// The device must be running. Its output is read after the stop, so its last lines are included,
// and before the reset that discards the process.
int Kit::stop_device(const std::string& name) {
  auto& device = devices_.at(name);
  const int status = device.process->stop(SIGTERM, 15s);
  device.output += device.process->output();
  device.process.reset();
  return status;
}

void Kit::kill_device(const std::string& name, int sig) {
  // Unlike stop_device(), the signal is the caller's choice; with SIGKILL the device gets no
  // chance to clean up. The wait lets the process end before its output is collected.
  auto& device = devices_.at(name);
  ::kill(device.process->pid(), sig);
  device.process->wait(15s);
  device.output += device.process->output();
  device.process.reset();
}

// The services must be running. Their output is saved so that services_output() and
// secrets_in_logs() still work afterwards.
int Kit::stop_services() {
  const int status = services_->stop(SIGTERM, 15s);
  services_output_ = services_->output();
  services_.reset();
  return status;
}

// Sends the command through a separate process, then watches the services' output for the answer,
// such as "control: management down: done". True only for "done"; another answer, a failed send or
// 30 s without an answer gives false.
bool Kit::control(const std::string& command) {
  const std::string answer = "control: " + command + ": ";
  // Counted before sending, so an answer to an earlier identical command is not taken for this
  // one.
  const auto before = count_of(services_output(), answer);
  std::vector<std::string> argv = {binary(), "control", dir_.path().string()};
  for (auto& w : split(command)) argv.push_back(w);
  if (!support::run_command(argv).ok()) return false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto out = services_output();
    if (count_of(out, answer) > before) {
      return out.compare(out.rfind(answer) + answer.size(), 4, "done") == 0;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Edits the file as it stands, so successive changes add up. True means that the services answered
// the reload with "done", not that devices have received the change.
bool Kit::change_config(const std::function<void(json&)>& edit) {
  auto text = files::read_capped(config_, 1 << 20);
  if (!text) return false;
  auto doc = json::parse(*text);
  edit(doc);
  if (!files::write_atomic(config_, doc.dump(1), 0600)) return false;
  return control("reload");
}

void Kit::change_uplink_address(const std::string& name) {
  auto& device = devices_.at(name);
  const auto& ns = *device.ns;
  if (!options_.nat) {
    // Host 13 becomes 113, clear of the low numbers given to new devices.
    device.uplink_host += 100;
    ns.must_run({"ip", "addr", "flush", "dev", "eth0"});
    ns.must_run({"ip", "addr", "add", "198.18.0." + std::to_string(device.uplink_host) + "/24",
                 "dev", "eth0"});
    return;
  }
  const std::string i = std::to_string(device.index);
  // Switches between .2 and .3 inside the LAN. The router's outer address stays, so wan_address()
  // gives the same answer as before.
  device.uplink_host = device.uplink_host == 2 ? 3 : 2;
  ns.must_run({"ip", "addr", "flush", "dev", "eth0"});
  ns.must_run({"ip", "addr", "add", "198.19." + i + "." + std::to_string(device.uplink_host) + "/24",
               "dev", "eth0"});
  // Flushing the last address of eth0 removed its routes too, so the default route has to be added
  // again.
  ns.must_run({"ip", "route", "add", "default", "via", "198.19." + i + ".1"});
}

// True when the row for `ip` has carried at least `bytes` each way and its last handshake is no
// older than `age`. The first matching row decides.
bool Kit::peer_row_current(const json& status, const std::string& ip, std::uint64_t bytes,
                           std::chrono::seconds age) {
  const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count());
  const auto limit = static_cast<std::uint64_t>(std::chrono::milliseconds(age).count());
  if (!status.is_object()) return false;
  for (const auto& p : status.value("peers", json::array())) {
    if (!p.is_object() || p.value("ip", "") != ip) continue;
    const auto at = p.value("handshake_ms", std::uint64_t{0});
    // A time of 0 never counts. A handshake up to 5 s ahead of this clock is accepted, and min()
    // keeps the unsigned subtraction from wrapping: with now 100000 and at 103000 the age is 0,
    // while 106000 is refused.
    return p.value("rx", std::uint64_t{0}) >= bytes && p.value("tx", std::uint64_t{0}) >= bytes &&
           at > 0 && at <= now + 5000 && now - std::min(now, at) <= limit;
  }
  return false;
}

// Null when the file can't be read or isn't valid JSON, so callers check is_object() before using
// fields.
json Kit::status(const std::string& name) const {
  auto text = files::read_capped(dir_.path() / ("device-" + name + ".json"), 1 << 20);
  if (!text) return nullptr;
  try {
    return json::parse(*text);
  } catch (const json::exception&) {
    return nullptr;
  }
}

bool Kit::wait_status(const std::string& name, const std::function<bool(const json&)>& holds,
                      std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto doc = status(name);
    // `holds` sees objects only, so it may call value() freely, which throws on null.
    if (doc.is_object() && holds(doc)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

bool Kit::wait_services_output(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (services_output().find(text) != std::string::npos) return true;
    // Looks once more after the process has ended, as the text may have arrived between the first
    // look and the exit.
    if (services_ && !services_->running()) return services_output().find(text) != std::string::npos;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool Kit::ping(const std::string& from, const std::string& address, int count) const {
  return device_namespace(from).run({binary(), "ping", address, std::to_string(count)}).ok();
}

// The limit is checked between pings; one already under way is not cut short, so the call can
// overrun a little.
bool Kit::wait_ping(const std::string& from, const std::string& address,
                    std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ping(from, address)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Works after the device has stopped too, since its namespace outlives the process; a name that
// was never started throws.
const support::netns::Namespace& Kit::device_namespace(const std::string& name) const {
  return *devices_.at(name).ns;
}

// The address others on the bridge see: behind NAT that is the router's, because it masquerades.
std::string Kit::wan_address(const std::string& name) const {
  const auto& device = devices_.at(name);
  return "198.18.0." + std::to_string(options_.nat ? 10 + device.index : device.uplink_host);
}

std::string Kit::services_output() const {
  return services_ ? services_->output() : services_output_;
}

std::string Kit::provider_log(const std::string& name) const {
  return files::read_capped(dir_.path() / ("provider-" + name) / "provider.log", 16 << 20).value_or("");
}

std::string Kit::why(const std::string& name) const {
  auto log = provider_log(name);
  if (log.empty()) log = "(no provider log)";
  // Keeps the end of a long log, where the latest events are.
  if (log.size() > 8000) log = log.substr(log.size() - 8000);
  return name + ": " + status(name).dump() + "\n" + device_output(name) + "\nprovider:\n" + log;
}

// Needs a listed peer and at least one configured tunnel, but does not look at the path kind.
// `status` must be an object.
bool Kit::connected_to(const json& status, const std::string& ip) {
  if (status.value("state", "") != "Connected" || status.value("tunnel_configured", 0) < 1)
    return false;
  for (const auto& p : status.value("peers", json::array())) {
    if (p.value("ip", "") == ip) return true;
  }
  return false;
}

// Maps each file under home's state directory, by path relative to `home`, to its content, so two
// snapshots can be compared. Logs are left out; a missing directory gives an empty map.
std::map<std::string, std::string> Kit::stored_files(
    const std::filesystem::path& home, const std::function<bool(const std::string&)>& skip) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home / "state", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const auto name = it->path().filename().string();
    if (name.find(".log") != std::string::npos || name.find("log.") == 0) continue;
    if (skip && skip(name)) continue;
    auto text = files::read_capped(it->path(), 16 << 20);
    // An unreadable file stays in the map under a marker instead of vanishing from the comparison.
    out[fs::relative(it->path(), home, ec).string()] = text ? *text : "(unreadable)";
  }
  return out;
}

std::string Kit::device_output(const std::string& name) const {
  const auto& device = devices_.at(name);
  return device.output + (device.process ? device.process->output() : std::string());
}

// Names the places where a secret turned up, never the secret itself; a place can be listed more
// than once. Empty means none was found.
std::vector<std::string> Kit::secrets_in_logs() const {
  auto config = orvane::devnet::load_config(config_);
  // Returned as a finding, so a caller that expects an empty list fails instead of passing
  // unchecked.
  if (!config) return {"(configuration unreadable)"};
  std::vector<std::string> found;
  std::vector<std::pair<std::string, std::string>> texts = {{"services", services_output()}};
  for (const auto& [name, device] : devices_) texts.emplace_back("device " + name, device_output(name));
  for (const auto& [what, text] : texts) {
    for (const auto& s : config->secrets()) {
      if (text.find(s) != std::string::npos) found.push_back(what);
    }
  }
  for (const auto& f : orvane::devnet::files_holding_secrets(*config, {dir_.path()}, config_)) {
    if (f.filename().string().rfind("key-", 0) != 0) found.push_back(f.string());
  }
  // Identity tokens from SSO sign-ins are secrets too, wherever they were written.
  for (const auto& [what, text] : texts) {
    if (holds_signed_token(text)) found.push_back(what + " (an identity token)");
  }
  std::error_code ec;
  // Walks the whole directory for tokens, key files included; files that can't be read are
  // skipped.
  for (auto it = std::filesystem::recursive_directory_iterator(dir_.path(), ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    auto text = files::read_capped(it->path(), 64 << 20);
    if (text && holds_signed_token(*text)) found.push_back(it->path().string() + " (an identity token)");
  }
  return found;
}

}  // namespace e2e
