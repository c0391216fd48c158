// What outlives single commands within one generation: the adopted virtual-interface device, the
// shared UDP socket, the last applied tunnel configuration and its generation, behind "handles".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/virarov/dataplane/tun/tun_device.h"
#include "core/virarov/engine/lifecycle/stages.h"
#include "core/virarov/model/platform/records.h"
#include "core/virarov/peer/socket/shared_udp_socket.h"
#include "lib/async/named_mutex.h"
#include "lib/net/address.h"

namespace orvane::virarov::dataplane::runtime {

using ProtectHook = peer::socket::ProtectHook;

struct DataPlaneHandles {
  std::vector<engine::lifecycle::StartStage> start_log;
  std::vector<engine::lifecycle::StopStage> stop_log;
  std::optional<model::platform::TunnelConfig> config;
  // The configuration's address part, parsed once when it is applied; the delivery path compares
  // every inbound packet's destination with it.
  std::optional<net::IpAddress> local_address;
  std::uint64_t generation = 0;
  std::optional<tun::unix::TunDevice> tun;
  std::shared_ptr<peer::socket::SharedUdpSocket> udp;
  bool invalidated = false;

  // Stores the configuration and its parsed local address together.
  void set_config(model::platform::TunnelConfig applied);
};

using HandlesLock = async::Mutex<DataPlaneHandles>;
inline constexpr const char* kHandlesLock = "handles";

// A fresh "handles" record.
std::shared_ptr<HandlesLock> make_handles();

// Takes a named lock; a poisoned one stops the process with the lock's name.
template <typename T>
typename async::Mutex<T>::Guard lock_or_die(async::Mutex<T>& mutex);

// The address part of a tunnel address text ("100.64.0.1/16" or a bare address).
std::optional<net::IpAddress> tunnel_local_address(std::string_view address);

}  // namespace orvane::virarov::dataplane::runtime

#include "core/virarov/engine/scheduler/fatal.h"

namespace orvane::virarov::dataplane::runtime {
template <typename T>
typename async::Mutex<T>::Guard lock_or_die(async::Mutex<T>& mutex) {
  try {
    return mutex.lock();
  } catch (const async::PoisonedLock&) {
    engine::fatal(mutex.name());
  }
}
}  // namespace orvane::virarov::dataplane::runtime
