/* The flat call interface of the core library: the only surface the platform layer sees.
 * Plain C: integers, pointers and small records of them. Every value that is not a plain
 * integer travels as a CoreBuffer; objects travel as 64-bit handles (even: core objects, odd:
 * the host's callback objects). */
#ifndef ORVANE_CLIENT_CORE_H
#define ORVANE_CLIENT_CORE_H

#include <stdint.h>

/* Declares the C calls, records and callback tables through which a host drives the core and the
   core calls the host back. The host registers one table per callback interface and then calls the
   functions. Calls that can fail report it in a trailing CallStatus, because the return value
   carries the plain result. An asynchronous result is reached through a CoreFuture that is polled
   with a continuation, completed and freed. Buffers come from the core's allocator, so they go
   back through the buffer calls here and not through the host's own free(). */
#define ORVANE_CORE_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Passed and returned by value, so copies of the record share one allocation. Once one copy has
   been given to the free or reserve call, the pointer in the others must no longer be used. */
typedef struct CoreBuffer {
  /* Size of the allocation in bytes, while `len` counts the bytes in use; `len` must not exceed
     it. */
  uint64_t capacity;
  uint64_t len;
  uint8_t* data;
} CoreBuffer;

/* A read-only view with no capacity: nothing here frees it, and the bytes stay the caller's. The
   length is a signed 32-bit number, so one view covers at most 2,147,483,647 bytes, although a
   CoreBuffer counts in 64 bits. */
typedef struct BorrowedBytes {
  int32_t len;
  const uint8_t* data;
} BorrowedBytes;

/* Values of CallStatus.code; they fit its int8_t and must keep their numbers, since both sides are
   compiled separately. */
enum {
  ORVANE_CALL_SUCCESS = 0,
  ORVANE_CALL_ERROR = 1,
  ORVANE_CALL_UNEXPECTED_ERROR = 2,
  ORVANE_CALL_CANCELLED = 3
};

/* Read `code` before using a call's return value: a function that returns int32_t gives back a
   number after a failure too, and 0 alone does not tell a real zero from a failed call. */
typedef struct CallStatus {
  int8_t code;
  CoreBuffer error_buf;
} CallStatus;

/* A bare 64-bit number that does not record its result kind. The compiler cannot catch a future
   polled as u8 and completed as buffer, so the caller has to stay with the functions of one kind. */
typedef uint64_t CoreFuture;

/* Values of `poll_result` in ContinuationCallback. */
enum { ORVANE_FUTURE_READY = 0, ORVANE_FUTURE_WAKE = 1 };

/* Handed to a poll function along with a 64-bit `callback_data`. Only integers cross here, so the
   host needs its own way to get from the number back to its waiting state. */
typedef void (*ContinuationCallback)(uint64_t handle, int8_t poll_result);

/* Callback tables the host registers, one per interface: free, clone, then the operations in
 * declaration order. Each operation takes the callback handle, its arguments, an out-return
 * pointer and the status. */
typedef void (*CallbackFreeFn)(uint64_t handle);
/* Has no status parameter, so the returned handle is all that the caller learns from a clone. */
typedef uint64_t (*CallbackCloneFn)(uint64_t handle);

/* Both sides reach the members by offset, so their order is part of the binary contract. With
   8-byte pointers `free` is at byte 0, `clone` at 8 and `protect_socket` at 16; a member inserted
   before the end would shift all that follow. */
typedef struct PlatformCallbackTable {
  CallbackFreeFn free;
  CallbackCloneFn clone;
  /* The result goes through `out`, whose type matches the return type of the method function of
     the same name further down. */
  void (*protect_socket)(uint64_t handle, int32_t fd, int8_t* out, CallStatus* status);
  void (*configure_tunnel)(uint64_t handle, CoreBuffer config, int32_t* out, CallStatus* status);
  /* An operation without a result still has an `out` slot, typed void*, which keeps the parameter
     pattern the same across the tables. */
  void (*on_state_change)(uint64_t handle, CoreBuffer state, void* out, CallStatus* status);
  void (*on_peers_update)(uint64_t handle, CoreBuffer peers, void* out, CallStatus* status);
  void (*on_networks_update)(uint64_t handle, CoreBuffer networks, void* out, CallStatus* status);
} PlatformCallbackTable;

