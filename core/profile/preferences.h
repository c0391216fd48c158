// The preferences over one configuration file: setters stage values in the object, getters return
// a staged value over the committed one, and a commit merges the staged values into the newest
// file and stops the sessions whose connection inputs it changed.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/mgmt_client/config/exact_file.h"
#include "core/profile/config_schema.h"
#include "core/profile/orvane_error.h"
#include "core/profile/panic_guard.h"
#include "lib/async/named_mutex.h"
#include "lib/secret/secret.h"

namespace orvane::profile {

using mgmt_client::config::ExactFile;

// Told when a commit changed the management endpoint, the pre-shared key or the private key.
class ConnectionInputsObserver {
 public:
  virtual ~ConnectionInputsObserver() = default;
  virtual void on_connection_inputs_changed() = 0;
};

using ConnectionDigest = std::array<std::uint8_t, 32>;

// SHA-256 over the three texts, each preceded by its byte length (64-bit little-endian).
ConnectionDigest connection_digest(std::string_view management_endpoint,
                                   std::string_view pre_shared_key, std::string_view private_key);
tl::expected<ConnectionDigest, OrvaneError> config_connection_digest(const OpaqueConfig& config);

// What a new session reads from the committed file.
struct ClientConnectionInputs {
  std::string management_url;
  secret::Array<32> private_key;
  std::optional<secret::Array<32>> pre_shared_key;
  bool local_lazy_connection_enabled = false;
  ConnectionDigest fingerprint{};
};

// The text that leaves the committed pre-shared key as it is.
inline constexpr std::string_view kPreSharedKeyPlaceholder = "**********";

class OrvanePreferences {
 public:
  static tl::expected<std::shared_ptr<OrvanePreferences>, OrvaneError> create(
      const std::filesystem::path& path);

  OrvanePreferences(const OrvanePreferences&) = delete;
  OrvanePreferences& operator=(const OrvanePreferences&) = delete;
  ~OrvanePreferences();

  tl::expected<std::string, OrvaneError> get_management_url();
  tl::expected<void, OrvaneError> set_management_url(std::string_view url);
  tl::expected<std::string, OrvaneError> get_admin_url();
  tl::expected<void, OrvaneError> set_admin_url(std::string_view url);
  tl::expected<secret::String, OrvaneError> get_pre_shared_key();
  tl::expected<bool, OrvaneError> has_pre_shared_key();
  tl::expected<void, OrvaneError> set_pre_shared_key(std::string_view key);

  tl::expected<bool, OrvaneError> get_lazy_connection_enabled();
  tl::expected<void, OrvaneError> set_lazy_connection_enabled(bool value);
  tl::expected<bool, OrvaneError> get_disable_dns();
  tl::expected<void, OrvaneError> set_disable_dns(bool value);
  tl::expected<bool, OrvaneError> get_disable_firewall();
  tl::expected<void, OrvaneError> set_disable_firewall(bool value);
  tl::expected<bool, OrvaneError> get_disable_client_routes();
  tl::expected<void, OrvaneError> set_disable_client_routes(bool value);
  tl::expected<bool, OrvaneError> get_disable_server_routes();
  tl::expected<void, OrvaneError> set_disable_server_routes(bool value);
  tl::expected<bool, OrvaneError> get_block_inbound();
  tl::expected<void, OrvaneError> set_block_inbound(bool value);
  tl::expected<bool, OrvaneError> get_rosenpass_enabled();
  tl::expected<void, OrvaneError> set_rosenpass_enabled(bool value);
  tl::expected<bool, OrvaneError> get_rosenpass_permissive();
  tl::expected<void, OrvaneError> set_rosenpass_permissive(bool value);
  tl::expected<bool, OrvaneError> get_server_ssh_allowed();
  tl::expected<void, OrvaneError> set_server_ssh_allowed(bool value);

  tl::expected<void, OrvaneError> commit();

  tl::expected<ConnectionDigest, OrvaneError> connection_fingerprint() const;
  void stop_sessions_for_changed_inputs(const ConnectionDigest& before,
                                        const ConnectionDigest& after) const;
  void stop_sessions_if_failed_commit_became_visible(
      const std::optional<ConnectionDigest>& prior) const;
  tl::expected<ClientConnectionInputs, OrvaneError> client_config_with_fingerprint() const;
  void register_connection_observer(std::weak_ptr<ConnectionInputsObserver> observer) const;

  const ExactFile& exact_file() const { return exact_file_; }

  // The observer list of one file, shared by its preferences objects.
  struct ObserverList;

 private:
  OrvanePreferences(ExactFile file, std::shared_ptr<ObserverList> observers);

  tl::expected<std::optional<Json>, OrvaneError> pending_value(std::string_view key);
  tl::expected<LoadedConfig, OrvaneError> load_committed() const;
  tl::expected<std::string, OrvaneError> get_url(std::string_view key);
  tl::expected<void, OrvaneError> set_url(std::string_view key, std::string_view url);
  tl::expected<bool, OrvaneError> get_bool(std::string_view key);
  tl::expected<void, OrvaneError> set_bool(std::string_view key, bool value);
  tl::expected<void, OrvaneError> commit_locked();
  void notify_observers() const;

  ExactFile exact_file_;
  std::shared_ptr<ObserverList> observers_;
  // A holder that unwound leaves the staged values unusable for the life of the object.
  async::NamedMutex state_mutex_{"preference state"};
  // Staged values in staging order (a JSON object).
  std::unique_ptr<Json> pending_;
};

}  // namespace orvane::profile
