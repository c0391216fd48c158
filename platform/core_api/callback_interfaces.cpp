/*
 * Carries calls between the host and the core in both directions. Calls from the core enter
 * through three function tables, whose operation entries go through runEntry: it lifts the
 * arguments, finds the host object by handle and turns exceptions into a status. Calls to
 * core-made objects go through the Impl wrappers, which lower their arguments and call flat
 * functions. The lower and lift functions choose between the two by object type and by the
 * handle's lowest bit: odd handles belong to the process-wide maps here, even ones to the core.
 */
#include "platform/core_api/callback_interfaces.h"

#include <cstdio>

#include "core/ffi/orvane_client_core.h"
#include "platform/core_api/core_call.h"

namespace orvane::core_api {
namespace {

// The error buffer holds plain text here, whereas ORVANE_CALL_ERROR comes with an encoded error
// kind.
void writeUnexpected(CallStatus* status, std::string_view text) {
  status->code = ORVANE_CALL_UNEXPECTED_ERROR;
  status->error_buf = lowerString(text);
}

// Lifts the arguments (releasing their buffers), finds the object, runs the operation, and
// turns every failure into the entry's status. The map's lock is not held during the call.
template <typename Object, typename Lift, typename Run>
void runEntry(HandleMap<std::shared_ptr<Object>>& map, std::uint64_t handle, CallStatus* status,
              Lift&& lift, Run&& run) {
  // The core reaches this code through plain function pointers, so no exception may leave it; the
  // last handler catches whatever the first two do not.
  try {
    // Lifting comes before the lookup so that the argument buffers are released even when the
    // handle turns out to be stale.
    auto args = lift();
    auto object = map.get(handle);
    if (!object) {
      writeUnexpected(status, "unexpectedStaleHandle");
      return;
    }
    // The first dereference opens the lookup result, the second the shared_ptr inside it.
    run(**object, std::move(args));
  } catch (const CoreInternalError& e) {
    writeUnexpected(status, e.caseName());
  } catch (const OrvaneError& e) {
    // Only the error's kind crosses, as a big-endian Int32: kind 3 is sent as 00 00 00 03. Any
    // message stays on this side.
    status->code = ORVANE_CALL_ERROR;
    std::vector<std::uint8_t> index;
    put_i32(index, static_cast<std::int32_t>(e.kind()));
    status->error_buf = copyToCoreBuffer(index);
  } catch (...) {
    // The core does not read the text of a failed callback; keep it free of the error's content.
    writeUnexpected(status, "the callback implementation failed");
  }
}

// Stands in for the arguments of entries that have no buffer to lift, so that they can share
// runEntry.
struct NoArgs {};
auto noArgs = [] { return NoArgs{}; };

template <typename Object>
void freeEntry(HandleMap<std::shared_ptr<Object>>& map, std::uint64_t handle, const char* name) {
  std::shared_ptr<Object> object;
  try {
    object = map.remove(handle);
  } catch (const CoreInternalError&) {
    // A missing handle is only reported, since there is nothing left to release and the entry has
    // no status to fill.
    std::printf("%s handle %llu was missing when freeing\n", name,
                static_cast<unsigned long long>(handle));
    std::fflush(stdout);
  }
  // The map's reference goes here, after its lock was released.
}

template <typename Object>
std::uint64_t cloneEntry(HandleMap<std::shared_ptr<Object>>& map, std::uint64_t handle,
                         const char* name) {
  try {
    return map.clone(handle);
  } catch (const CoreInternalError&) {
    // Unlike a free, a clone must return a usable handle and has no status through which to report
    // a failure, so the process stops.
    fatalError(std::string(name) + " handle was missing when cloning");
  }
}

// Entries are matched to the table's fields by position, so their order must follow the struct in
// the core's header, beginning with free and clone.
const PlatformCallbackTable kPlatformTable{
    [](std::uint64_t h) { freeEntry(platformHandleMap(), h, "Platform"); },
    [](std::uint64_t h) { return cloneEntry(platformHandleMap(), h, "Platform"); },
    [](std::uint64_t h, std::int32_t fd, std::int8_t* out, CallStatus* s) {
      // The out value is written only after the operation returned. On failure it is left as it
      // was, and the status alone tells the result.
      runEntry(platformHandleMap(), h, s, noArgs,
               [&](Platform& p, NoArgs) { *out = p.protectSocket(fd) ? 1 : 0; });
    },
    [](std::uint64_t h, CoreBuffer config, std::int32_t* out, CallStatus* s) {
      runEntry(
          platformHandleMap(), h, s, [&] { return liftValue<TunnelConfig>(config); },
          [&](Platform& p, TunnelConfig c) { *out = p.configureTunnel(c); });
    },
    [](std::uint64_t h, CoreBuffer state, void*, CallStatus* s) {
      // The unnamed void* takes the place that the out pointer has in entries that return a value.
      runEntry(
          platformHandleMap(), h, s, [&] { return liftValue<SessionState>(state); },
          [&](Platform& p, SessionState v) { p.onStateChange(v); });
    },
    [](std::uint64_t h, CoreBuffer peers, void*, CallStatus* s) {
      runEntry(
          platformHandleMap(), h, s, [&] { return liftValue<std::vector<PeerInfo>>(peers); },
          [&](Platform& p, std::vector<PeerInfo> v) { p.onPeersUpdate(v); });
    },
    [](std::uint64_t h, CoreBuffer networks, void*, CallStatus* s) {
      runEntry(
          platformHandleMap(), h, s, [&] { return liftValue<std::vector<NetworkInfo>>(networks); },
          [&](Platform& p, std::vector<NetworkInfo> v) { p.onNetworksUpdate(v); });
    },
};

// Entries made by this macro all have the same signature, so swapping two of them in the table
// still compiles but calls the wrong method.
#define ORVANE_LISTENER_ENTRY(method)                            \
  [](std::uint64_t h, void*, CallStatus* s) {                    \
    runEntry(connectionListenerHandleMap(), h, s, noArgs,        \
             [](ConnectionListener& l, NoArgs) { l.method(); }); \
  }

const ConnectionListenerCallbackTable kListenerTable{
    [](std::uint64_t h) { freeEntry(connectionListenerHandleMap(), h, "ConnectionListener"); },
    [](std::uint64_t h) {
      return cloneEntry(connectionListenerHandleMap(), h, "ConnectionListener");
    },
    [](std::uint64_t h, CoreBuffer fqdn, CoreBuffer ip, void*, CallStatus* s) {
      runEntry(
          connectionListenerHandleMap(), h, s,
          [&] {
            // Both buffers are released whatever happens to the first.
            auto f = liftString(fqdn);
            return std::make_pair(std::move(f), liftString(ip));
          },
          [](ConnectionListener& l, std::pair<std::string, std::string> a) {
            l.onAddressChanged(a.first, a.second);
          });
    },
    ORVANE_LISTENER_ENTRY(onConnected),
    ORVANE_LISTENER_ENTRY(onConnecting),
    ORVANE_LISTENER_ENTRY(onDisconnecting),
    ORVANE_LISTENER_ENTRY(onDisconnected),
    [](std::uint64_t h, std::int64_t count, void*, CallStatus* s) {
      // The count arrives as a plain integer and needs no lifting, so the lambda simply captures
      // it.
      runEntry(connectionListenerHandleMap(), h, s, noArgs,
               [&](ConnectionListener& l, NoArgs) { l.onPeersListChanged(count); });
    },
    ORVANE_LISTENER_ENTRY(onPolicyVerified),
};
#undef ORVANE_LISTENER_ENTRY

const AuthCallbacksCallbackTable kAuthTable{
    [](std::uint64_t h) { freeEntry(authCallbacksHandleMap(), h, "AuthCallbacks"); },
    [](std::uint64_t h) { return cloneEntry(authCallbacksHandleMap(), h, "AuthCallbacks"); },
    [](std::uint64_t h, CoreBuffer url, void*, CallStatus* s) {
      runEntry(
          authCallbacksHandleMap(), h, s, [&] { return liftString(url); },
          [](AuthCallbacks& a, std::string u) { a.openUrl(u); });
    },
    [](std::uint64_t h, CoreBuffer url, CoreBuffer code, void*, CallStatus* s) {
      runEntry(
          authCallbacksHandleMap(), h, s,
          [&] {
            // A separate statement fixes the order, url before code; as two arguments of one call
            // they could be evaluated in either order.
            auto u = liftString(url);
            return std::make_pair(std::move(u), liftString(code));
          },
          [](AuthCallbacks& a, std::pair<std::string, std::string> v) {
            a.showDeviceCode(v.first, v.second);
          });
    },
    [](std::uint64_t h, CoreBuffer error, void*, CallStatus* s) {
      runEntry(
          authCallbacksHandleMap(), h, s, [&] { return liftOrvaneError(error); },
          [](AuthCallbacks& a, OrvaneError e) { a.onError(e); });
    },
};

// A wrapper of a core-made object is recognised by its type and passes on a clone of its core
// handle, which avoids a detour through the map on each later call. A host object is inserted anew
// each time: lowering it twice gives two handles, and each has to be freed or lifted.
template <typename Object, typename Wrapper>
std::uint64_t lowerInto(HandleMap<std::shared_ptr<Object>>& map,
                        const std::shared_ptr<Object>& object) {
  if (auto* wrapper = dynamic_cast<Wrapper*>(object.get())) return wrapper->cloneHandle();
  return map.insert(object);
}

template <typename Object, typename Wrapper>
std::shared_ptr<Object> liftFrom(HandleMap<std::shared_ptr<Object>>& map, std::uint64_t handle) {
  // Handle 6 has a clear lowest bit and becomes a wrapper that owns it; handle 7 is taken out of
  // the map and yields the original host object. Removing an odd handle that is not in the map
  // throws CoreInternalError.
  if ((handle & 1) == 0) return std::make_shared<Wrapper>(UnsafeFromHandle{}, handle);
  return map.remove(handle);
}

// For interface methods that have no way to report an error. A failed status ends the process here
// instead of surfacing as an exception the caller does not expect.
void checkNoFailure(CallStatus& status) {
  try {
    checkCallStatus(status, ErrorType::none);
  } catch (const std::exception& e) {
    fatalError(std::string("callback operation failed where it cannot: ") + e.what());
  }
}

}  // namespace

// The map is created on first use, which the language makes thread-safe, and is never deleted.
// Core threads that still call in while the process exits therefore do not meet a destroyed map.
// The two maps below work the same way.
HandleMap<std::shared_ptr<Platform>>& platformHandleMap() {
  static auto* map = new HandleMap<std::shared_ptr<Platform>>();
  return *map;
}
HandleMap<std::shared_ptr<ConnectionListener>>& connectionListenerHandleMap() {
  static auto* map = new HandleMap<std::shared_ptr<ConnectionListener>>();
  return *map;
}
HandleMap<std::shared_ptr<AuthCallbacks>>& authCallbacksHandleMap() {
  static auto* map = new HandleMap<std::shared_ptr<AuthCallbacks>>();
  return *map;
}

const PlatformCallbackTable& platformCallbackTable() {
  return kPlatformTable;
}
const ConnectionListenerCallbackTable& connectionListenerCallbackTable() {
  return kListenerTable;
}
const AuthCallbacksCallbackTable& authCallbacksCallbackTable() {
  return kAuthTable;
}

// Passes addresses of objects with static storage, which stay valid for as long as the program
// runs.
void registerCallbackTables() {
  orvane_client_core_fn_init_callback_vtable_authcallbacks(&kAuthTable);
  orvane_client_core_fn_init_callback_vtable_connectionlistener(&kListenerTable);
  orvane_client_core_fn_init_callback_vtable_platform(&kPlatformTable);
}

// Defines both members of a Flat struct, pasting the name into the core's function names. A
// failure is fatal in either, since neither signature can report one.
#define ORVANE_FLAT_CLONE_FREE(Flat, name)                                                   \
  std::uint64_t Flat::clone(std::uint64_t handle) {                                          \
    return makeCoreCallOrDie(                                                                \
        [&](CallStatus* s) { return orvane_client_core_fn_clone_##name(handle, s); });       \
  }                                                                                          \
  void Flat::free(std::uint64_t handle) {                                                    \
    makeCoreCallOrDie([&](CallStatus* s) { orvane_client_core_fn_free_##name(handle, s); }); \
  }
ORVANE_FLAT_CLONE_FREE(PlatformFlat, platform)
ORVANE_FLAT_CLONE_FREE(ConnectionListenerFlat, connectionlistener)
ORVANE_FLAT_CLONE_FREE(AuthCallbacksFlat, authcallbacks)
#undef ORVANE_FLAT_CLONE_FREE

bool PlatformImpl::protectSocket(std::int32_t fd) {
  ensureCoreInitialized();
  CallStatus status{};
  // The call gets a clone, so the wrapper's own reference is not spent and the wrapper can be used
  // again.
  const auto result =
      orvane_client_core_fn_method_platform_protect_socket(cloneHandle(), fd, &status);
  checkNoFailure(status);
  return result != 0;
}

std::int32_t PlatformImpl::configureTunnel(const TunnelConfig& config) {
  ensureCoreInitialized();
  const auto self = cloneHandle();
  const auto arg = lowerValue(config);
  // Uses makeCoreCall rather than checkNoFailure, because configureTunnel may fail by contract and
  // its error has to reach the caller as an exception.
  return makeCoreCall([&](CallStatus* s) {
    return orvane_client_core_fn_method_platform_configure_tunnel(self, arg, s);
  });
}

// Expands to several statements and declares the `status` that the call's own arguments refer to.
// Use it once per function body and never as the sole statement of an unbraced if; the semicolon
// at the point of use completes the last line.
#define ORVANE_IMPL_CALL(call) \
  ensureCoreInitialized();     \
  CallStatus status{};         \
  call;                        \
  checkNoFailure(status)

void PlatformImpl::onStateChange(SessionState state) {
  ORVANE_IMPL_CALL(orvane_client_core_fn_method_platform_on_state_change(
      cloneHandle(), lowerValue(state), &status));
}
void PlatformImpl::onPeersUpdate(const std::vector<PeerInfo>& peers) {
  ORVANE_IMPL_CALL(orvane_client_core_fn_method_platform_on_peers_update(
      cloneHandle(), lowerValue(peers), &status));
}
void PlatformImpl::onNetworksUpdate(const std::vector<NetworkInfo>& networks) {
  ORVANE_IMPL_CALL(orvane_client_core_fn_method_platform_on_networks_update(
      cloneHandle(), lowerValue(networks), &status));
}
void ConnectionListenerImpl::onAddressChanged(const std::string& fqdn, const std::string& ip) {
  ORVANE_IMPL_CALL(orvane_client_core_fn_method_connectionlistener_on_address_changed(
      cloneHandle(), lowerString(fqdn), lowerString(ip), &status));
}
void ConnectionListenerImpl::onConnected() {
  ORVANE_IMPL_CALL(
      orvane_client_core_fn_method_connectionlistener_on_connected(cloneHandle(), &status));
}
void ConnectionListenerImpl::onConnecting() {
  ORVANE_IMPL_CALL(
      orvane_client_core_fn_method_connectionlistener_on_connecting(cloneHandle(), &status));
}
void ConnectionListenerImpl::onDisconnecting() {
  ORVANE_IMPL_CALL(
      orvane_client_core_fn_method_connectionlistener_on_disconnecting(cloneHandle(), &status));
}
void ConnectionListenerImpl::onDisconnected() {
  ORVANE_IMPL_CALL(
      orvane_client_core_fn_method_connectionlistener_on_disconnected(cloneHandle(), &status));
}
// The count crosses as a plain Int64, so only the handle needs preparing.
void ConnectionListenerImpl::onPeersListChanged(std::int64_t numberOfPeers) {
  ORVANE_IMPL_CALL(orvane_client_core_fn_method_connectionlistener_on_peers_list_changed(
      cloneHandle(), numberOfPeers, &status));
}
void ConnectionListenerImpl::onPolicyVerified() {
  ORVANE_IMPL_CALL(
      orvane_client_core_fn_method_connectionlistener_on_policy_verified(cloneHandle(), &status));
}
void AuthCallbacksImpl::openUrl(const std::string& url) {
  ORVANE_IMPL_CALL(orvane_client_core_fn_method_authcallbacks_open_url(cloneHandle(),
                                                                       lowerString(url), &status));
}
void AuthCallbacksImpl::showDeviceCode(const std::string& verificationUrl,
                                       const std::string& userCode) {
  ORVANE_IMPL_CALL(orvane_client_core_fn_method_authcallbacks_show_device_code(
      cloneHandle(), lowerString(verificationUrl), lowerString(userCode), &status));
}
// Sends just the kind, encoded as runEntry encodes a thrown OrvaneError, so a message held by the
// error does not reach the core-made object.
void AuthCallbacksImpl::onError(const OrvaneError& error) {
  std::vector<std::uint8_t> index;
  put_i32(index, static_cast<std::int32_t>(error.kind()));
  ORVANE_IMPL_CALL(orvane_client_core_fn_method_authcallbacks_on_error(
      cloneHandle(), copyToCoreBuffer(index), &status));
}
#undef ORVANE_IMPL_CALL

// The interface, its wrapper and its map must match in each of these functions, because a handle
// means something only in the map that issued it.
std::uint64_t lowerPlatform(const std::shared_ptr<Platform>& object) {
  return lowerInto<Platform, PlatformImpl>(platformHandleMap(), object);
}
std::uint64_t lowerConnectionListener(const std::shared_ptr<ConnectionListener>& object) {
  return lowerInto<ConnectionListener, ConnectionListenerImpl>(connectionListenerHandleMap(),
                                                               object);
}
std::uint64_t lowerAuthCallbacks(const std::shared_ptr<AuthCallbacks>& object) {
  return lowerInto<AuthCallbacks, AuthCallbacksImpl>(authCallbacksHandleMap(), object);
}

// Lift a handle once only. A second lift of an even handle would create two wrappers that own the
// same reference, and a second lift of an odd one throws because its entry has left the map.
std::shared_ptr<Platform> liftPlatform(std::uint64_t handle) {
  return liftFrom<Platform, PlatformImpl>(platformHandleMap(), handle);
}
std::shared_ptr<ConnectionListener> liftConnectionListener(std::uint64_t handle) {
  return liftFrom<ConnectionListener, ConnectionListenerImpl>(connectionListenerHandleMap(),
                                                              handle);
}
std::shared_ptr<AuthCallbacks> liftAuthCallbacks(std::uint64_t handle) {
  return liftFrom<AuthCallbacks, AuthCallbacksImpl>(authCallbacksHandleMap(), handle);
}

}  // namespace orvane::core_api