typedef struct ConnectionListenerCallbackTable {
  CallbackFreeFn free;
  CallbackCloneFn clone;
  /* Two buffers by value, in the order fqdn, ip. Both have the same type, so swapped arguments
     would compile. */
  void (*on_address_changed)(uint64_t handle, CoreBuffer fqdn, CoreBuffer ip, void* out,
                             CallStatus* status);
  void (*on_connected)(uint64_t handle, void* out, CallStatus* status);
  void (*on_connecting)(uint64_t handle, void* out, CallStatus* status);
  void (*on_disconnecting)(uint64_t handle, void* out, CallStatus* status);
  void (*on_disconnected)(uint64_t handle, void* out, CallStatus* status);
  void (*on_peers_list_changed)(uint64_t handle, int64_t number_of_peers, void* out,
                                CallStatus* status);
  void (*on_policy_verified)(uint64_t handle, void* out, CallStatus* status);
} ConnectionListenerCallbackTable;

typedef struct AuthCallbacksCallbackTable {
  CallbackFreeFn free;
  CallbackCloneFn clone;
  void (*open_url)(uint64_t handle, CoreBuffer url, void* out, CallStatus* status);
  void (*show_device_code)(uint64_t handle, CoreBuffer verification_url, CoreBuffer user_code,
                           void* out, CallStatus* status);
  void (*on_error)(uint64_t handle, CoreBuffer error, void* out, CallStatus* status);
} AuthCallbacksCallbackTable;

/* Takes neither a status nor a buffer, so a host can ask for the number before it relies on the
   layout of either. The records themselves carry no version field. */
uint32_t orvane_client_core_contract_version(void);

/* Buffers owned by the core's allocator. */
CoreBuffer orvane_client_core_buffer_alloc(uint64_t size, CallStatus* status);
CoreBuffer orvane_client_core_buffer_from_bytes(BorrowedBytes bytes, CallStatus* status);
/* Takes the record by value and so cannot clear the caller's copy, which holds a dead pointer
   afterwards. */
void orvane_client_core_buffer_free(CoreBuffer buffer, CallStatus* status);
/* Continue with the returned record, not the one passed in: growing an allocation can move its
   data. */
CoreBuffer orvane_client_core_buffer_reserve(CoreBuffer buffer, uint64_t additional,
                                             CallStatus* status);

/* Pending asynchronous calls, four functions per result kind. */
#define ORVANE_FUTURE_FUNCTIONS(kind, type)                                                    \
  void orvane_client_core_future_poll_##kind(CoreFuture future, ContinuationCallback callback, \
                                             uint64_t callback_data);                          \
  type orvane_client_core_future_complete_##kind(CoreFuture future, CallStatus* status);       \
  void orvane_client_core_future_free_##kind(CoreFuture future);                               \
  void orvane_client_core_future_cancel_##kind(CoreFuture future);

/* Each line declares one family, such as orvane_client_core_future_poll_u8 and a complete_u8 that
   returns uint8_t. Twelve kinds with four functions each make 48 declarations; for the kind void,
   complete returns nothing and just fills the status. */
ORVANE_FUTURE_FUNCTIONS(u8, uint8_t)
ORVANE_FUTURE_FUNCTIONS(i8, int8_t)
ORVANE_FUTURE_FUNCTIONS(u16, uint16_t)
ORVANE_FUTURE_FUNCTIONS(i16, int16_t)
ORVANE_FUTURE_FUNCTIONS(u32, uint32_t)
ORVANE_FUTURE_FUNCTIONS(i32, int32_t)
ORVANE_FUTURE_FUNCTIONS(u64, uint64_t)
ORVANE_FUTURE_FUNCTIONS(i64, int64_t)
ORVANE_FUTURE_FUNCTIONS(f32, float)
ORVANE_FUTURE_FUNCTIONS(f64, double)
ORVANE_FUTURE_FUNCTIONS(buffer, CoreBuffer)
ORVANE_FUTURE_FUNCTIONS(void, void)
#undef ORVANE_FUTURE_FUNCTIONS

/* Free functions. */
CoreBuffer orvane_client_core_fn_func_version(CallStatus* status);
CoreBuffer orvane_client_core_fn_func_binding_smoke(CoreBuffer config, CallStatus* status);
void orvane_client_core_fn_func_set_persistent_hostname(CoreBuffer name, CallStatus* status);

/* Callback interfaces: registration, and clone, free and operations of core-made objects. */
void orvane_client_core_fn_init_callback_vtable_platform(const PlatformCallbackTable* table);
/* Only a pointer is passed, with no size, so the host's table must have exactly the members
   declared above. */
void orvane_client_core_fn_init_callback_vtable_connectionlistener(
    const ConnectionListenerCallbackTable* table);
void orvane_client_core_fn_init_callback_vtable_authcallbacks(
    const AuthCallbacksCallbackTable* table);

/* Clone and free come in pairs per object type. Since handles are plain uint64_t, passing one to
   another type's function compiles, and the caller must keep them apart. */
