/* Flat functions of the test build with scripted sessions: every client the library builds runs
 * a scripted session, steered and observed through these. `session` numbers the sessions in
 * creation order from 0. */
#ifndef ORVANE_SCRIPTED_FLAT_H
#define ORVANE_SCRIPTED_FLAT_H

#include "core/ffi/orvane_client_core.h"

#ifdef __cplusplus
extern "C" {
#endif

uint64_t orvane_client_core_fn_func_scripted_session_count(void);
/* end: 0 on stop, 1 engine error (Transient "scripted failure"), 2 throw; hold: keep the
 * clean-up until released. */
void orvane_client_core_fn_func_scripted_push_run(uint64_t session, int32_t end, int8_t hold);
void orvane_client_core_fn_func_scripted_release_cleanup(uint64_t session);
/* A receipt: persisted when `persisted`, else NotPersisted Locked; with `unrecognized`. A
 * negative `unrecognized` scripts the failure Transient "route selection configuration
 * superseded" instead. */
void orvane_client_core_fn_func_scripted_push_receipt(uint64_t session, int8_t persisted,
                                                      int64_t unrecognized);
uint64_t orvane_client_core_fn_func_scripted_runs_started(uint64_t session);
int8_t orvane_client_core_fn_func_scripted_claimed(uint64_t session);
uint64_t orvane_client_core_fn_func_scripted_stops(uint64_t session);
uint64_t orvane_client_core_fn_func_scripted_network_generation(uint64_t session);
int8_t orvane_client_core_fn_func_scripted_lazy(uint64_t session);
int8_t orvane_client_core_fn_func_scripted_exit_node_routing(uint64_t session);
uint64_t orvane_client_core_fn_func_scripted_selection_count(uint64_t session);
/* The kept host DNS list as text, comma separated. */
CoreBuffer orvane_client_core_fn_func_scripted_host_dns(uint64_t session);
/* The engine reports `count` peers (every field set) through the cache hook and the platform. */
void orvane_client_core_fn_func_scripted_report_peers(uint64_t session, uint64_t count);
void orvane_client_core_fn_func_scripted_report_networks(uint64_t session, uint64_t count);
/* The engine asks the platform to configure a tunnel; returns the descriptor, or -1 with the
 * failure's text in `error` (a new buffer). */
int32_t orvane_client_core_fn_func_scripted_configure_tunnel(uint64_t session, CoreBuffer* error);
void orvane_client_core_fn_func_scripted_hold_selections(uint64_t session, int8_t hold);
/* An asynchronous call that does nothing, for the round-trip baseline. */
CoreFuture orvane_client_core_fn_func_scripted_empty_async(void);
/* Waits for a 1 ms timer on the core runtime; returns how late it fired, in microseconds. */
uint64_t orvane_client_core_fn_func_scripted_timer_lateness_us(void);
/* Live core objects and futures, for leak checks. */
uint64_t orvane_client_core_fn_func_scripted_live_objects(void);
uint64_t orvane_client_core_fn_func_scripted_live_futures(void);

#ifdef __cplusplus
}
#endif

#endif
