#include "platform/provider/packet_tunnel_provider.h"

#include "lib/async/on_behalf.h"
#include "lib/async/task.h"
#include "lib/log/line_limiter.h"
#include "lib/log/log.h"
#include "platform/provider/router.h"

namespace orvane::provider {

namespace asio = boost::asio;
using host::PropertyDictionary;

namespace {

// A value counts only when it is a string.
std::optional<std::string> stringOption(const PropertyDictionary& options, const char* key) {
  auto it = options.find(key);
  if (it == options.end()) return std::nullopt;
  if (const auto* text = it->second.get<std::string>()) return *text;
  return std::nullopt;
}

bool flagOption(const PropertyDictionary& options, const char* key) {
  return stringOption(options, key) == std::optional<std::string>("true");
}

// What a start with these options would change of the device's stored setup, as the refusal
// names it; none for a start of the device as it is enrolled. A key present with any value
// counts: the application sends none of them for an ordinary start.
std::optional<std::string_view> setupChange(const PropertyDictionary& options) {
  if (options.contains("resetDeviceSetup")) return "reset the device's setup";
  if (options.contains("setupKey")) return "enrol the device with a setup key";
  if (options.contains("managementUrl")) return "point the device at another management service";
  if (options.contains("deviceName")) return "rename the device";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> fenceBytes(const std::optional<PropertyDictionary>& configuration) {
  if (!configuration || configuration->empty()) return std::nullopt;
  auto it = configuration->find(std::string(contract::kFenceConfigurationKey));
  if (it == configuration->end()) return std::nullopt;
  if (const auto* data = it->second.get<host::Data>()) return data->bytes;
  return std::nullopt;
}

PacketTunnelProvider::PacketTunnelProvider(Options options)
    : options_(std::move(options)),
      claims_(std::make_shared<SignInClaims>(options_.containerDirectory, options_.containerPath)),
      log_(logging::logger("PacketTunnelProvider")) {}

bool PacketTunnelProvider::adapterAllocated() const { return adapterAllocated_.load(); }

PacketTunnelProvider::Orchestrator& PacketTunnelProvider::adapter() {
  // The host may call the callbacks from different threads; the orchestrator is built once.
  std::call_once(built_, [this] {
    adapterSlot_ = options_.makeOrchestrator();
    adapterSlot_->api->onSignInCommitted(
        [claims = claims_](const SignInCommit& commit) { claims->committed(commit); });
    adapterSlot_->api->onSignInReported(
        [claims = claims_](const SignInReport& report) { claims->reported(report); });
    adapterAllocated_ = true;
  });
  return *adapterSlot_;
}

std::optional<host::ipc::Error> PacketTunnelProvider::memberStartRefusal(
    const PropertyDictionary& options, host::tunnel_host::Caller caller) {
  // One who may not change the setup starts the device as it is: none of the setup's keys; not a
  // device never set up, which any start would begin to set up; and no sign-in that could only
  // move a device enrolled with a setup key into the account's organisation.
  const bool signIn = flagOption(options, "authMode");
  auto change = setupChange(options);
  if (!change) {
    const auto& lifecycle = adapter().lifecycle;
    if (!lifecycle->deviceSetUp()) {
      change = signIn ? "set the device up with its first sign-in" : "set the device up";
    } else if (signIn && lifecycle->enrolledWithSetupKey()) {
      change = CoreAdapterApi::kSetupKeyDeviceSignIn;
    }
  }
  if (change) {
    log_->warn(
        "refused tunnel start of uid {}: only root, the provider's user or the configurations' "
        "owner may {}",
        caller.uid, *change);
    return host::tunnel_host::setup_change_refused(caller, *change);
  }
  // What the fence refuses, refused as it would be once started; the sign-out's clean-up is
  // root's to finish.
  auto bytes =
      fenceBytes(options_.providerConfiguration ? options_.providerConfiguration() : std::nullopt);
  std::optional<std::span<const std::uint8_t>> fence;
  if (bytes) {
    fence = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes->data()),
                                          bytes->size());
  }
  const auto decision = FenceGate::decide(fence);
  if (const auto* r = std::get_if<FenceGate::Refuse>(&decision)) {
    return fenceGateError(FenceGateError{r->reason});
  }
  if (std::holds_alternative<FenceGate::ConsumeSignedOut>(decision)) {
    return fenceGateError(FenceGateError{"signed out"});
  }
  if (const auto* a = std::get_if<FenceGate::ProceedAuthOnly>(&decision)) {
    if (!signIn) return fenceGateError(FenceGateError{"reactivation pending"});
    // The sign-out's clean-up rewrites root's records: refused before anything is written.
    if (a->record.pendingBits.contains(contract::FencePendingBits::signOutCleanup())) {
      log_->warn("refused sign-in start of uid {}: a sign-out's clean-up is pending", caller.uid);
      return host::tunnel_host::setup_change_refused(
          caller, "finish the device's sign-out, whose clean-up is pending, before it is signed in "
                  "again");
    }
  }
  return std::nullopt;
}

void PacketTunnelProvider::admit(host::tunnel_host::FrameKind kind,
                                 host::tunnel_host::Caller caller,
                                 const PropertyDictionary& options, Admission answer) {
  if (caller.may_change_setup) return answer(std::nullopt);
  // Every line the judging writes is the caller's, as the start's own are.
  async::OnBehalfScope serving(caller.uid);
  switch (kind) {
    case host::tunnel_host::FrameKind::start: {
      // Another user's living sign-in is named first, whatever the start and the tunnel's state;
      // judged again in the step that takes the start.
      if (auto refusal = ProviderMessageRouter::stopRefusalNow({caller, claims_},
                                                               "starting the tunnel")) {
        log_->warn("refused tunnel start of uid {}: another user's sign-in lives", caller.uid);
        return answer(host::tunnel_host::start_refused(caller, *refusal));
      }
      return answer(memberStartRefusal(options, caller));
    }
    case host::tunnel_host::FrameKind::stop:
      return admitStop(caller, std::move(answer));
    default:
      return answer(std::nullopt);
  }
}

std::optional<host::ipc::Error> PacketTunnelProvider::take(host::tunnel_host::FrameKind kind,
                                                           host::tunnel_host::Caller caller,
                                                           const PropertyDictionary& options) {
  const ProviderMessageRouter::Access access{caller, claims_};
  switch (kind) {
    case host::tunnel_host::FrameKind::start: {
      std::optional<std::uint64_t> claimed;
      auto refusal =
          ProviderMessageRouter::startRefusalNow(access, flagOption(options, "authMode"), claimed);
      {
        std::lock_guard guard(startClaimLock_);
        startClaim_ = claimed;
      }
      if (!refusal) return std::nullopt;
      async::OnBehalfScope serving(caller.uid);
      log_->warn("refused tunnel start of uid {}: another user's sign-in lives", caller.uid);
      return host::tunnel_host::start_refused(caller, *refusal);
    }
    case host::tunnel_host::FrameKind::stop: {
      auto refusal = ProviderMessageRouter::stopRefusalNow(access);
      if (!refusal) return std::nullopt;
      async::OnBehalfScope serving(caller.uid);
      log_->warn("refused tunnel stop of uid {}: another user's sign-in lives", caller.uid);
      return host::tunnel_host::stop_refused(caller, *refusal);
    }
    default:
      return std::nullopt;
  }
}

void PacketTunnelProvider::start_tunnel(PropertyDictionary options,
                                        host::tunnel_host::Caller caller,
                                        host::tunnel_host::StartCompletion completion) {
  // Every line the start writes here is the caller's: a member's starts cannot push root's out.
  async::OnBehalfScope serving(caller.uid);
  // A start that fails ends the claim it made; one that succeeds leaves it to the sign-in.
  std::optional<std::uint64_t> claimed;
  {
    std::lock_guard guard(startClaimLock_);
    claimed = std::exchange(startClaim_, std::nullopt);
  }
  if (claimed) {
    completion = [claims = claims_, serial = *claimed,
                  completion = std::move(completion)](std::optional<host::ipc::Error> error) {
      if (error) claims->startEnded(serial);
      completion(std::move(error));
    };
  }
  // Decided before the fence is read or anything is written (no store is opened, no lock file
  // made). The host has asked `admit` before it took the start; asked again here for a host that
  // did not, and for what changed in between.
  if (!caller.may_change_setup) {
    if (auto refusal = memberStartRefusal(options, caller)) return completion(*refusal);
  }
  auto bytes = fenceBytes(options_.providerConfiguration ? options_.providerConfiguration() : std::nullopt);
  std::optional<std::span<const std::uint8_t>> fence;
  if (bytes) fence = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  auto decision = FenceGate::decide(fence);
  auto refuse = [&](const std::string& reason) { completion(fenceGateError(FenceGateError{reason})); };

  if (auto* r = std::get_if<FenceGate::Refuse>(&decision)) {
    log_->error("fence gate refused tunnel start: {}", r->reason);
    return refuse(r->reason);
  }
  if (auto* s = std::get_if<FenceGate::ConsumeSignedOut>(&decision)) {
    // The sign-out's clean-up is root's to finish: a member's start never reaches here.
    if (!caller.may_change_setup) return refuse("signed out");
    if (auto consumed = ProviderFenceConsumer::consumeSignedOutFence(s->record, options_.containerDirectory); !consumed) {
      log_->error("signOut fence consume failed: {}", describe(consumed.error()));
    } else {
      claims_->clear();  // signed out: the stored sign-in is no one's
    }
    return refuse("signed out");
  }
  if (auto* a = std::get_if<FenceGate::ProceedAuthOnly>(&decision)) {
    if (!flagOption(options, "authMode")) {
      log_->info("fence gate: reactivation pending — datapath start refused");
      return refuse("reactivation pending");
    }
    if (a->record.pendingBits.contains(contract::FencePendingBits::signOutCleanup())) {
      // Root's or the setup users' to perform: a member's start never reaches here.
      if (!caller.may_change_setup) return refuse("sign-out cleanup incomplete");
      if (auto consumed = ProviderFenceConsumer::consumeSignedOutFence(a->record, options_.containerDirectory);
          !consumed) {
        log_->error("reactivation-entry consume failed: {}", describe(consumed.error()));
        return refuse("sign-out cleanup incomplete");
      }
      claims_->clear();
    }
  }
  proceed(options, caller.may_change_setup, std::move(completion));
}

void PacketTunnelProvider::proceed(const PropertyDictionary& options, bool maySetUp,
                                   host::tunnel_host::StartCompletion completion) {
  auto gate = std::make_shared<StartCompletionGate>(std::move(completion));
  auto& orchestrator = adapter();
  orchestrator.lifecycle->beginStart(gate);

  auto lifecycle = orchestrator.lifecycle;
  HostnameSync::Sources sources{options_.computerName, options_.localizedHostName, options_.hostName,
                                [lifecycle](const std::string& name) { return lifecycle->setPersistentHostname(name); }};
  auto deviceName = HostnameSync::sync(stringOption(options, "deviceName"), sources).value_or("");

  auto managementUrl = stringOption(options, "managementUrl").value_or("");
  // A reset or a new enrolment ends whatever sign-in the device kept, and so whose it was.
  if (maySetUp && (flagOption(options, "resetDeviceSetup") ||
                   !stringOption(options, "setupKey").value_or("").empty())) {
    claims_->clear();
  }
  if (flagOption(options, "authMode") && !maySetUp) {
    async::spawn(options_.executor, lifecycle->startAuthModeAsSetUp()).detach();
    return;
  }
  if (flagOption(options, "authMode")) {
    bool reset = flagOption(options, "resetDeviceSetup");
    async::spawn(options_.executor, lifecycle->startAuthMode(managementUrl, reset, deviceName)).detach();
    return;
  }
  auto setupKey = stringOption(options, "setupKey").value_or("");
  if (!setupKey.empty()) {
    async::spawn(options_.executor, lifecycle->start(managementUrl, setupKey, deviceName)).detach();
    return;
  }
  log_->info("startTunnel: no setupKey — reconnecting enrolled device");
  async::spawn(options_.executor, lifecycle->reconnect(deviceName)).detach();
}

void PacketTunnelProvider::stop_tunnel(host::tunnel_host::StopReason reason, std::function<void()> completion) {
  log_->info("stopTunnel reason={}", host::tunnel_host::to_string(reason));
  claims_->tunnelStopped();
  auto lifecycle = adapter().lifecycle;
  auto afterStop = options_.afterStop;
  auto body = [](std::shared_ptr<ProviderLifecycle> lifecycle, std::function<void()> completion,
                 std::function<void()> afterStop) -> asio::awaitable<void> {
    auto stopping = lifecycle->stopSession();
    bool stopped = co_await std::move(stopping);
    // A teardown that failed is not answered; the orchestrator keeps it.
    if (!stopped) co_return;
    completion();
    if (afterStop) afterStop();
  };
  async::spawn(options_.executor, body(std::move(lifecycle), std::move(completion), std::move(afterStop))).detach();
}

void PacketTunnelProvider::admitStop(host::tunnel_host::Caller caller, Admission answer) {
  // No orchestrator yet: no sign-in has begun that the stop could end.
  if (!adapterAllocated()) return answer(std::nullopt);
  auto body = [](std::shared_ptr<CoreAdapterApi> api, ProviderMessageRouter::Access access,
                 Admission answer, std::shared_ptr<spdlog::logger> log) -> asio::awaitable<void> {
    auto checking = ProviderMessageRouter::stopRefusal(api, access);
    auto refusal = co_await std::move(checking);
    if (!refusal) co_return answer(std::nullopt);
    log->warn("refused tunnel stop of uid {}: another user's sign-in lives", access.caller.uid);
    answer(host::tunnel_host::stop_refused(access.caller, *refusal));
  };
  // Every line the check causes, whichever component writes it, is the caller's.
  async::spawn(async::on_behalf_executor(options_.executor, caller.uid),
               body(adapter().api, {caller, claims_}, std::move(answer), log_))
      .detach();
}

void PacketTunnelProvider::handle_app_message(std::string bytes, host::tunnel_host::Caller caller,
                                              host::tunnel_host::MessageCompletion completion) {
  auto api = adapter().api;
  auto body = [](std::string bytes, std::shared_ptr<CoreAdapterApi> api,
                 host::tunnel_host::MessageCompletion completion,
                 std::shared_ptr<spdlog::logger> log,
                 ProviderMessageRouter::Access access) -> asio::awaitable<void> {
    auto handling = ProviderMessageRouter::handle(std::move(bytes), api, log, std::move(access));
    auto reply = co_await std::move(handling);
    if (!completion) co_return;
    auto encoded = reply.encode();
    if (!encoded) {
      log->critical("failed to encode provider reply: {}", encoded.error());
      completion(std::nullopt);
      co_return;
    }
    completion(std::move(*encoded));
  };
  // Every line the request causes, whichever component writes it, is the caller's: a member
  // cannot push root's lines out.
  async::spawn(async::on_behalf_executor(options_.executor, caller.uid),
               body(std::move(bytes), std::move(api), std::move(completion), log_,
                    {caller, claims_}))
      .detach();
}

}  // namespace orvane::provider
