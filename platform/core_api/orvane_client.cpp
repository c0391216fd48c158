/*
 * Presents the core's flat functions as methods of platform-side objects. A typical method clones
 * its handle, lowers its arguments into core buffers, calls through makeCoreCall(), and then lifts
 * the returned buffer or adopts the returned handle. Clones and lowered buffers are handed over
 * with the call and not released here. Failures of the call reach the caller as exceptions,
 * whereas a failed clone, free or buffer copy ends the process. The two run methods go through the
 * asynchronous driver instead.
 */
#include "platform/core_api/orvane_client.h"

#include "core/shared/client_flat.h"
#include "platform/core_api/core_async.h"
#include "platform/core_api/core_call.h"

namespace orvane::core_api {
namespace {

// A bool crosses the flat interface as one signed byte. The getters go the other way with != 0, so
// any non-zero byte reads as true.
std::int8_t lowerBool(bool value) {
  return value ? 1 : 0;
}

// The new object takes over the one reference that the handle carries. A returned handle must
// therefore be adopted once only; a second adoption would release the same reference twice.
template <typename T>
std::shared_ptr<T> adoptHandle(std::uint64_t handle) {
  return std::make_shared<T>(UnsafeFromHandle{}, handle);
}

}  // namespace

// Defines the two functions CoreHandle needs for one class; TenantStore, for example, gets
// TenantStoreFlat::clone, which calls orvane_client_core_fn_clone_tenantstore. Both use
// makeCoreCallOrDie(): free runs from a destructor, which has no way to report an error, and a
// failed clone would leave the method without a receiver to pass.
#define ORVANE_FLAT_HANDLE(Class, lower)                                                      \
  std::uint64_t Class##Flat::clone(std::uint64_t handle) {                                    \
    return makeCoreCallOrDie(                                                                 \
        [&](CallStatus* s) { return orvane_client_core_fn_clone_##lower(handle, s); });       \
  }                                                                                           \
  void Class##Flat::free(std::uint64_t handle) {                                              \
    makeCoreCallOrDie([&](CallStatus* s) { orvane_client_core_fn_free_##lower(handle, s); }); \
  }
ORVANE_FLAT_HANDLE(OrvaneClient, orvaneclient)
ORVANE_FLAT_HANDLE(OrvanePreferences, orvanepreferences)
ORVANE_FLAT_HANDLE(OrvaneProfile, orvaneprofile)
ORVANE_FLAT_HANDLE(TenantStore, tenantstore)
#undef ORVANE_FLAT_HANDLE

// ---- OrvanePreferences ----

std::shared_ptr<OrvanePreferences> OrvanePreferences::open(const std::string& configPath) {
  // Lowering is a core call of its own with its own status, so it is finished before the
  // constructor call begins.
  const CoreBuffer path = lowerString(configPath);
  return adoptHandle<OrvanePreferences>(makeCoreCall([&](CallStatus* s) {
    return orvane_client_core_fn_constructor_orvanepreferences_new(path, s);
  }));
}

void OrvanePreferences::commit() {
  // The flat method consumes the reference it is given. Passing a clone leaves this object's own
  // reference in place for later calls and for its destructor.
  const auto self = cloneHandle();
  makeCoreCall(
      [&](CallStatus* s) { orvane_client_core_fn_method_orvanepreferences_commit(self, s); });
}

// On success the text arrives in a buffer this side must free, which liftString() does after
// decoding. On an error status makeCoreCall() throws first, so no result buffer is lifted.
#define ORVANE_PREF_TEXT(Method, flat)                                       \
  std::string OrvanePreferences::Method() {                                  \
    const auto self = cloneHandle();                                         \
    return liftString(makeCoreCall([&](CallStatus* s) {                      \
      return orvane_client_core_fn_method_orvanepreferences_##flat(self, s); \
    }));                                                                     \
  }
// The second argument is pasted onto the flat function's name and has to match the core's
// spelling: get_admin_url becomes orvane_client_core_fn_method_orvanepreferences_get_admin_url.
ORVANE_PREF_TEXT(getAdminUrl, get_admin_url)
ORVANE_PREF_TEXT(getManagementUrl, get_management_url)
ORVANE_PREF_TEXT(getPreSharedKey, get_pre_shared_key)
#undef ORVANE_PREF_TEXT

#define ORVANE_PREF_BOOL(Method, flat)                                              \
  bool OrvanePreferences::Method() {                                                \
    const auto self = cloneHandle();                                                \
    return makeCoreCall([&](CallStatus* s) {                                        \
             return orvane_client_core_fn_method_orvanepreferences_##flat(self, s); \
           }) != 0;                                                                 \
  }
ORVANE_PREF_BOOL(getBlockInbound, get_block_inbound)
ORVANE_PREF_BOOL(getDisableClientRoutes, get_disable_client_routes)
ORVANE_PREF_BOOL(getDisableDns, get_disable_dns)
ORVANE_PREF_BOOL(getDisableFirewall, get_disable_firewall)
ORVANE_PREF_BOOL(getDisableServerRoutes, get_disable_server_routes)
ORVANE_PREF_BOOL(getLazyConnectionEnabled, get_lazy_connection_enabled)
ORVANE_PREF_BOOL(getRosenpassEnabled, get_rosenpass_enabled)
ORVANE_PREF_BOOL(getRosenpassPermissive, get_rosenpass_permissive)
ORVANE_PREF_BOOL(getServerSshAllowed, get_server_ssh_allowed)
ORVANE_PREF_BOOL(hasPreSharedKey, has_pre_shared_key)
#undef ORVANE_PREF_BOOL

#define ORVANE_PREF_SET_TEXT(Method, flat, arg)                                \
  void OrvanePreferences::Method(const std::string& arg) {                     \
    const auto self = cloneHandle();                                           \
    const CoreBuffer lowered = lowerString(arg);                               \
    makeCoreCall([&](CallStatus* s) {                                          \
      orvane_client_core_fn_method_orvanepreferences_##flat(self, lowered, s); \
    });                                                                        \
  }
ORVANE_PREF_SET_TEXT(setAdminUrl, set_admin_url, url)
ORVANE_PREF_SET_TEXT(setManagementUrl, set_management_url, url)
ORVANE_PREF_SET_TEXT(setPreSharedKey, set_pre_shared_key, key)
#undef ORVANE_PREF_SET_TEXT

#define ORVANE_PREF_SET_BOOL(Method, flat, arg)                                       \
  void OrvanePreferences::Method(bool arg) {                                          \
    const auto self = cloneHandle();                                                  \
    makeCoreCall([&](CallStatus* s) {                                                 \
      orvane_client_core_fn_method_orvanepreferences_##flat(self, lowerBool(arg), s); \
    });                                                                               \
  }
ORVANE_PREF_SET_BOOL(setBlockInbound, set_block_inbound, block)
ORVANE_PREF_SET_BOOL(setDisableClientRoutes, set_disable_client_routes, disable)
ORVANE_PREF_SET_BOOL(setDisableDns, set_disable_dns, disable)
ORVANE_PREF_SET_BOOL(setDisableFirewall, set_disable_firewall, disable)
ORVANE_PREF_SET_BOOL(setDisableServerRoutes, set_disable_server_routes, disable)
ORVANE_PREF_SET_BOOL(setLazyConnectionEnabled, set_lazy_connection_enabled, enabled)
ORVANE_PREF_SET_BOOL(setRosenpassEnabled, set_rosenpass_enabled, enabled)
ORVANE_PREF_SET_BOOL(setRosenpassPermissive, set_rosenpass_permissive, permissive)
ORVANE_PREF_SET_BOOL(setServerSshAllowed, set_server_ssh_allowed, allowed)
#undef ORVANE_PREF_SET_BOOL

// ---- OrvaneProfile ----

std::shared_ptr<OrvaneProfile> OrvaneProfile::open(const std::string& configPath) {
  const CoreBuffer path = lowerString(configPath);
  // If the core reports an error, makeCoreCall() throws before adoptHandle() runs, so a profile
  // object exists only for a handle that came with a success status.
  return adoptHandle<OrvaneProfile>(makeCoreCall([&](CallStatus* s) {
    return orvane_client_core_fn_constructor_orvaneprofile_open(path, s);
  }));
}

void OrvaneProfile::ensureDeviceIdentity() {
  const auto self = cloneHandle();
  // There is no result to lift; a normal return means the status was success, and a failure shows
  // only as an exception.
  makeCoreCall([&](CallStatus* s) {
    orvane_client_core_fn_method_orvaneprofile_ensure_device_identity(self, s);
  });
}

SelectionMigrationInspection OrvaneProfile::inspectSelectionMigration(
    const std::string& stateBasePath) {
  const auto self = cloneHandle();
  const CoreBuffer base = lowerString(stateBasePath);
  // liftValue() expects the codec to use up the whole buffer. Leftover bytes raise incompleteData,
  // and the buffer is freed in that case too.
  return liftValue<SelectionMigrationInspection>(makeCoreCall([&](CallStatus* s) {
    return orvane_client_core_fn_method_orvaneprofile_inspect_selection_migration(self, base, s);
  }));
}

// The core answers with a handle, not a buffer. Two calls build two OrvanePreferences objects,
// each owning the handle it was given.
std::shared_ptr<OrvanePreferences> OrvaneProfile::preferences() {
  const auto self = cloneHandle();
  return adoptHandle<OrvanePreferences>(makeCoreCall([&](CallStatus* s) {
    return orvane_client_core_fn_method_orvaneprofile_preferences(self, s);
  }));
}

void OrvaneProfile::resolveSelectionMigration(const std::string& stateBasePath,
                                              const std::string& inspectionId,
                                              const SelectionMigrationChoice& choice) {
  const auto self = cloneHandle();
  const CoreBuffer base = lowerString(stateBasePath);
  const CoreBuffer id = lowerString(inspectionId);
  // The two strings go over as raw UTF-8, but the choice is a structured value, so its codec
  // writes the bytes first and lowerValue() copies them into a core buffer.
  const CoreBuffer picked = lowerValue(choice);
  // All three arguments have the type CoreBuffer, so the compiler will not notice a swap; the
  // order must stay base, id, picked.
  makeCoreCall([&](CallStatus* s) {
    orvane_client_core_fn_method_orvaneprofile_resolve_selection_migration(self, base, id, picked,
                                                                           s);
  });
}

// ---- OrvaneClient ----

std::shared_ptr<OrvaneClient> OrvaneClient::fromProfile(const OrvaneProfile& profile,
                                                        const std::string& udpBind,
                                                        const std::string& stateBasePath,
                                                        const std::vector<std::string>& dnsServers,
                                                        const std::shared_ptr<Platform>& platform) {
  // The check also registers the callback tables, so it is made before the platform object is
  // lowered into a handle for the core.
  ensureCoreInitialized();
  const std::uint64_t profileHandle = profile.cloneHandle();
  const CoreBuffer bind = lowerString(udpBind);
  const CoreBuffer base = lowerString(stateBasePath);
  const CoreBuffer dns = lowerValue(dnsServers);
  const std::uint64_t host = lowerPlatform(platform);
  // The order of the arguments is fixed by the flat constructor: the profile's clone, three
  // buffers and the platform's handle. Buffers share one type, as do the two handles, so a mix-up
  // would still compile.
  return adoptHandle<OrvaneClient>(makeCoreCall([&](CallStatus* s) {
    return orvane_client_core_fn_constructor_orvaneclient_from_profile(profileHandle, bind, base,
                                                                       dns, host, s);
  }));
}

// Covers the selection calls that take no list. The receipt is decoded from the returned buffer,
// and an error status throws before any decoding.
#define ORVANE_CLIENT_RECEIPT(Method, flat)                              \
  SelectionReceipt OrvaneClient::Method() {                              \
    const auto self = cloneHandle();                                     \
    return liftValue<SelectionReceipt>(makeCoreCall([&](CallStatus* s) { \
      return orvane_client_core_fn_method_orvaneclient_##flat(self, s);  \
    }));                                                                 \
  }
ORVANE_CLIENT_RECEIPT(deselectAllNetworks, deselect_all_networks)
ORVANE_CLIENT_RECEIPT(selectAllNetworks, select_all_networks)
#undef ORVANE_CLIENT_RECEIPT

SelectionReceipt OrvaneClient::deselectNetworks(const std::vector<std::string>& ids) {
  const auto self = cloneHandle();
  // The list is serialised and copied into a single core buffer, so changing the vector afterwards
  // has no effect on the call.
  const CoreBuffer list = lowerValue(ids);
  return liftValue<SelectionReceipt>(makeCoreCall([&](CallStatus* s) {
    return orvane_client_core_fn_method_orvaneclient_deselect_networks(self, list, s);
  }));
}

SelectionReceipt OrvaneClient::selectNetworks(const std::vector<std::string>& ids, bool append) {
  const auto self = cloneHandle();
  const CoreBuffer list = lowerValue(ids);
  return liftValue<SelectionReceipt>(makeCoreCall([&](CallStatus* s) {
    // append crosses as 1 or 0 and is not interpreted on this side. Neither are the ids: an empty
    // list or a repeated id is passed on as it stands.
    return orvane_client_core_fn_method_orvaneclient_select_networks(self, list, lowerBool(append),
                                                                     s);
  }));
}

// The result is a decoded copy whose buffer is already freed on return, so it does not follow
// later changes in the core; call again for newer values.
Diagnostics OrvaneClient::getDiagnostics() {
  const auto self = cloneHandle();
  return liftValue<Diagnostics>(makeCoreCall([&](CallStatus* s) {
    return orvane_client_core_fn_method_orvaneclient_get_diagnostics(self, s);
  }));
}

std::vector<NetworkInfo> OrvaneClient::networks() {
  const auto self = cloneHandle();
  // If reading one element throws, the caller gets no partial list, and the guard in liftBuffer()
  // still frees the buffer.
  return liftValue<std::vector<NetworkInfo>>(makeCoreCall(
      [&](CallStatus* s) { return orvane_client_core_fn_method_orvaneclient_networks(self, s); }));
}

std::vector<PeerInfo> OrvaneClient::peers() {
  const auto self = cloneHandle();
  return liftValue<std::vector<PeerInfo>>(makeCoreCall(
      [&](CallStatus* s) { return orvane_client_core_fn_method_orvaneclient_peers(self, s); }));
}

void OrvaneClient::onUpdatedHostDns(const std::vector<std::string>& dns) {
  const auto self = cloneHandle();
  const CoreBuffer list = lowerValue(dns);
  makeCoreCall([&](CallStatus* s) {
    orvane_client_core_fn_method_orvaneclient_on_updated_host_dns(self, list, s);
  });
}

// For methods with neither argument nor result. They wait for the flat call itself and no longer:
// when stop() returns, that says nothing about a pending run(), which is resumed through its own
// future.
#define ORVANE_CLIENT_VOID(Method, flat)                                                    \
  void OrvaneClient::Method() {                                                             \
    const auto self = cloneHandle();                                                        \
    makeCoreCall(                                                                           \
        [&](CallStatus* s) { orvane_client_core_fn_method_orvaneclient_##flat(self, s); }); \
  }
// Here the first name is the C++ method and the second the flat suffix; for retire and stop the
// two happen to be the same word.
ORVANE_CLIENT_VOID(onNetworkChanged, on_network_changed)
ORVANE_CLIENT_VOID(removeConnectionListener, remove_connection_listener)
ORVANE_CLIENT_VOID(retire, retire)
ORVANE_CLIENT_VOID(stop, stop)
#undef ORVANE_CLIENT_VOID

void OrvaneClient::setConnectionListener(const std::shared_ptr<ConnectionListener>& listener) {
  // As in fromProfile(), the callback tables have to be registered before a listener is lowered
  // for the core.
  ensureCoreInitialized();
  const auto self = cloneHandle();
  // The lowered handle goes to the core with the call and is not released here, whether the call
  // succeeds or throws.
  const std::uint64_t lowered = lowerConnectionListener(listener);
  makeCoreCall([&](CallStatus* s) {
    orvane_client_core_fn_method_orvaneclient_set_connection_listener(self, lowered, s);
  });
}

void OrvaneClient::setExitNodeRoutingEnabledForNextRun(bool enabled) {
  const auto self = cloneHandle();
  makeCoreCall([&](CallStatus* s) {
    orvane_client_core_fn_method_orvaneclient_set_exit_node_routing_enabled_for_next_run(
        self, lowerBool(enabled), s);
  });
}

// The level is passed on as text without a check here; if the core rejects it, the error comes out
// of makeCoreCall().
void OrvaneClient::setLogLevel(const std::string& level) {
  const auto self = cloneHandle();
  const CoreBuffer text = lowerString(level);
  makeCoreCall([&](CallStatus* s) {
    orvane_client_core_fn_method_orvaneclient_set_log_level(self, text, s);
  });
}

// Calling this only builds the awaitable; the core is reached once it is awaited. The lambda then
// runs on the driver's strand, not in the awaiting task. It keeps auth alive through its own
// shared_ptr but holds the client as a bare pointer, so the client must stay alive until the
// lambda has run. After that the core has its own cloned reference.
boost::asio::awaitable<void> OrvaneClient::run(std::shared_ptr<AuthCallbacks> auth) {
  return callCoreAsyncVoid(
      [this, auth] {
        // The driver has made this check already; repeating it costs little, since call_once does
        // its work a single time.
        ensureCoreInitialized();
        const auto self = cloneHandle();
        // Starting the future takes no CallStatus. Errors of the run appear when the driver
        // completes the future, and are thrown to the awaiting task.
        return orvane_client_core_fn_method_orvaneclient_run(self, lowerAuthCallbacks(auth));
      },
      &orvane_client_core_future_poll_void, &orvane_client_core_future_complete_void,
      &orvane_client_core_future_free_void, &orvane_client_core_future_cancel_void);
}

// Takes the same path as run() but hands over no auth callbacks, and the client must likewise
// outlive the start of the call. If the awaiting task is cancelled, the driver calls the cancel
// function; should the future then complete with ORVANE_CALL_CANCELLED, the task receives
// operation_aborted.
boost::asio::awaitable<void> OrvaneClient::runWithoutLogin() {
  return callCoreAsyncVoid(
      [this] {
        ensureCoreInitialized();
        return orvane_client_core_fn_method_orvaneclient_run_without_login(cloneHandle());
      },
      &orvane_client_core_future_poll_void, &orvane_client_core_future_complete_void,
      &orvane_client_core_future_free_void, &orvane_client_core_future_cancel_void);
}

// ---- TenantStore ----

std::shared_ptr<TenantStore> TenantStore::open(const std::string& tenantBaseDir,
                                               const std::string& stateBasePath) {
  const CoreBuffer dir = lowerString(tenantBaseDir);
  const CoreBuffer base = lowerString(stateBasePath);
  // Both paths are plain buffers by now, so only their order tells them apart: the tenant
  // directory first, then the state base path.
  return adoptHandle<TenantStore>(makeCoreCall([&](CallStatus* s) {
    return orvane_client_core_fn_constructor_tenantstore_new(dir, base, s);
  }));
}

// An empty optional is an ordinary result decoded from the buffer. It is distinct from a failed
// call, which throws.
std::optional<TenantInfo> TenantStore::currentTenant() {
  const auto self = cloneHandle();
  return liftValue<std::optional<TenantInfo>>(makeCoreCall([&](CallStatus* s) {
    return orvane_client_core_fn_method_tenantstore_current_tenant(self, s);
  }));
}

// This side does not look the account up first. Whether an unknown accountId is an error is the
// core's decision, and only an error status makes this throw.
void TenantStore::forgetTenant(const std::string& accountId) {
  const auto self = cloneHandle();
  const CoreBuffer id = lowerString(accountId);
  makeCoreCall(
      [&](CallStatus* s) { orvane_client_core_fn_method_tenantstore_forget_tenant(self, id, s); });
}

// Each call asks the core again and decodes a new list; no copy is kept here.
std::vector<TenantInfo> TenantStore::listEnrolledTenants() {
  const auto self = cloneHandle();
  return liftValue<std::vector<TenantInfo>>(makeCoreCall([&](CallStatus* s) {
    return orvane_client_core_fn_method_tenantstore_list_enrolled_tenants(self, s);
  }));
}

std::shared_ptr<OrvaneProfile> TenantStore::openTenantProfile(const std::string& accountId) {
  const auto self = cloneHandle();
  const CoreBuffer id = lowerString(accountId);
  // The profile is built from the returned handle alone and gets no pointer to this store.
  return adoptHandle<OrvaneProfile>(makeCoreCall([&](CallStatus* s) {
    return orvane_client_core_fn_method_tenantstore_open_tenant_profile(self, id, s);
  }));
}

// Differs from openTenantProfile() only in the flat function it calls. Arguments and result types
// are the same, so calling the wrong one would compile. Profile objects handed out earlier are not
// touched on this side and keep the handles they have.
std::shared_ptr<OrvaneProfile> TenantStore::switchTenant(const std::string& accountId) {
  const auto self = cloneHandle();
  const CoreBuffer id = lowerString(accountId);
  return adoptHandle<OrvaneProfile>(makeCoreCall([&](CallStatus* s) {
    return orvane_client_core_fn_method_tenantstore_switch_tenant(self, id, s);
  }));
}

}  // namespace orvane::core_api
