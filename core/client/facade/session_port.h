// The connectivity session as the core client uses it: exactly the calls of the facade, so the
// session runner (connected_session.h) and the tests' scripted session plug in alike.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "core/virarov/model/events/engine_event.h"
#include "core/virarov/model/events/error.h"
#include "core/virarov/model/platform/platform.h"
#include "core/virarov/model/platform/records.h"
#include "core/virarov/model/selection_store/selection_store.h"
#include "lib/secret/secret.h"
#include "lib/stun/address.h"

namespace orvane::facade {

using EngineError = virarov::model::error::Error;
template <typename T>
using EngineResult = tl::expected<T, EngineError>;

// The shared control handle of one session.
class SessionControl {
 public:
  virtual ~SessionControl() = default;
  // Asks a claimed run to stop; nothing when no run is claimed. Never fails.
  virtual void stop() = 0;
  virtual boost::asio::awaitable<EngineResult<void>> on_network_changed() = 0;
  // Stores the sanitised list (kept even when forwarding to the engine fails), then forwards it.
  virtual boost::asio::awaitable<EngineResult<void>> on_updated_host_dns(
      std::vector<stun::IpAddress> servers) = 0;
  virtual boost::asio::awaitable<std::vector<stun::IpAddress>> host_dns() = 0;
  virtual boost::asio::awaitable<EngineResult<virarov::model::selection_store::SelectionReceipt>>
  apply_selection(virarov::model::event::RouteSelectionOp op) = 0;
  virtual std::optional<virarov::model::platform::Diagnostics> diagnostics() = 0;
  virtual std::optional<virarov::model::platform::TenantBlockState> tenant_block() = 0;
};

// A claimed run. Releasing it, started or not, releases the claim once its work has ended.
class OwnedRun {
 public:
  virtual ~OwnedRun() = default;
  // Called at most once; ends on stop or a terminal exit.
  virtual boost::asio::awaitable<EngineResult<void>> run() = 0;
};

class Session {
 public:
  virtual ~Session() = default;
  // Fails with Lifecycle "session" / "session is already running" while a run is claimed.
  virtual EngineResult<std::unique_ptr<OwnedRun>> run_owned() = 0;
  virtual void set_local_lazy_enabled_for_next_run(bool enabled) = 0;
  // Fails with Lifecycle "session" / "exit node routing cannot be changed while the session is
  // running" while a run is claimed.
  virtual EngineResult<void> set_exit_node_routing_enabled_for_next_run(bool enabled) = 0;
  virtual std::shared_ptr<SessionControl> control() = 0;
};

// What a session is built from.
struct SessionInputs {
  std::string management_url;
  secret::Array<32> private_key;
  stun::SocketAddress udp_bind;
  std::optional<secret::Array<32>> pre_shared_key;
  std::shared_ptr<virarov::model::selection_store::SelectionStore> selection_store;
  std::shared_ptr<virarov::model::platform::Platform> platform;
  virarov::model::platform::PlatformCacheHooks hooks;
};

using SessionFactory = std::function<std::shared_ptr<Session>(SessionInputs)>;

inline constexpr std::size_t kMaxSessionHostDns = 4;
// What a session keeps of a host DNS list: in order, at most the first four distinct addresses
// that are neither unspecified nor multicast.
std::vector<stun::IpAddress> sanitize_host_dns(const std::vector<stun::IpAddress>& servers);

// Replaces the process's session builder (tests and benches install theirs).
void install_session_factory(SessionFactory factory);
// Without an installed builder, a session of the connected session runner.
std::shared_ptr<Session> make_session(SessionInputs inputs);

}  // namespace orvane::facade