uint64_t orvane_client_core_fn_clone_platform(uint64_t handle, CallStatus* status);
void orvane_client_core_fn_free_platform(uint64_t handle, CallStatus* status);
uint64_t orvane_client_core_fn_clone_connectionlistener(uint64_t handle, CallStatus* status);
void orvane_client_core_fn_free_connectionlistener(uint64_t handle, CallStatus* status);
uint64_t orvane_client_core_fn_clone_authcallbacks(uint64_t handle, CallStatus* status);
void orvane_client_core_fn_free_authcallbacks(uint64_t handle, CallStatus* status);

/* Same operation as the table member, but with the result as return value instead of through
   `out`. */
int8_t orvane_client_core_fn_method_platform_protect_socket(uint64_t handle, int32_t fd,
                                                            CallStatus* status);
int32_t orvane_client_core_fn_method_platform_configure_tunnel(uint64_t handle, CoreBuffer config,
                                                               CallStatus* status);
void orvane_client_core_fn_method_platform_on_state_change(uint64_t handle, CoreBuffer state,
                                                           CallStatus* status);
void orvane_client_core_fn_method_platform_on_peers_update(uint64_t handle, CoreBuffer peers,
                                                           CallStatus* status);
void orvane_client_core_fn_method_platform_on_networks_update(uint64_t handle, CoreBuffer networks,
                                                              CallStatus* status);
void orvane_client_core_fn_method_connectionlistener_on_address_changed(uint64_t handle,
                                                                        CoreBuffer fqdn,
                                                                        CoreBuffer ip,
                                                                        CallStatus* status);
void orvane_client_core_fn_method_connectionlistener_on_connected(uint64_t handle,
                                                                  CallStatus* status);
void orvane_client_core_fn_method_connectionlistener_on_connecting(uint64_t handle,
                                                                   CallStatus* status);
void orvane_client_core_fn_method_connectionlistener_on_disconnecting(uint64_t handle,
                                                                      CallStatus* status);
void orvane_client_core_fn_method_connectionlistener_on_disconnected(uint64_t handle,
                                                                     CallStatus* status);
void orvane_client_core_fn_method_connectionlistener_on_peers_list_changed(uint64_t handle,
                                                                           int64_t number_of_peers,
                                                                           CallStatus* status);
void orvane_client_core_fn_method_connectionlistener_on_policy_verified(uint64_t handle,
                                                                        CallStatus* status);
void orvane_client_core_fn_method_authcallbacks_open_url(uint64_t handle, CoreBuffer url,
                                                         CallStatus* status);
void orvane_client_core_fn_method_authcallbacks_show_device_code(uint64_t handle,
                                                                 CoreBuffer verification_url,
                                                                 CoreBuffer user_code,
                                                                 CallStatus* status);
void orvane_client_core_fn_method_authcallbacks_on_error(uint64_t handle, CoreBuffer error,
                                                         CallStatus* status);

/* TotpSetup. */
uint64_t orvane_client_core_fn_clone_totpsetup(uint64_t handle, CallStatus* status);
void orvane_client_core_fn_free_totpsetup(uint64_t handle, CallStatus* status);
CoreBuffer orvane_client_core_fn_method_totpsetup_secret(uint64_t handle, CallStatus* status);
CoreBuffer orvane_client_core_fn_method_totpsetup_uri(uint64_t handle, CallStatus* status);

/* Text forms of the records, for logs. */
#define ORVANE_TRAIT_DEBUG(record)                                                      \
  CoreBuffer orvane_client_core_fn_method_##record##_trait_debug(CoreBuffer self_value, \
                                                                 CallStatus* status);
/* The record arrives serialised in a CoreBuffer, not as a handle. This line declares
   orvane_client_core_fn_method_connectiondiag_trait_debug, and the lines below follow the same
   pattern. */
ORVANE_TRAIT_DEBUG(connectiondiag)
ORVANE_TRAIT_DEBUG(controlplanediag)
ORVANE_TRAIT_DEBUG(diagnostics)
ORVANE_TRAIT_DEBUG(domaininfo)
ORVANE_TRAIT_DEBUG(hostdnsdiag)
ORVANE_TRAIT_DEBUG(networkinfo)
ORVANE_TRAIT_DEBUG(nsgroupdiag)
ORVANE_TRAIT_DEBUG(peerinfo)
ORVANE_TRAIT_DEBUG(ssoidentity)
ORVANE_TRAIT_DEBUG(systeminfo)
ORVANE_TRAIT_DEBUG(tenantblockdiag)
ORVANE_TRAIT_DEBUG(tenantchoices)
ORVANE_TRAIT_DEBUG(tenantinfo)
ORVANE_TRAIT_DEBUG(tunnelconfig)
#undef ORVANE_TRAIT_DEBUG

#ifdef __cplusplus
}
#endif

#endif
