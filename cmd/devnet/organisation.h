// The organisation the kit's management service serves: which devices enrolled with which setup
// key, who is online, and the network map each device receives (its peers by policy, routes,
// the DNS zone, and the service endpoints). Any thread may call it.
//
// Presence is a last-seen window, as a real management service keeps it: a device whose map
// stream ends stays online for a grace window, so a stream that breaks and comes back (the
// device's, or the management service's own restart) does not tell its peers it left and make
// them drop a working tunnel. Only once the window runs out with no stream back does it turn
// offline, and the devices still subscribed are sent that.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cmd/devnet/config.h"
#include "lib/async/clock.h"
#include "proto/control/control.pb.h"

namespace orvane::devnet {

namespace pb = orvane::control::v1;

// Where the kit's services listen, as the devices reach them.
struct ServiceAddresses {
  std::string host;  // the services' IPv4 address
  int rendezvous_port = 0;
  int turn_port = 0;   // coturn UDP and TCP; 0 when coturn is not running
  int relay_port = 0;  // 0 when the relay is not running
  // The relay token the devices present, issued with the configured relay secret.
  std::string relay_auth_payload;
  std::string relay_auth_signature;  // base64 of the HMAC
  secret::String rendezvous_token;
};

// Why a login was refused; the management service answers PermissionDenied with these.
struct Refusal {
  std::string message;
  std::string reason;
};

// How long a device stays online after its last map stream ended.
inline constexpr std::chrono::seconds kPresenceGrace{30};

class Organisation {
 public:
  // `clock` times the presence window.
  Organisation(const Config& config, ServiceAddresses services,
               std::shared_ptr<const async::Clock> clock = async::SystemClock::shared(),
               async::Duration presence_grace = kPresenceGrace);

  // Takes a changed configuration (a reload): every device's map follows it. Registrations of
  // devices that are gone from it are dropped.
  void replace_config(Config config);
  // The configuration in force.
  std::shared_ptr<const Config> config() const;
  // Adds `count` peers that exist only in the maps (offline, keys nobody holds) to every
  // device's map: an organisation of that size without the devices.
  void set_map_only_peers(std::size_t count);
  // Where the services are now (a service restarted elsewhere, or stopped: port 0).
  void set_services(ServiceAddresses services);

  // A login: a known device key logs in; an unknown one registers with a setup key.
  std::optional<Refusal> authenticate(const pb::AuthenticateRequest& request,
                                      const std::string& device_key,
                                      pb::AuthenticateResponse& reply);
  // The device name behind a registered key.
  std::optional<std::string> device_of(const std::string& device_key) const;
  // The map `device_name` receives now.
  pb::DeviceStateUpdate map_for(const std::string& device_name) const;

  // Presence: a device is online while it holds a Subscribe stream, and for the grace window
  // after its last one ended.
  void set_online(const std::string& device_key, bool online);
  // Turns offline the devices whose window has run out (bumping the revision, so the devices
  // still subscribed are sent it); their names. The management's timer calls it.
  std::vector<std::string> expire_presence();
  // The management service stopped (false) or is serving again (true). While it is down no
  // device can subscribe, so no window runs out; when it is back, every device seen before it
  // went down is seen as of now and has the whole window to subscribe again.
  void set_serving(bool serving);
  // Bumped on every change other devices must hear about.
  std::uint64_t revision() const;
  // Waits until the revision passes `seen` or `limit` passes; returns the revision.
  std::uint64_t wait_change(std::uint64_t seen, std::chrono::milliseconds limit) const;

  // Registered device names with their keys, for the status file.
  std::map<std::string, std::string> registered() const;

 private:
  void bump();                                                                 // with lock_ held
  bool online_locked(const std::string& device_key) const;                     // with lock_ held
  void forget_presence_locked(const std::string& device_key);                  // with lock_ held
  void fill_endpoints(const Config& config, pb::ServiceEndpoints& out) const;  // with lock_ held

  std::shared_ptr<const Config> config_;
  ServiceAddresses services_;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::string> key_by_device_;  // device name -> key
  std::shared_ptr<const async::Clock> clock_;
  const async::Duration presence_grace_;
  std::map<std::string, int> streams_;  // device key -> open streams
  // Device key -> when it turns offline: devices whose streams all ended, within their window.
  std::map<std::string, async::SteadyTime> leaving_;
  bool serving_ = true;
  std::uint64_t revision_ = 1;
  std::vector<std::string> map_only_keys_;
};

}  // namespace orvane::devnet
