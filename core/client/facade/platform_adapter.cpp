/*
 * Passes host calls, engine updates and listener events between the engine and the host platform.
 * The on_* update methods convert values and call the host directly, while the cache hooks write
 * the same kinds of update into state_ under state_lock_ and queue events for the installed
 * listener. Each event carries the listener's generation and the epoch it was stamped in. The
 * listener token records which revisions that listener has already been given, so a late joiner
 * gets a replay of the cached state and then only newer changes.
 */
#include "core/client/facade/platform_adapter.h"

#include <limits>
#include <stdexcept>

#include "core/client/convert/engine_records.h"
#include "core/runtime/panic_guard.h"
#include "lib/log/log.h"

namespace orvane::facade {
namespace {

namespace vp = virarov::model::platform;

// Throws at the maximum instead of wrapping to 0, and leaves the counter unchanged. Versions are
// compared for equality with the token's, so a wrapped counter could make a new change look
// already delivered.
void raise(std::uint64_t& counter) {
  if (counter == std::numeric_limits<std::uint64_t>::max()) {
    throw std::overflow_error("listener version exhausted");
  }
  ++counter;
}

ListenerEvent stamped(const ListenerToken& token, std::uint64_t epoch, auto kind) {
  return ListenerEvent{std::move(kind), token.generation, epoch};
}

std::vector<types::PeerInfo> convert_peers(const std::vector<vp::PeerInfo>& peers) {
  std::vector<types::PeerInfo> out;
  out.reserve(peers.size());
  for (const auto& peer : peers) out.push_back(convert::to_api(vp::PeerInfo(peer)));
  return out;
}

std::vector<types::NetworkInfo> convert_networks(const std::vector<vp::NetworkInfo>& networks) {
  std::vector<types::NetworkInfo> out;
  out.reserve(networks.size());
  for (const auto& network : networks) out.push_back(convert::to_api(vp::NetworkInfo(network)));
  return out;
}

}  // namespace

types::SessionState to_api(vp::SessionState state) {
  switch (state) {
    case vp::SessionState::Idle:
      return types::SessionState::Idle;
    case vp::SessionState::Connecting:
      return types::SessionState::Connecting;
    case vp::SessionState::Connected:
      return types::SessionState::Connected;
    case vp::SessionState::Disconnecting:
      return types::SessionState::Disconnecting;
    case vp::SessionState::NeedsLogin:
      return types::SessionState::NeedsLogin;
  }
  // Reached only by a value outside the named enumerators; it reads as Idle.
  return types::SessionState::Idle;
}

PlatformAdapter::PlatformAdapter(std::shared_ptr<orvane::Platform> platform,
                                 ListenerThreadStarter starter)
    : platform_(std::move(platform)), starter_(std::move(starter)) {}

PlatformAdapter::~PlatformAdapter() {
  dispatcher_.teardown();
}

// A host call that does not complete counts as false, so the engine sees the socket as not
// protected.
bool PlatformAdapter::protect_socket(std::int32_t fd) {
  auto answer = runtime::catch_guarded_unwind([&] { return platform_->protect_socket(fd); });
  return answer.value_or(false);
}

// Three outcomes become the same error: a call that unwound, an error returned by the host, and a
// negative descriptor. A result of 0 or 7 is passed on; -1 is not.
tl::expected<std::int32_t, vp::PlatformError> PlatformAdapter::configure_tunnel(
    const vp::TunnelConfig& config) {
  auto answer = runtime::catch_guarded_unwind(
      [&] { return platform_->configure_tunnel(convert::to_api(config)); });
  // The host's own error is dropped: its text is the host's, not ours to log or forward.
  if (answer && *answer && **answer >= 0) return **answer;
  return tl::unexpected(vp::PlatformError::configure_tunnel("foreign tunnel configuration failed"));
}

void PlatformAdapter::on_policy_verified() {
  std::optional<ListenerEvent> event;
  {
    // Generation and epoch are read under one lock so that they belong together; the dispatch
    // itself runs after the lock is released.
    std::lock_guard guard(state_lock_);
    if (state_.listener_token) {
      event = stamped(*state_.listener_token, state_.epoch, listener_event::PolicyVerified{});
    }
  }
  if (event) dispatcher_.dispatch(std::move(*event));
}

void PlatformAdapter::on_state_change(vp::SessionState state) {
  (void)runtime::catch_guarded_unwind([&] { platform_->on_state_change(to_api(state)); });
}

void PlatformAdapter::on_peers_update(const std::vector<vp::PeerInfo>& peers) {
  auto converted = convert_peers(peers);
  (void)runtime::catch_guarded_unwind([&] { platform_->on_peers_update(converted); });
}

void PlatformAdapter::on_networks_update(const std::vector<vp::NetworkInfo>& networks) {
  auto converted = convert_networks(networks);
  (void)runtime::catch_guarded_unwind([&] { platform_->on_networks_update(converted); });
}

vp::PlatformCacheHooks PlatformAdapter::dispatcher_cache_hooks() {
  // Each hook holds a shared pointer, so the adapter lives as long as any copy of the hooks. The
  // adapter must already be owned by a shared_ptr, or shared_from_this throws.
  auto self = shared_from_this();
  vp::PlatformCacheHooks hooks;
  hooks.state = [self](vp::SessionState s) { self->store_state(s); };
  hooks.peers = [self](const std::vector<vp::PeerInfo>& p) { self->store_peers(p); };
  hooks.networks = [self](const std::vector<vp::NetworkInfo>& n) { self->store_networks(n); };
  hooks.store_local_address = [self](const std::string& f, const std::string& a) {
    self->store_local_address(f, a);
  };
  hooks.deliver_local_address = [self](const std::string& f, const std::string& a) {
    self->deliver_local_address(f, a);
  };
  hooks.new_epoch = [self] { self->new_epoch(); };
  return hooks;
}

// The revision rises on every call, even when the state is the same, so storing Connected twice
// sends two Status events. Dispatching under the lock keeps events in revision order.
void PlatformAdapter::store_state(vp::SessionState state) {
  std::lock_guard guard(state_lock_);
  state_.state = state;
  raise(state_.state_revision);
  auto& token = state_.listener_token;
  if (token && token->state_revision != state_.state_revision) {
    token->state_revision = state_.state_revision;
    dispatcher_.dispatch(
        stamped(*token, state_.epoch, listener_event::Status{state_.state_revision, state}));
  }
}

void PlatformAdapter::store_peers(const std::vector<vp::PeerInfo>& peers) {
  auto converted = std::make_shared<const std::vector<types::PeerInfo>>(convert_peers(peers));
  // Read before the pointer is moved into state_, which leaves `converted` null.
  const std::uint64_t count = converted->size();
  // Declared before the guard, so it is destroyed after the unlock: if this was the last
  // reference, the old list is freed outside the lock.
  PeerSnapshot old;
  std::lock_guard guard(state_lock_);
  old = std::exchange(state_.peers, std::move(converted));
  raise(state_.peers_revision);
  auto& token = state_.listener_token;
  if (token && token->peers_revision != state_.peers_revision) {
    token->peers_revision = state_.peers_revision;
    dispatcher_.dispatch(stamped(*token, state_.epoch,
                                 listener_event::PeersListChanged{state_.peers_revision, count}));
  }
}

// Networks have no revision and raise no listener event; readers see the new list through
// networks().
void PlatformAdapter::store_networks(const std::vector<vp::NetworkInfo>& networks) {
  auto converted =
      std::make_shared<const std::vector<types::NetworkInfo>>(convert_networks(networks));
  NetworkSnapshot old;
  std::lock_guard guard(state_lock_);
  old = std::exchange(state_.networks, std::move(converted));
}

void PlatformAdapter::store_local_address(const std::string& fqdn, const std::string& address) {
  auto normalised = address_snapshot(fqdn, address);
  if (!normalised) return;
  std::lock_guard guard(state_lock_);
  // Repeating the current address must not raise the version, or the next delivery would announce
  // it again.
  if (state_.address == normalised) return;
  state_.address = std::move(normalised);
  raise(state_.address_version);
}

// Second half of the address update: sends only if the address is still the stored one and the
// listener has not had this version. With the token at 3, a store raises the version to 4; the
// first delivery sends and sets the token to 4, and a repeat stops there. A listener installed
// between store and delivery already got the address in its replay, so it is not told twice.
void PlatformAdapter::deliver_local_address(const std::string& fqdn, const std::string& address) {
  auto normalised = address_snapshot(fqdn, address);
  if (!normalised) return;
  std::lock_guard guard(state_lock_);
  auto& token = state_.listener_token;
  if (!state_.address || *state_.address != *normalised || !token ||
      token->address_version == state_.address_version) {
    return;
  }
  token->address_version = state_.address_version;
  dispatcher_.dispatch(
      stamped(*token, state_.epoch,
              listener_event::AddressChanged{state_.address->first, state_.address->second}));
}

void PlatformAdapter::new_epoch() {
  PeerSnapshot old_peers;
  NetworkSnapshot old_networks;
  std::lock_guard guard(state_lock_);
  raise(state_.epoch);
  auto& token = state_.listener_token;
  if (token) {
    // The lane moves to the new epoch before the empty-peers event below is stamped with it.
    if (auto lane = dispatcher_.lane_for(token->generation)) lane->advance_epoch(state_.epoch);
  }
  // Must be read before the exchange empties the list; an already empty list causes no revision
  // and no event.
  const bool had_peers = !state_.peers->empty();
  old_peers = std::exchange(state_.peers, std::make_shared<const std::vector<types::PeerInfo>>());
  old_networks =
      std::exchange(state_.networks, std::make_shared<const std::vector<types::NetworkInfo>>());
  // Clearing the address lets the same address count as new in the next epoch, so it is delivered
  // again. The clearing itself sends no event.
  if (state_.address) {
    state_.address.reset();
    raise(state_.address_version);
  }
  if (had_peers) {
    raise(state_.peers_revision);
    if (token) {
      token->peers_revision = state_.peers_revision;
      dispatcher_.dispatch(stamped(*token, state_.epoch,
                                   listener_event::PeersListChanged{state_.peers_revision, 0}));
    }
  }
}

// Updates swap the pointer and never edit the list, so a snapshot a caller holds stays unchanged.
PeerSnapshot PlatformAdapter::peers() {
  std::lock_guard guard(state_lock_);
  return state_.peers;
}

NetworkSnapshot PlatformAdapter::networks() {
  std::lock_guard guard(state_lock_);
  return state_.networks;
}

void PlatformAdapter::set_connection_listener(std::shared_ptr<ConnectionListener> listener) {
  auto lane = std::make_shared<ListenerLane>(std::move(listener));
  const std::uint64_t number = next_listener_thread_id();
  // The worker starts before the lock is taken; if that fails, the current listener and its token
  // stay in place.
  if (!starter_(number, lane)) {
    logging::logger("Core")->error("connection listener worker spawn failed");
    return;
  }
  std::lock_guard guard(state_lock_);
  // Stored only once install succeeds, so a refused install leaves the generation and token as
  // they were.
  const std::uint64_t generation = state_.listener_generation + 1;
  std::deque<ListenerEvent> replay;
  if (state_.address) {
    replay.push_back(
        ListenerEvent{listener_event::AddressChanged{state_.address->first, state_.address->second},
                      generation, state_.epoch});
  }
  replay.push_back(ListenerEvent{listener_event::Status{state_.state_revision, state_.state},
                                 generation, state_.epoch});
  replay.push_back(
      ListenerEvent{listener_event::PeersListChanged{state_.peers_revision, state_.peers->size()},
                    generation, state_.epoch});
  if (!dispatcher_.install(generation, lane)) return;
  state_.listener_generation = generation;
  // The token starts at the revisions the replay carries, so none of them is sent a second time.
  state_.listener_token = ListenerToken{generation, state_.address_version, state_.state_revision,
                                        state_.peers_revision};
  // Still under state_lock_, so no cache update can dispatch to this listener before its replay is
  // handed over.
  lane->replay(std::move(replay));
}

void PlatformAdapter::remove_connection_listener() {
  std::lock_guard guard(state_lock_);
  // Removal uses up a generation too: after listener 5 is removed as 6, the next one is 7, and
  // events stamped 5 match neither.
  ++state_.listener_generation;
  state_.listener_token.reset();
  dispatcher_.remove(state_.listener_generation);
}

AdapterState PlatformAdapter::state_for_testing() {
  std::lock_guard guard(state_lock_);
  return state_;
}

}  // namespace orvane::facade
