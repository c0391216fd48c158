// The long-lived core client of one device profile: it owns one reusable connectivity session,
// admits and runs it for the host, steers its route selection, and mirrors its status.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "core/base/api_types.h"
#include "core/base/host_callbacks.h"
#include "core/base/orvane_error.h"
#include "core/client/facade/platform_adapter.h"
#include "core/client/facade/session_port.h"
#include "core/profile/orvane_profile.h"
#include "lib/async/named_mutex.h"

namespace orvane::facade {

// The profile's error as the core API's.
OrvaneError from_profile_error(const profile::OrvaneError& error);

// Removes files at the namespace base, or at its endpoint-scoped form for `authority`, that
// hold nothing but a public key (at most 128 bytes): obsolete management pins. Never fails.
void retire_obsolete_pins(const std::filesystem::path& namespace_base, std::string_view authority);

class OrvaneClient final : public profile::ConnectionInputsObserver,
                           public std::enable_shared_from_this<OrvaneClient> {
 public:
  struct ProfileBinding {
    std::string account_id;
    std::shared_ptr<profile::OrvaneProfile> profile;
    profile::ConnectionDigest fingerprint{};
  };

  // Blocks the calling host thread on the core runtime; never call it from a runtime thread.
  static tl::expected<std::shared_ptr<OrvaneClient>, OrvaneError> from_profile(
      std::shared_ptr<profile::OrvaneProfile> profile, std::string_view udp_bind,
      std::string_view state_base_path, const std::vector<std::string>& dns_servers,
      std::shared_ptr<orvane::Platform> platform);

  OrvaneClient(ProfileBinding binding, std::shared_ptr<Session> session,
               std::shared_ptr<SessionControl> control, std::shared_ptr<PlatformAdapter> adapter);

  // One run of the session, from its admission to the session's end. With `auth`, a failure is
  // first reported to its on_error.
  boost::asio::awaitable<tl::expected<void, OrvaneError>> run(std::shared_ptr<AuthCallbacks> auth);
  void stop();
  void retire();
  tl::expected<void, OrvaneError> set_exit_node_routing_enabled_for_next_run(bool enabled);

  tl::expected<types::SelectionReceipt, OrvaneError> select_networks(std::vector<std::string> ids,
                                                                     bool append);
  tl::expected<types::SelectionReceipt, OrvaneError> deselect_networks(
      std::vector<std::string> ids);
  tl::expected<types::SelectionReceipt, OrvaneError> select_all_networks();
  tl::expected<types::SelectionReceipt, OrvaneError> deselect_all_networks();

  tl::expected<void, OrvaneError> on_network_changed();
  tl::expected<void, OrvaneError> on_updated_host_dns(const std::vector<std::string>& dns);
  PeerSnapshot peers() { return adapter_->peers(); }
  NetworkSnapshot networks() { return adapter_->networks(); }
  types::Diagnostics get_diagnostics();

  void set_connection_listener(std::shared_ptr<ConnectionListener> listener) {
    adapter_->set_connection_listener(std::move(listener));
  }
  void remove_connection_listener() { adapter_->remove_connection_listener(); }

  void on_connection_inputs_changed() override;

  tl::expected<void, OrvaneError> ensure_profile_is_current() const;
  tl::expected<bool, OrvaneError> refresh_local_lazy_for_next_run();

  const ProfileBinding& binding() const { return binding_; }
  const std::shared_ptr<PlatformAdapter>& adapter() const { return adapter_; }

 private:
  boost::asio::awaitable<tl::expected<void, OrvaneError>> run_session();
  tl::expected<std::unique_ptr<OwnedRun>, OrvaneError> claim_run();
  // The stale-profile check and the lazy refresh of a run's first poll.
  tl::expected<void, OrvaneError> check_profile_for_run();
  tl::expected<types::SelectionReceipt, OrvaneError> apply_selection(
      virarov::model::event::RouteSelectionOp op);

  ProfileBinding binding_;
  std::shared_ptr<Session> session_;
  std::shared_ptr<SessionControl> control_;
  std::shared_ptr<PlatformAdapter> adapter_;
  async::NamedMutex admission_{"client run admission"};
  bool retired_ = false;
};

// The id-list bounds of the two selection operations.
tl::expected<void, OrvaneError> validate_selection_ids(const std::vector<std::string>& ids);

}  // namespace orvane::facade
