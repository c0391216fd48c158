// The host's sign-in callbacks for tests: keeps the errors the core reports, ignores the rest.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/core_api/callback_interfaces.h"

namespace orvane::core_api {

class RecordingAuth final : public AuthCallbacks {
 public:
  void openUrl(const std::string&) override {}
  void showDeviceCode(const std::string&, const std::string&) override {}
  void onError(const OrvaneError& error) override {
    std::lock_guard guard(lock);
    errors.push_back(error);
  }
  std::mutex lock;
  std::vector<OrvaneError> errors;
};

}  // namespace orvane::core_api
