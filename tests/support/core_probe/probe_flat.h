/* Flat functions of the test build's probe object: sync, async, callbacks and errors end to end
 * through a real build of the core library. */
#ifndef ORVANE_CORE_PROBE_FLAT_H
#define ORVANE_CORE_PROBE_FLAT_H

#include "core/ffi/orvane_client_core.h"

#ifdef __cplusplus
extern "C" {
#endif

uint64_t orvane_client_core_fn_constructor_probe_new(CallStatus* status);
uint64_t orvane_client_core_fn_clone_probe(uint64_t handle, CallStatus* status);
void orvane_client_core_fn_free_probe(uint64_t handle, CallStatus* status);
/* Returns its argument; "busy" fails with OrvaneError Busy, "panic" panics inside the guard. */
CoreBuffer orvane_client_core_fn_method_probe_echo(uint64_t handle, CoreBuffer text,
                                                   CallStatus* status);
/* Asynchronous: completes with the text given to open_gate for the same gate, or at once when
 * `gate` is 0 (with the gate text "now"). */
CoreFuture orvane_client_core_fn_method_probe_wait_gate(uint64_t handle, uint64_t gate);
void orvane_client_core_fn_method_probe_open_gate(uint64_t handle, uint64_t gate, CoreBuffer text,
                                                  CallStatus* status);
/* Asynchronous void call that fails with OrvaneError Session("probe"), or panics for 1. */
CoreFuture orvane_client_core_fn_method_probe_fail_async(uint64_t handle, int8_t panic);
/* Asynchronous call whose result is a boolean. */
CoreFuture orvane_client_core_fn_method_probe_is_even(uint64_t handle, uint64_t value);
/* Calls configure_tunnel then on_state_change(Connected) on the platform object. */
int32_t orvane_client_core_fn_method_probe_configure(uint64_t handle, uint64_t platform,
                                                     CoreBuffer config, CallStatus* status);
/* Calls protect_socket on the platform object. */
int8_t orvane_client_core_fn_method_probe_protect(uint64_t handle, uint64_t platform, int32_t fd,
                                                  CallStatus* status);
/* Sends every ConnectionListener event once, in slot order. */
void orvane_client_core_fn_method_probe_announce(uint64_t handle, uint64_t listener,
                                                 CallStatus* status);
/* Reports the error to the auth callbacks, then opens a URL. */
void orvane_client_core_fn_method_probe_sign_in(uint64_t handle, uint64_t auth, CallStatus* status);
/* A TotpSetup with the given URI and secret inside a SecondFactorEnrolmentOutcome. */
CoreBuffer orvane_client_core_fn_method_probe_totp(uint64_t handle, CoreBuffer uri,
                                                   CoreBuffer secret, CallStatus* status);
/* A core-made Platform whose protect_socket accepts even descriptors. */
uint64_t orvane_client_core_fn_method_probe_core_platform(uint64_t handle, CallStatus* status);
/* Live core objects and futures, for leak checks. */
uint64_t orvane_client_core_fn_func_probe_live_objects(void);
uint64_t orvane_client_core_fn_func_probe_live_futures(void);

#ifdef __cplusplus
}
#endif

#endif
