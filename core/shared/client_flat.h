/* Flat functions of the core client's API objects: OrvaneClient, OrvanePreferences,
 * OrvaneProfile and TenantStore. Each method takes the receiver's handle first and consumes that
 * reference; a Bool travels as one signed byte, 1 or 0. */
#ifndef ORVANE_CLIENT_CORE_CLIENT_FLAT_H
#define ORVANE_CLIENT_CORE_CLIENT_FLAT_H

#include "core/ffi/orvane_client_core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Gives a host written in another language a C surface over four kinds of core object, each named
   by a 64-bit handle. A constructor returns the first reference, clone adds one and free gives one
   back; since a method call spends the reference it is passed, a caller that needs the object
   afterwards clones before the call. Structured values travel as CoreBuffer, and a synchronous
   call reports failure through the CallStatus in last place. The two run calls return a CoreFuture
   instead, whose outcome is collected later. Objects can also come from other objects: a profile
   hands out its preferences as a handle of their own. */
uint64_t orvane_client_core_fn_clone_orvaneclient(uint64_t handle, CallStatus* status);
/* Gives back one reference without calling a method. Construct, clone, stop, free balances: the
   count goes 1, 2, then 1 as stop consumes a reference, then 0. Freeing again for a reference that
   a method already consumed would unbalance it. */
void orvane_client_core_fn_free_orvaneclient(uint64_t handle, CallStatus* status);
/* There is no receiver here, because the object does not exist yet. The profile and platform
   handles have the same C type, as do the three buffers between them, so the compiler accepts
   swapped arguments and only the order keeps them apart. */
uint64_t orvane_client_core_fn_constructor_orvaneclient_from_profile(
    uint64_t profile, CoreBuffer udp_bind, CoreBuffer state_base_path, CoreBuffer dns_servers,
    uint64_t platform, CallStatus* status);
/* The returned buffer belongs to the caller, which gives it back through
   orvane_client_core_buffer_free once it has read the value. The same holds for the other
   functions here that return a CoreBuffer. */
CoreBuffer orvane_client_core_fn_method_orvaneclient_deselect_all_networks(uint64_t handle,
                                                                           CallStatus* status);
/* All the ids go in one encoded buffer, so a selection of several networks is a single call that
   spends a single receiver reference. */
CoreBuffer orvane_client_core_fn_method_orvaneclient_deselect_networks(uint64_t handle,
                                                                       CoreBuffer ids,
                                                                       CallStatus* status);
CoreBuffer orvane_client_core_fn_method_orvaneclient_get_diagnostics(uint64_t handle,
                                                                     CallStatus* status);
CoreBuffer orvane_client_core_fn_method_orvaneclient_networks(uint64_t handle, CallStatus* status);
void orvane_client_core_fn_method_orvaneclient_on_network_changed(uint64_t handle,
                                                                  CallStatus* status);
void orvane_client_core_fn_method_orvaneclient_on_updated_host_dns(uint64_t handle, CoreBuffer dns,
                                                                   CallStatus* status);
CoreBuffer orvane_client_core_fn_method_orvaneclient_peers(uint64_t handle, CallStatus* status);
/* Takes no listener handle, so a caller cannot say which listener it means; the request concerns
   the client as a whole. */
void orvane_client_core_fn_method_orvaneclient_remove_connection_listener(uint64_t handle,
                                                                          CallStatus* status);
void orvane_client_core_fn_method_orvaneclient_retire(uint64_t handle, CallStatus* status);
/* Has no CallStatus because the outcome is not known when the call returns. The host polls the
   future, collects the result or the error through the complete function of the matching kind, and
   then frees the future. The auth argument is a handle to a second object, separate from the
   receiver. */
CoreFuture orvane_client_core_fn_method_orvaneclient_run(uint64_t handle, uint64_t auth);
/* Follows the same future protocol as run, but there is no auth handle for the caller to supply. */
CoreFuture orvane_client_core_fn_method_orvaneclient_run_without_login(uint64_t handle);
CoreBuffer orvane_client_core_fn_method_orvaneclient_select_all_networks(uint64_t handle,
                                                                         CallStatus* status);
/* The append byte must be 1 or 0, as for the other Bools, and it stands after the id buffer, ahead
   of the status. */
CoreBuffer orvane_client_core_fn_method_orvaneclient_select_networks(uint64_t handle,
                                                                     CoreBuffer ids, int8_t append,
                                                                     CallStatus* status);
