// The application's side of the system VPN service: its saved tunnel configurations (load all,
// save, reload one), and per configuration a connection with a status, start, stop, provider
// messages and the last disconnect error. The status-change notification is process-wide and
// carries no content. On-Demand rules are stored and read back; nothing evaluates them here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "host/ipc/frame.h"
#include "host/notify/notifier.h"
#include "host/storage/property_value.h"

namespace orvane::host::vpn {

using Error = ipc::Error;

// The platform's configuration error domain and its codes.
inline constexpr std::string_view kErrorDomain = "NEVPNErrorDomain";
enum class ErrorCode : std::int64_t {
  configurationInvalid = 1,
  configurationDisabled = 2,
  connectionFailed = 3,
  configurationStale = 4,
  configurationReadWriteFailed = 5,
  configurationUnknown = 6,
};
Error vpn_error(ErrorCode code);

// The notification posted whenever a connection's status changes.
inline constexpr std::string_view kStatusChangedName = "orvane.vpn.statusChanged";

enum class Status : std::int64_t {
  invalid = 0,
  disconnected = 1,
  connecting = 2,
  connected = 3,
  reasserting = 4,
  disconnecting = 5,
};

struct TunnelProviderProtocol {
  std::optional<std::string> providerBundleIdentifier;
  std::optional<std::string> serverAddress;
  std::optional<PropertyDictionary> providerConfiguration;
  friend bool operator==(const TunnelProviderProtocol&, const TunnelProviderProtocol&) = default;
};
// Any other kind of protocol a configuration may carry (an IKEv2 one, say); kept as its type.
struct OtherProtocol {
  std::string type;
  friend bool operator==(const OtherProtocol&, const OtherProtocol&) = default;
};

struct Configuration {
  // Assigned by the service at the first save; empty for a configuration never saved.
  std::string identifier;
  // Raised by every save; a save or start of an older copy is refused as stale.
  std::uint64_t revision = 0;
  std::optional<std::variant<TunnelProviderProtocol, OtherProtocol>> protocol;
  std::optional<std::string> localizedDescription;
  bool isEnabled = false;
  bool isOnDemandEnabled = false;
  // Rules as the caller gave them; absent and empty are different.
  std::optional<PropertyArray> onDemandRules;

  const TunnelProviderProtocol* providerProtocol() const {
    return protocol ? std::get_if<TunnelProviderProtocol>(&*protocol) : nullptr;
  }
  TunnelProviderProtocol* providerProtocol() {
    return protocol ? std::get_if<TunnelProviderProtocol>(&*protocol) : nullptr;
  }
  friend bool operator==(const Configuration&, const Configuration&) = default;
};

// A configuration's stored form (a property dictionary) and back; the reader refuses anything
// that is not this shape.
PropertyDictionary to_dictionary(const Configuration& configuration);
std::optional<Configuration> from_dictionary(const PropertyDictionary& dictionary);

template <typename T>
using Done = std::function<void(T)>;

class VpnService {
 public:
  virtual ~VpnService() = default;

  // Completions may run on any thread.
  virtual void load_all(Done<tl::expected<std::vector<Configuration>, Error>> done) = 0;
  // Saves and answers the saved copy (its identifier and new revision).
  virtual void save(Configuration configuration, Done<tl::expected<Configuration, Error>> done) = 0;
  // The saved copy of `configuration`, read again.
  virtual void reload(const Configuration& configuration,
                      Done<tl::expected<Configuration, Error>> done) = 0;

  // The connection of a saved configuration. Whether it is a tunnel-provider session.
  virtual bool has_provider_session(const Configuration& configuration) = 0;
  virtual Status status(const Configuration& configuration) = 0;
  // Seconds since 1970 of the last connect, while connected.
  virtual std::optional<double> connected_date(const Configuration& configuration) = 0;
  // A synchronous refusal is the error; otherwise the start has been accepted.
  virtual std::optional<Error> start(const Configuration& configuration,
                                     std::optional<PropertyDictionary> options) = 0;
  // `refused`, when given, runs once: with the provider's refusal of the stop (the error its
  // caller is shown), or with none once the stop was taken or could not be sent.
  virtual void stop(const Configuration& configuration,
                    Done<std::optional<Error>> refused = {}) = 0;
  // A synchronous refusal is the error; otherwise `reply` runs once with the reply bytes, or
  // with nothing when the provider sent none (or went away).
  virtual std::optional<Error> send_provider_message(const Configuration& configuration,
                                                     std::string bytes,
                                                     Done<std::optional<std::string>> reply) = 0;
  virtual void fetch_last_disconnect_error(const Configuration& configuration,
                                           Done<std::optional<Error>> done) = 0;

  // Status changes of any configuration; the callback runs on a thread of the service.
  virtual std::unique_ptr<notify::Observation> observe_status(std::function<void()> changed) = 0;
};

}  // namespace orvane::host::vpn
