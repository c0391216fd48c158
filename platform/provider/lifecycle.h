// The orchestrator's start roads and stop, as the provider entry calls them.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/provider/start_gate.h"

namespace orvane::provider {

class ProviderLifecycle {
 public:
  virtual ~ProviderLifecycle() = default;
  // Under the session references' lock: the new start gate replaces (and drops unanswered)
  // any earlier one; the configure count returns to 0.
  virtual void beginStart(std::shared_ptr<StartCompletionGate> gate) = 0;
  // Installs the device name as the core's persistent host name; an error text on failure.
  virtual std::optional<std::string> setPersistentHostname(const std::string& name) = 0;
  virtual boost::asio::awaitable<void> start(std::string managementUrl, std::string setupKey,
                                             std::string deviceName) = 0;
  virtual boost::asio::awaitable<void> reconnect(std::string deviceName) = 0;
  virtual boost::asio::awaitable<void> startAuthMode(std::string managementUrl, bool reset,
                                                     std::string deviceName) = 0;
  // Whether the device was ever set up (enrolled, or signed in once): a start that finds it not
  // set up sets it up.
  virtual bool deviceSetUp() = 0;
  // Whether the device's organisation is the one a setup key enrolled it in (not a signed-in
  // account's): a sign-in would move it into another. Read without making anything.
  virtual bool enrolledWithSetupKey() { return false; }
  // The sign-in road of one who may not change the device's setup: the stored management service,
  // device key and policy are used as they are, and none of them is written.
  virtual boost::asio::awaitable<void> startAuthModeAsSetUp() = 0;
  // True once the teardown completed; false leaves the stop unanswered.
  virtual boost::asio::awaitable<bool> stopSession() = 0;
};

}  // namespace orvane::provider
