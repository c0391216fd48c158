#include "tests/e2e/kit.h"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "cmd/devnet/config.h"
#include "cmd/devnet/status.h"
#include "lib/files/files.h"

namespace e2e {

std::string Kit::binary() { return ORVANE_DEVNET_BINARY; }

std::string Kit::address_of(const std::string& device) {
  if (device == "a") return "100.64.0.1";
  if (device == "b") return "100.64.0.2";
  return "100.64.0.3";
}

Kit::Kit(std::function<void(json&)> edit) : dir_("orvane-e2e") {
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
  services_.emplace(wan_->spawn({binary(), "serve", config_.string(), dir_.path().string()}));
  if (!wait_services_output("ready", 60s)) {
    throw std::runtime_error("the kit's services did not come up: " + services_output());
  }
}

Kit::~Kit() {
  for (auto& [name, device] : devices_) {
    if (device.process) device.process->stop(SIGTERM, 10s);
  }
  if (services_) services_->stop(SIGTERM, 10s);
  devices_.clear();  // namespaces go before the bridge's
}

void Kit::start_device(const std::string& name, std::optional<std::string> setup_key) {
  Device device;
  device.ns = std::make_unique<support::netns::Namespace>(
      support::netns::Namespace::create("e2e" + name));
  const std::string port = "p" + name + std::to_string(next_host_);
  wan_->must_run({"ip", "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns",
                  device.ns->name()});
  wan_->must_run({"ip", "link", "set", port, "master", "br0", "up"});
  device.ns->must_run({"ip", "addr", "add", "198.18.0." + std::to_string(next_host_++) + "/24",
                       "dev", "eth0"});
  device.ns->must_run({"ip", "link", "set", "eth0", "up"});
  std::vector<std::string> argv = {binary(), "device", config_.string(), dir_.path().string(), name};
  if (setup_key) {
    const auto key_file = dir_.path() / ("key-" + name);
    if (!files::write_atomic(key_file, *setup_key, 0600)) throw std::runtime_error("key file");
    argv.push_back("--setup-key-file");
    argv.push_back(key_file.string());
  }
  device.process.emplace(device.ns->spawn(argv));
  devices_[name] = std::move(device);
}

int Kit::stop_device(const std::string& name) {
  auto& device = devices_.at(name);
  const int status = device.process->stop(SIGTERM, 15s);
  device.output = device.process->output();
  device.process.reset();
  return status;
}

int Kit::stop_services() {
  const int status = services_->stop(SIGTERM, 15s);
  services_output_ = services_->output();
  services_.reset();
  return status;
}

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
    if (doc.is_object() && holds(doc)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

bool Kit::wait_services_output(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (services_output().find(text) != std::string::npos) return true;
    if (services_ && !services_->running()) return services_output().find(text) != std::string::npos;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

const support::netns::Namespace& Kit::device_namespace(const std::string& name) const {
  return *devices_.at(name).ns;
}

std::string Kit::services_output() const {
  return services_ ? services_->output() : services_output_;
}

std::string Kit::device_output(const std::string& name) const {
  const auto& device = devices_.at(name);
  return device.process ? device.process->output() : device.output;
}

std::vector<std::string> Kit::secrets_in_logs() const {
  auto config = orvane::devnet::load_config(config_);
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
  return found;
}

}  // namespace e2e
