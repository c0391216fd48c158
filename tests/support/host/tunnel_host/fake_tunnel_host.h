// In-memory stand-ins around the packet-tunnel host: a configuration store and a provider that
// holds its completions for the test to call (settings go to tests/support/host/tunnel).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/tunnel_host/packet_tunnel_host.h"

namespace orvane::host::tunnel_host::fakes {

class MemoryConfigurationStore final : public ConfigurationStore {
 public:
  std::optional<PropertyDictionary> load(std::string_view bundle_id) override {
    std::lock_guard lock(mutex_);
    auto it = items_.find(std::string(bundle_id));
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  bool save(std::string_view bundle_id, const PropertyDictionary& configuration) override {
    std::lock_guard lock(mutex_);
    items_[std::string(bundle_id)] = configuration;
    return true;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, PropertyDictionary> items_;
};

class ScriptedProvider final : public TunnelProvider {
 public:
  void start_tunnel(PropertyDictionary options, Caller caller,
                    StartCompletion completion) override {
    std::lock_guard lock(mutex);
    callers.push_back(caller);
    starts.emplace_back(std::move(options), std::move(completion));
  }
  void stop_tunnel(StopReason reason, std::function<void()> completion) override {
    std::lock_guard lock(mutex);
    stops.emplace_back(reason, std::move(completion));
  }
  void handle_app_message(std::string bytes, Caller caller, MessageCompletion completion) override {
    std::lock_guard lock(mutex);
    callers.push_back(caller);
    messages.emplace_back(std::move(bytes), std::move(completion));
  }
  // Refuses every start and stop it is asked to admit while `refusal` is set; admits otherwise.
  void admit(FrameKind kind, Caller caller, const PropertyDictionary& options,
             Admission answer) override {
    std::optional<ipc::Error> refused;
    {
      std::lock_guard lock(mutex);
      admissions.emplace_back(kind, caller);
      (void)options;
      refused = refusal;
    }
    answer(refused);
  }
  template <typename T>
  std::size_t count(const T& list) {
    std::lock_guard lock(mutex);
    return list.size();
  }

  std::mutex mutex;
  std::vector<std::pair<PropertyDictionary, StartCompletion>> starts;
  std::vector<std::pair<StopReason, std::function<void()>>> stops;
  std::vector<std::pair<std::string, MessageCompletion>> messages;
  // Who sent each start and message, in order.
  std::vector<Caller> callers;
  std::vector<std::pair<FrameKind, Caller>> admissions;
  std::optional<ipc::Error> refusal;
};

}  // namespace orvane::host::tunnel_host::fakes
