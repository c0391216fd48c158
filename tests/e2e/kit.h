// The local service kit for end-to-end tests: orvane-devnet's services in a namespace of their
// own on a bridge, devices each in a namespace on that bridge, a configuration from the sample
// with fresh secrets. Everything stops and every namespace goes when the object does, also when
// a test fails half-way.
#pragma once

#include <chrono>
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

class Kit {
 public:
  // Starts the services; `edit` changes the sample configuration first.
  explicit Kit(std::function<void(json&)> edit = {});
  ~Kit();

  // Starts device `name` in a fresh namespace on the bridge; with `setup_key`, it enrols with
  // that key instead of its own.
  void start_device(const std::string& name, std::optional<std::string> setup_key = {});
  // Stops the device (SIGTERM); its exit status.
  int stop_device(const std::string& name);
  // Stops the services (SIGTERM); their exit status.
  int stop_services();

  // The device's latest status file, or null.
  json status(const std::string& name) const;
  // Waits (real time, bounded) until `holds` is true of the device's status.
  bool wait_status(const std::string& name, const std::function<bool(const json&)>& holds,
                   std::chrono::milliseconds limit = 60s) const;
  // Waits until the services' output contains `text`.
  bool wait_services_output(const std::string& text, std::chrono::milliseconds limit = 30s);

  const support::netns::Namespace& device_namespace(const std::string& name) const;
  const std::filesystem::path& state_dir() const { return dir_.path(); }
  const std::filesystem::path& config_path() const { return config_; }
  std::string services_output() const;
  std::string device_output(const std::string& name) const;
  // Every secret of the configuration found in the outputs or the state folder: none expected.
  std::vector<std::string> secrets_in_logs() const;

  static std::string binary();
  static std::string address_of(const std::string& device);

 private:
  struct Device {
    std::unique_ptr<support::netns::Namespace> ns;
    std::optional<support::Child> process;
    std::string output;
  };
  support::TempDir dir_;
  std::filesystem::path config_;
  std::unique_ptr<support::netns::Namespace> wan_;
  std::optional<support::Child> services_;
  std::string services_output_;
  std::map<std::string, Device> devices_;
  int next_host_ = 10;
};

}  // namespace e2e
