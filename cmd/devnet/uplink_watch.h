// Watches the device namespace's uplink: the running physical links with their IPv4 addresses
// and the main table's default routes. Each change after the first reading (an address moved,
// the route gone or back) is handed to the callback, so the session can start over on the new
// path; a burst of kernel events is one change.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace orvane::devnet {

class UplinkWatch {
 public:
  // `changed` runs on the watch's own thread, with a text naming the new uplink.
  explicit UplinkWatch(std::function<void(const std::string&)> changed);
  ~UplinkWatch();
  UplinkWatch(const UplinkWatch&) = delete;
  UplinkWatch& operator=(const UplinkWatch&) = delete;

  // The uplink as the watch describes it, read now (empty when nothing carries a default route).
  static std::string describe_now();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orvane::devnet
