// The host of the packet-tunnel provider: takes start (options), stop (a named reason) and
// application messages as frames of the provider channel, hands them to the provider, and
// answers each with the provider's completion or reply exactly once. It keeps the session
// status, reads the provider configuration afresh on every request, applies tunnel network
// settings through an applier, and tells every connected application when the provider cancels.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <tl/expected.hpp>

#include "host/ipc/server.h"
#include "host/storage/property_value.h"
#include "host/tunnel/tunnel_settings.h"
#include "host/tunnel_host/frame_rights.h"
#include "host/tunnel_host/turns.h"

namespace orvane::host::tunnel_host {

enum class SessionStatus { invalid, disconnected, connecting, connected, reasserting, disconnecting };
std::string_view to_string(SessionStatus status);

enum class StopReason {
  none, userInitiated, providerFailed, noNetworkAvailable, unrecoverableNetworkChange,
  providerDisabled, authenticationCanceled, configurationFailed, idleTimeout,
  configurationDisabled, configurationRemoved, superceded, userLogout, userSwitch,
  connectionFailed, sleep, appUpdate,
};
std::string_view to_string(StopReason reason);
std::optional<StopReason> parse_stop_reason(std::string_view name);

using StartCompletion = std::function<void(std::optional<ipc::Error>)>;
using MessageCompletion = std::function<void(std::optional<std::string>)>;

// Who sent a request, as the channel's peer credentials say. Every member of the channel's group
// may drive the tunnel as it is set up; what changes or wipes the device's stored setup is taken
// only from the users the host names for it (root, the provider's own user, the owner of its
// configurations), and `may_change_setup` says whether this caller is one of them.
struct Caller {
  uid_t uid = 0;
  bool may_change_setup = true;
};

// What the provider implements.
class TunnelProvider {
 public:
  virtual ~TunnelProvider() = default;
  virtual void start_tunnel(PropertyDictionary options, Caller caller,
                            StartCompletion completion) = 0;
  virtual void stop_tunnel(StopReason reason, std::function<void()> completion) = 0;
  // Whether a start (with its `options`) or a stop (none) from `caller`, who may not change the
  // setup, may go on now. Asked before the host moves anything of the tunnel's state, so a
  // refusal changes no status and sends no event; it must itself write nothing. `answer` runs
  // once, with none or with the refusal the caller gets.
  using Admission = std::function<void(std::optional<ipc::Error>)>;
  virtual void admit(FrameKind kind, Caller caller, const PropertyDictionary& options,
                     Admission answer) {
    (void)kind;
    (void)caller;
    (void)options;
    answer(std::nullopt);
  }
  // Asked for every start and stop of any caller, root's too, in one step with the host's own
  // taking of it: a start is asked once the tunnel is found disconnected, a stop once a tunnel is
  // found running, and what is answered holds for that very change of the tunnel's state (a
  // refusal changes nothing; a start taken makes whatever claim it brings). Judged again here, so
  // nothing admitted earlier runs past what changed since. Runs under the host's lock: quick,
  // writes nothing to disk and calls nothing of the host.
  virtual std::optional<ipc::Error> take(FrameKind kind, Caller caller,
                                         const PropertyDictionary& options) {
    (void)kind;
    (void)caller;
    (void)options;
    return std::nullopt;
  }
  // `completion` runs once the message is handled, whether or not the application wants a reply
  // (what it carries is dropped when it does not): until then the message counts against the
  // connection that sent it.
  virtual void handle_app_message(std::string bytes, Caller caller,
                                  MessageCompletion completion) = 0;
};

// Provider configurations by bundle identifier.
class ConfigurationStore {
 public:
  virtual ~ConfigurationStore() = default;
  virtual std::optional<PropertyDictionary> load(std::string_view bundle_id) = 0;
  virtual bool save(std::string_view bundle_id, const PropertyDictionary& configuration) = 0;
};

// One 0600 file per bundle identifier in a 0700 folder.
class FileConfigurationStore final : public ConfigurationStore {
 public:
  explicit FileConfigurationStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::optional<PropertyDictionary> load(std::string_view bundle_id) override;
  bool save(std::string_view bundle_id, const PropertyDictionary& configuration) override;

 private:
  std::filesystem::path dir_;
};

struct ProtocolConfiguration {
  std::optional<PropertyDictionary> provider_configuration;
};

class PacketTunnelHost {
 public:
  // `events` sends an event frame to every connected application (the server's broadcast).
  using Events = std::function<void(FrameKind, std::string_view)>;
  PacketTunnelHost(std::string bundle_id, ConfigurationStore& store,
                   host::TunnelSettingsApplier& applier, Events events);
  ~PacketTunnelHost();

