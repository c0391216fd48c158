#include "cmd/orvane/fence_writer.h"

#include <openssl/rand.h>

#include <cstdlib>

#include "app/runtime/completion.h"

namespace orvane::cmd {

namespace {

host::vpn::TunnelProviderProtocol* protocolOf(std::optional<host::vpn::Configuration>& c) {
  if (!c || !c->protocol) return nullptr;
  return std::get_if<host::vpn::TunnelProviderProtocol>(&*c->protocol);
}

const std::string& fenceKey() {
  static const std::string key(contract::kFenceConfigurationKey);
  return key;
}

// Saves the configuration as it now stands and installs the saved copy.
std::optional<std::string> save(CommandSession& s, host::vpn::Configuration configuration,
                                const std::string& what) {
  auto& service = s.service();
  auto saved = s.run(app::awaitCallback<tl::expected<host::vpn::Configuration, host::vpn::Error>>(
      [&service, configuration = std::move(configuration)](auto done) mutable {
        service.save(std::move(configuration), std::move(done));
      }));
  if (!saved)
    return what + " could not be recorded for the tunnel: " + clean(saved.error().description, 400);
  auto reloaded = s.run(s.manager().loadExistingTunnelPreference());
  if (!reloaded) return explain(s, reloaded.error());
  return std::nullopt;
}

// Rewrites the installed record with `change`; nothing when there is no configuration.
template <typename Change>
std::optional<std::string> rewrite(CommandSession& s, const std::string& what, Change change) {
  auto configuration = s.manager().installedConfiguration();
  auto* protocol = protocolOf(configuration);
  if (protocol == nullptr) return std::nullopt;
  auto& values = protocol->providerConfiguration;
  if (!values) values.emplace();
  std::optional<contract::FenceRecord> fence;
  if (auto it = values->find(fenceKey()); it != values->end()) {
    if (const auto* data = it->second.get<host::Data>()) {
      std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data->bytes.data()),
                                          data->bytes.size());
      if (auto previous = contract::FenceRecord::decode(bytes)) fence = *previous;
    }
  }
  if (!change(fence)) return std::nullopt;
  auto encoded = fence->encode();
  (*values)[fenceKey()] = host::Data{std::string(encoded.begin(), encoded.end())};
  return save(s, std::move(*configuration), what);
}

template <std::size_t N>
void randomise(std::array<std::uint8_t, N>& bytes) {
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
}

}  // namespace

std::optional<contract::FenceRecord> installedFence(CommandSession& s) {
  auto configuration = s.manager().installedConfiguration();
  auto* protocol = protocolOf(configuration);
  if (protocol == nullptr || !protocol->providerConfiguration) return std::nullopt;
  auto it = protocol->providerConfiguration->find(fenceKey());
  if (it == protocol->providerConfiguration->end()) return std::nullopt;
  const auto* data = it->second.get<host::Data>();
  if (data == nullptr) return std::nullopt;
  auto record = contract::FenceRecord::decode(
      {reinterpret_cast<const std::uint8_t*>(data->bytes.data()), data->bytes.size()});
  if (!record) return std::nullopt;
  return *record;
}

std::optional<std::string> ensureInstallationFence(CommandSession& s) {
  return rewrite(s, "the installation", [](std::optional<contract::FenceRecord>& fence) {
    if (fence) return false;
    fence.emplace();
    randomise(fence->installationId);
    fence->installationState = contract::InstallationState::active;
    return true;
  });
}

std::optional<std::string> writeSignOutFence(CommandSession& s) {
  return rewrite(s, "the sign-out", [](std::optional<contract::FenceRecord>& fence) {
    // An undecodable record is replaced; the provider refuses it anyway.
    if (!fence) fence.emplace();
    fence->authLogoutGeneration += 1;
    fence->activeAuthEpoch = fence->authLogoutGeneration;
    randomise(fence->operationId);
    fence->tombstoneKind = contract::TombstoneKind::signOut;
    fence->pendingBits.insert(contract::FencePendingBits::signOutCleanup());
    return true;
  });
}

std::optional<std::string> admitSignInAfterSignOut(CommandSession& s) {
  return rewrite(s, "the sign-in", [](std::optional<contract::FenceRecord>& fence) {
    if (!fence || fence->tombstoneKind != contract::TombstoneKind::signOut) return false;
    randomise(fence->operationId);
    fence->tombstoneKind = contract::TombstoneKind::reactivationPending;
    return true;
  });
}

std::optional<std::string> clearSignOutFence(CommandSession& s) {
  return rewrite(s, "the sign-in", [](std::optional<contract::FenceRecord>& fence) {
    if (!fence || (fence->tombstoneKind != contract::TombstoneKind::signOut &&
                   fence->tombstoneKind != contract::TombstoneKind::reactivationPending)) {
      return false;
    }
    randomise(fence->operationId);
    fence->tombstoneKind = contract::TombstoneKind::none;
    fence->pendingBits = {};
    return true;
  });
}

}  // namespace orvane::cmd
