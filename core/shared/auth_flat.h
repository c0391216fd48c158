/* Flat functions of the authentication facade's API objects: AuthClient, SsoResumeCredential and
 * PreparedSsoRestore. Each method takes the receiver's handle first and consumes that reference;
 * an object argument is a fresh clone that the core takes over; a Bool travels as one signed
 * byte, 1 or 0; an asynchronous method returns a CoreFuture of its result kind. */
#ifndef ORVANE_CLIENT_CORE_AUTH_FLAT_H
#define ORVANE_CLIENT_CORE_AUTH_FLAT_H

#include "core/ffi/orvane_client_core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Gives one more reference to the same client. A method uses up the handle it receives, so a
   caller that wants to keep the client passes a clone: two method calls take two clones, and the
   original is still there to free. */
uint64_t orvane_client_core_fn_clone_authclient(uint64_t handle, CallStatus* status);
/* Only for a handle that no method has consumed; freeing one already passed to a method would
   release the same reference twice. */
void orvane_client_core_fn_free_authclient(uint64_t handle, CallStatus* status);
/* There is no receiver here: the first handle is the profile. The returned handle is the caller's
   first reference to the new client and ends with a consuming method or with free. */
uint64_t orvane_client_core_fn_constructor_authclient_from_profile(uint64_t profile,
                                                                   CoreBuffer dns_servers,
                                                                   uint64_t platform,
                                                                   uint64_t callbacks,
                                                                   CallStatus* status);
/* Has no CallStatus, like the other functions here that return a CoreFuture, so the outcome,
   failure included, has to be collected through the future. */
CoreFuture orvane_client_core_fn_method_authclient_authenticate_sso(uint64_t handle);
void orvane_client_core_fn_method_authclient_clear_sso_session(uint64_t handle,
                                                               CallStatus* status);
/* The result comes as a CoreBuffer, not a bare handle, so it cannot be passed as it stands to
   prepare_sso_restore, which takes a uint64_t credential. */
CoreBuffer orvane_client_core_fn_method_authclient_export_sso_resume_credential(
    uint64_t handle, uint64_t profile, CallStatus* status);
/* Two references are given up, the client's and the store's. Listing and then selecting on one
   store takes a separate store clone for each call. */
CoreFuture orvane_client_core_fn_method_authclient_list_my_tenants(uint64_t handle, uint64_t store);
CoreFuture orvane_client_core_fn_method_authclient_login_setup_key(uint64_t handle,
                                                                   CoreBuffer setup_key,
                                                                   CoreBuffer device);
void orvane_client_core_fn_method_authclient_on_updated_host_dns(uint64_t handle, CoreBuffer dns,
                                                                 CallStatus* status);
/* The credential reference goes with the call, so clone it first if a second attempt may need it. */
CoreFuture orvane_client_core_fn_method_authclient_prepare_sso_restore(uint64_t handle,
                                                                       uint64_t credential);
CoreFuture orvane_client_core_fn_method_authclient_probe_sso(uint64_t handle);
/* Store and selection_id are both uint64_t, so swapping them still compiles; the store handle
   comes first, as in select_tenant. */
CoreFuture orvane_client_core_fn_method_authclient_reactivate_tenant(uint64_t handle,
                                                                     uint64_t store,
                                                                     uint64_t selection_id,
                                                                     CoreBuffer account_id);
/* Both buffers have the same type, so the compiler cannot catch a swap: the key precedes the
   system info here and in the two variants below. */
CoreFuture orvane_client_core_fn_method_authclient_register(uint64_t handle, CoreBuffer setup_key,
                                                            CoreBuffer system_info);
CoreFuture orvane_client_core_fn_method_authclient_register_with_outcome(uint64_t handle,
                                                                         CoreBuffer setup_key,
                                                                         CoreBuffer system_info);
CoreFuture orvane_client_core_fn_method_authclient_register_with_store(uint64_t handle,
                                                                       uint64_t store,
                                                                       CoreBuffer setup_key,
                                                                       CoreBuffer system_info);