/* Both integers are handles, but to objects of different types: the client first, then the
   listener. C sees two plain uint64_t values and cannot catch an exchange. */
void orvane_client_core_fn_method_orvaneclient_set_connection_listener(uint64_t handle,
                                                                       uint64_t listener,
                                                                       CallStatus* status);
void orvane_client_core_fn_method_orvaneclient_set_exit_node_routing_enabled_for_next_run(
    uint64_t handle, int8_t enabled, CallStatus* status);
void orvane_client_core_fn_method_orvaneclient_set_log_level(uint64_t handle, CoreBuffer level,
                                                             CallStatus* status);
void orvane_client_core_fn_method_orvaneclient_stop(uint64_t handle, CallStatus* status);
/* Each object type has a clone and free pair of its own because the handle's C type does not tell
   what it names. A preferences handle has to go through this pair and not through the client's. */
uint64_t orvane_client_core_fn_clone_orvanepreferences(uint64_t handle, CallStatus* status);
void orvane_client_core_fn_free_orvanepreferences(uint64_t handle, CallStatus* status);
uint64_t orvane_client_core_fn_constructor_orvanepreferences_new(CoreBuffer config_path,
                                                                 CallStatus* status);
/* Spends a receiver reference like the setters do. Two setters followed by a commit use up three
   references, so a caller that still wants its own handle afterwards makes three clones along the
   way. */
void orvane_client_core_fn_method_orvanepreferences_commit(uint64_t handle, CallStatus* status);
CoreBuffer orvane_client_core_fn_method_orvanepreferences_get_admin_url(uint64_t handle,
                                                                        CallStatus* status);
CoreBuffer orvane_client_core_fn_method_orvanepreferences_get_management_url(uint64_t handle,
                                                                             CallStatus* status);
/* Hands the key itself to the caller in a buffer; a caller that only needs to know whether there
   is one can use has_pre_shared_key, which returns a byte and leaves nothing to release. */
CoreBuffer orvane_client_core_fn_method_orvanepreferences_get_pre_shared_key(uint64_t handle,
                                                                             CallStatus* status);
/* A byte has no room for an error, so the caller reads the status before it trusts the value: a 0
   counts as false only when the call succeeded. This goes for the Bool getters that follow as
   well. */
int8_t orvane_client_core_fn_method_orvanepreferences_get_block_inbound(uint64_t handle,
                                                                        CallStatus* status);
int8_t orvane_client_core_fn_method_orvanepreferences_get_disable_client_routes(uint64_t handle,
                                                                                CallStatus* status);
int8_t orvane_client_core_fn_method_orvanepreferences_get_disable_dns(uint64_t handle,
                                                                      CallStatus* status);
int8_t orvane_client_core_fn_method_orvanepreferences_get_disable_firewall(uint64_t handle,
                                                                           CallStatus* status);
int8_t orvane_client_core_fn_method_orvanepreferences_get_disable_server_routes(uint64_t handle,
                                                                                CallStatus* status);
int8_t orvane_client_core_fn_method_orvanepreferences_get_lazy_connection_enabled(
    uint64_t handle, CallStatus* status);
int8_t orvane_client_core_fn_method_orvanepreferences_get_rosenpass_enabled(uint64_t handle,
                                                                            CallStatus* status);
int8_t orvane_client_core_fn_method_orvanepreferences_get_rosenpass_permissive(uint64_t handle,
                                                                               CallStatus* status);
int8_t orvane_client_core_fn_method_orvanepreferences_get_server_ssh_allowed(uint64_t handle,
                                                                             CallStatus* status);
int8_t orvane_client_core_fn_method_orvanepreferences_has_pre_shared_key(uint64_t handle,
                                                                         CallStatus* status);
void orvane_client_core_fn_method_orvanepreferences_set_admin_url(uint64_t handle, CoreBuffer url,
                                                                  CallStatus* status);
void orvane_client_core_fn_method_orvanepreferences_set_management_url(uint64_t handle,
                                                                       CoreBuffer url,
                                                                       CallStatus* status);
void orvane_client_core_fn_method_orvanepreferences_set_pre_shared_key(uint64_t handle,
                                                                       CoreBuffer key,
                                                                       CallStatus* status);
/* The setters return nothing, so the status is the one place where a failure shows. The value
   travels as the byte 1 or 0, matching what the getter returns. */
