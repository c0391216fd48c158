/*
 * Turns a configuration from the core into applied tunnel settings and a descriptor for the core.
 * The configure method takes a ledger ticket while the session owns the tunnel, applies the
 * settings through the ledger, and checks ownership again, since the session can change during the
 * waits. It then duplicates the provider's TUN descriptor and, as its last step before returning,
 * completes a start gate that is still pending.
 */
#include "platform/orchestrator/network/tunnel_configuration.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/log/log.h"
#include "platform/orchestrator/network/tunnel_network_settings.h"

namespace orvane::provider {
namespace {

CoreError configuration(std::string message) { return {"Configuration", std::move(message)}; }

constexpr const char* kNotSettled = "tunnel settings effect did not settle";
constexpr const char* kStoppedSession = "discarded completed tunnel settings from a stopped DNS session";

}  // namespace

CoreError authSessionCannotConfigure() { return configuration("auth session cannot configure datapath"); }

void ApplierTunnelTarget::setTunnelNetworkSettings(std::optional<host::NetworkSettings> settings,
                                                   std::function<void(std::optional<std::string>)> done) {
  applier_.apply(std::move(settings), [done = std::move(done)](std::optional<host::TunnelError> error) {
    if (error) {
      done(error->message());
    } else {
      done(std::nullopt);
    }
  });
}

std::optional<int> ApplierTunnelTarget::tunnelFileDescriptor() { return orvane::provider::tunnelFileDescriptor(); }

std::optional<int> tunnelFileDescriptor(const std::function<bool(int fd, std::string& ifname)>& answers) {
  static const auto log = logging::logger("Datapath");
  // Closed numbers and descriptors of other kinds fail the query and are passed over; the lowest
  // match wins.
  for (int fd = 0; fd <= 1024; ++fd) {
    std::string name;
    bool found;
    if (answers) {
      found = answers(fd, name);
    } else {
      ifreq request{};
      found = ::ioctl(fd, TUNGETIFF, &request) == 0;
      // The name may fill its array without a terminating zero, so its length is bounded by
      // IFNAMSIZ.
      if (found) name.assign(request.ifr_name, strnlen(request.ifr_name, IFNAMSIZ));
    }
    if (found) {
      log->info("found utun fd={} ifname={}", fd, name);
      return fd;
    }
  }
  return std::nullopt;
}

TunnelConfigurator::TunnelConfigurator(Options options) : options_(std::move(options)) {
  // Close-on-exec keeps the duplicate out of programs the process starts.
  if (!options_.dup) options_.dup = [](int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); };
}

tl::expected<std::int32_t, CoreError> TunnelConfigurator::configure(TunnelOwnership& owner,
                                                                    const api::TunnelConfig& config,
                                                                    const std::string& session) {
  static const auto log = logging::logger("Datapath");
  // Held through both waits, so a second call does not start until this one has returned.
  std::lock_guard configurationLock(sessionConfigurationLock_);
  auto& ledger = *options_.ledger;

  NetworkSettingsEffectLedger::AdmissionTicket ticket;
  // Read inside the ownership section, so the ticket belongs to this session's period; a
  // retirement afterwards makes it stale and admission refuses it.
  if (!owner.whileOwner(session, [&] { ticket = ledger.ticket(); }))
    return tl::unexpected(configuration("discarded settings from an unowned session"));

  auto call = owner.beginConfigureCall();
  if (!call.provider) return tl::unexpected(configuration("tunnel provider is gone"));
  log->info("configureTunnel #{} mtu={} routes={} dns={}", call.number, config.mtu, config.routes.size(),
            config.dns.size());

  // Built before admission, so a configuration that fails here does not occupy the ledger.
  auto settings = networkSettings(config, options_.qualification.qualified());
  if (!settings) return tl::unexpected(settings.error());

  auto effect = ledger.admitBlocking(ticket, false, options_.admissionTimeout);
  if (!effect) return tl::unexpected(configuration(kNotSettled));
  auto provider = call.provider;
  auto [generation, outcome] = ledger.runBlocking(effect, options_.effectTimeout, [&](auto completion) {
    provider->setTunnelNetworkSettings(*settings, std::move(completion));
  });
  (void)generation;
  if (outcome != NetworkSettingsEffectLedger::Outcome::applied) return tl::unexpected(configuration(kNotSettled));

  if (!owner.whileOwner(session, [] {})) return tl::unexpected(configuration(kStoppedSession));
  owner.recordAppliedTunnelDNS(config.dns, session);

  std::optional<CoreError> failure;
  int duplicate = -1;
  bool takeStart = false;
  // Lookup, duplication and the address share one section, so the session cannot be replaced
  // between them. Errors leave through failure because the callback returns nothing.
  bool owned = owner.whileOwner(session, [&] {
    auto fd = provider->tunnelFileDescriptor();
    if (!fd) {
      failure = configuration("utun file descriptor not found");
      return;
    }
    duplicate = options_.dup(*fd);
    if (duplicate < 0) {
      failure = configuration("dup(utun) failed errno=" + std::to_string(errno));
      return;
    }
    if (auto split = splitAddress(config.address)) owner.storeDeviceAddressLocked(split->first);
    // Decided here but completed after the section, so the gate's completion does not run under
    // the ownership lock.
    takeStart = call.startGate && !call.startGate->completed();
  });
  // The section did not run, so there is no duplicate to close.
  if (!owned) return tl::unexpected(configuration(kStoppedSession));
  if (failure) return tl::unexpected(*failure);
  log->info("configureTunnel #{} returning fd={}", call.number, duplicate);
  if (takeStart) call.startGate->complete(std::nullopt);
  return duplicate;
}

}  // namespace orvane::provider