  void set_provider(TunnelProvider* provider);
  // The users whose requests may change or wipe the device's stored setup; root and this
  // process's user until set.
  void set_setup_users(std::vector<uid_t> users);
  Caller caller_of(const ipc::Request& request) const;
  // Messages reach the provider through `post` (its runtime), in turn per user and connection,
  // with at most `width` of them handed to it and not yet taken up; without this they reach it on
  // the channel's thread. Before the channel serves.
  void set_message_runtime(Turns::Post post, std::size_t width);
  // The channel's request handler.
  void handle(ipc::Request request, ipc::Reply reply);

  // Provider-facing operations.
  std::optional<ProtocolConfiguration> protocol_configuration();
  void cancel_tunnel_with_error(std::optional<ipc::Error> error);
  void set_tunnel_network_settings(std::optional<NetworkSettings> settings,
                                   StartCompletion done);

  SessionStatus status() const;
  // As a stop frame with `reason`, answered nowhere (SIGTERM, process shutdown). False when no
  // tunnel runs, so no provider stop will follow (and nothing will end the process by it).
  bool stop(StopReason reason);

 private:
  // Runs `go` once the request may go on: at once for a setup user, else once the provider has
  // admitted it (on the admissions' worker, in turn per user and connection); a refusal is the
  // request's answer.
  void admitted(FrameKind kind, const ipc::Request& request, Caller caller,
                PropertyDictionary options, ipc::Reply reply, std::function<void()> go);
  void start(PropertyDictionary options, Caller caller, ipc::Reply reply);
  bool stop_with(StopReason reason, Caller caller, std::optional<ipc::Reply> reply);
  void message(ipc::Request request, ipc::Reply reply);
  void set_status_locked(SessionStatus status, std::vector<std::function<void()>>& after);

  const std::string bundle_id_;
  ConfigurationStore& store_;
  host::TunnelSettingsApplier& applier_;
  Events events_;
  mutable std::mutex mutex_;
  TunnelProvider* provider_ = nullptr;
  SessionStatus status_ = SessionStatus::disconnected;
  std::uint64_t session_ = 0;  // raised per accepted start, so late completions are recognised
  std::optional<ipc::Reply> pending_start_;
  std::vector<ipc::Reply> pending_stops_;
  std::vector<uid_t> setup_users_;
  Turns messages_{{}, 1};
  // Saves reach the disk on a thread of their own, in turn per user and connection: a slow disk
  // holds neither the channel nor other users' saves.
  Worker saver_{"orvane-saves"};
  Turns saves_{[this](Turns::Job job) { saver_.post(std::move(job)); }, 1};
  // A member's starts and stops are judged by the provider on a thread of their own (a start's
  // judgement reads the device's records), in turn per user and connection: one member's many
  // requests wait behind each other, never in front of root's.
  Worker judge_{"orvane-admit"};
  Turns admissions_{[this](Turns::Job job) { judge_.post(std::move(job)); }, 1};
  // Starts and stops reach the provider on a thread of their own, in the order taken: its start
  // reads and writes its records on disk, and the channel must not wait for that.
  Worker control_{"orvane-control"};
};

// A termination signal (SIGTERM, SIGINT, SIGHUP) stops the host's tunnel (reason "none") from a
// thread of its own; the previous dispositions return on destruction. With no tunnel running
// there is no stop to end the process, so `idle` runs instead (the process's own clean exit).
class SigtermStop {
 public:
  explicit SigtermStop(PacketTunnelHost& host, std::function<void()> idle = {});
  ~SigtermStop();
  SigtermStop(const SigtermStop&) = delete;
  SigtermStop& operator=(const SigtermStop&) = delete;

 private:
  static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
  int pipe_[2] = {-1, -1};
  struct sigaction previous_[3]{};
  std::thread thread_;
};

ipc::Error host_error(std::int64_t code, std::string description);

// A member's request to change the device's stored setup, refused before anything is written:
// the description names who may (`what`: the change asked, as a verb phrase) and the user-info
// "uid" the caller.
constexpr std::int64_t kSetupChangeRefused = 10;
ipc::Error setup_change_refused(const Caller& caller, std::string_view what);

// A member's stop refused while it would end another user's sign-in: the description says whose
// (`why`), the user-info "uid" the caller.
constexpr std::int64_t kStopRefused = 11;
ipc::Error stop_refused(const Caller& caller, std::string why);

// A start refused while it would end another user's sign-in: the description says whose (`why`),
// the user-info "uid" the caller.
constexpr std::int64_t kStartRefused = 12;
ipc::Error start_refused(const Caller& caller, std::string why);

}  // namespace orvane::host::tunnel_host