void orvane_client_core_fn_method_orvanepreferences_set_block_inbound(uint64_t handle, int8_t block,
                                                                      CallStatus* status);
void orvane_client_core_fn_method_orvanepreferences_set_disable_client_routes(uint64_t handle,
                                                                              int8_t disable,
                                                                              CallStatus* status);
void orvane_client_core_fn_method_orvanepreferences_set_disable_dns(uint64_t handle, int8_t disable,
                                                                    CallStatus* status);
void orvane_client_core_fn_method_orvanepreferences_set_disable_firewall(uint64_t handle,
                                                                         int8_t disable,
                                                                         CallStatus* status);
void orvane_client_core_fn_method_orvanepreferences_set_disable_server_routes(uint64_t handle,
                                                                              int8_t disable,
                                                                              CallStatus* status);
void orvane_client_core_fn_method_orvanepreferences_set_lazy_connection_enabled(uint64_t handle,
                                                                                int8_t enabled,
                                                                                CallStatus* status);
void orvane_client_core_fn_method_orvanepreferences_set_rosenpass_enabled(uint64_t handle,
                                                                          int8_t enabled,
                                                                          CallStatus* status);
/* Permissive and enabled are separate settings with a getter and a setter each; changing both
   takes two calls and two receiver references. */
void orvane_client_core_fn_method_orvanepreferences_set_rosenpass_permissive(uint64_t handle,
                                                                             int8_t permissive,
                                                                             CallStatus* status);
void orvane_client_core_fn_method_orvanepreferences_set_server_ssh_allowed(uint64_t handle,
                                                                           int8_t allowed,
                                                                           CallStatus* status);
uint64_t orvane_client_core_fn_clone_orvaneprofile(uint64_t handle, CallStatus* status);
void orvane_client_core_fn_free_orvaneprofile(uint64_t handle, CallStatus* status);
uint64_t orvane_client_core_fn_constructor_orvaneprofile_open(CoreBuffer config_path,
                                                              CallStatus* status);
void orvane_client_core_fn_method_orvaneprofile_ensure_device_identity(uint64_t handle,
                                                                       CallStatus* status);
/* Takes the state path as an argument on each call, and resolve_selection_migration takes it
   again, so a caller has to keep it between the two. */
CoreBuffer orvane_client_core_fn_method_orvaneprofile_inspect_selection_migration(
    uint64_t handle, CoreBuffer state_base_path, CallStatus* status);
/* The result is a handle with its own reference, to be given back through the preferences free
   function and not through the profile's. The call consumes the profile reference it was passed,
   not the one it returns. */
uint64_t orvane_client_core_fn_method_orvaneprofile_preferences(uint64_t handle,
                                                                CallStatus* status);
/* The three buffers share one C type, so their order is the only thing that tells path, inspection
   id and choice apart. */
void orvane_client_core_fn_method_orvaneprofile_resolve_selection_migration(
    uint64_t handle, CoreBuffer state_base_path, CoreBuffer inspection_id, CoreBuffer choice,
    CallStatus* status);
uint64_t orvane_client_core_fn_clone_tenantstore(uint64_t handle, CallStatus* status);
void orvane_client_core_fn_free_tenantstore(uint64_t handle, CallStatus* status);
/* Two paths of the same C type follow each other: the tenant directory comes first, the state path
   second. */
uint64_t orvane_client_core_fn_constructor_tenantstore_new(CoreBuffer tenant_base_dir,
                                                           CoreBuffer state_base_path,
                                                           CallStatus* status);
CoreBuffer orvane_client_core_fn_method_tenantstore_current_tenant(uint64_t handle,
                                                                   CallStatus* status);
void orvane_client_core_fn_method_tenantstore_forget_tenant(uint64_t handle, CoreBuffer account_id,
                                                            CallStatus* status);
CoreBuffer orvane_client_core_fn_method_tenantstore_list_enrolled_tenants(uint64_t handle,
                                                                          CallStatus* status);
/* Returns a 64-bit value and not a buffer, so the buffer free function does not apply to it. The
   account id goes in as a buffer after the store's handle. */
uint64_t orvane_client_core_fn_method_tenantstore_open_tenant_profile(uint64_t handle,
                                                                      CoreBuffer account_id,
                                                                      CallStatus* status);
uint64_t orvane_client_core_fn_method_tenantstore_switch_tenant(uint64_t handle,
                                                                CoreBuffer account_id,
                                                                CallStatus* status);

#ifdef __cplusplus
}
#endif

#endif