CoreFuture orvane_client_core_fn_method_authclient_select_tenant(uint64_t handle, uint64_t store,
                                                                 uint64_t selection_id,
                                                                 CoreBuffer account_id);
CoreBuffer orvane_client_core_fn_method_authclient_sso_resume_capability(uint64_t handle,
                                                                         CallStatus* status);
/* The value arrives inside a CoreBuffer rather than as a plain integer, so it must be decoded
   before use. */
CoreBuffer orvane_client_core_fn_method_authclient_sso_session_remaining_seconds(
    uint64_t handle, CallStatus* status);
CoreFuture orvane_client_core_fn_method_authclient_stage_tenant_enrolment(uint64_t handle,
                                                                          uint64_t store,
                                                                          CoreBuffer request);
/* Takes the arguments of the call above plus the flag. An int8_t lets a value such as 2 compile,
   though only 1 and 0 are defined. */
CoreFuture orvane_client_core_fn_method_authclient_stage_tenant_enrolment_with_origin(
    uint64_t handle, uint64_t store, CoreBuffer request, int8_t legacy_origin);

/* Needs a client reference of its own: the one passed to an operation still in progress was used
   up when that operation started. */
void orvane_client_core_fn_method_authclient_cancel_second_factor(uint64_t handle,
                                                                  CallStatus* status);
CoreFuture orvane_client_core_fn_method_authclient_challenge_security_key(uint64_t handle);
CoreFuture orvane_client_core_fn_method_authclient_confirm_second_factor_enrolment(
    uint64_t handle, CoreBuffer confirmation);
CoreFuture orvane_client_core_fn_method_authclient_list_second_factors(uint64_t handle);
CoreBuffer orvane_client_core_fn_method_authclient_pending_second_factor(uint64_t handle,
                                                                         CallStatus* status);
/* Method first, then code; both are CoreBuffer, so a swap compiles. */
CoreFuture orvane_client_core_fn_method_authclient_prove_second_factor(uint64_t handle,
                                                                       CoreBuffer method,
                                                                       CoreBuffer code);
CoreBuffer orvane_client_core_fn_method_authclient_release_second_factor(uint64_t handle,
                                                                         CallStatus* status);
CoreFuture orvane_client_core_fn_method_authclient_retry_second_factor_enrolment(uint64_t handle);
CoreFuture orvane_client_core_fn_method_authclient_send_second_factor_code(uint64_t handle);
CoreFuture orvane_client_core_fn_method_authclient_send_verification_email(uint64_t handle);
CoreFuture orvane_client_core_fn_method_authclient_start_second_factor_enrolment(
    uint64_t handle, CoreBuffer method);

/* Handles of every object type here are plain uint64_t, so passing a client handle to a credential
   function compiles without complaint. */
uint64_t orvane_client_core_fn_clone_ssoresumecredential(uint64_t handle, CallStatus* status);
void orvane_client_core_fn_free_ssoresumecredential(uint64_t handle, CallStatus* status);
uint64_t orvane_client_core_fn_constructor_ssoresumecredential_from_bytes(CoreBuffer bytes,
                                                                          CallStatus* status);
/* Reading the bytes still consumes the reference, so clone first if the credential is also meant
   for prepare_sso_restore. */
CoreBuffer orvane_client_core_fn_method_ssoresumecredential_bytes(uint64_t handle,
                                                                  CallStatus* status);

/* Reading the replacement credential and then committing takes two references: a clone for the
   first call and the original for the second, after which nothing is left to free. */
uint64_t orvane_client_core_fn_clone_preparedssorestore(uint64_t handle, CallStatus* status);
void orvane_client_core_fn_free_preparedssorestore(uint64_t handle, CallStatus* status);
void orvane_client_core_fn_method_preparedssorestore_abort(uint64_t handle, CallStatus* status);
void orvane_client_core_fn_method_preparedssorestore_commit(uint64_t handle, CallStatus* status);
/* The returned handle is a credential's, so it is released with free_ssoresumecredential, apart
   from the restore's own references. */
uint64_t orvane_client_core_fn_method_preparedssorestore_replacement_credential(
    uint64_t handle, CallStatus* status);

#ifdef __cplusplus
}
#endif

#endif
