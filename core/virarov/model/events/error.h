// The engine's error: thirteen cases, each with a fixed message text and a kind label that log
// events print when the text might carry a server's words. No case has an underlying cause.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/virarov/model/events/one_of.h"
#include "core/virarov/model/netmap/policy.h"
#include "core/virarov/model/platform/records.h"

namespace orvane::virarov::model::error {

using Duration = std::chrono::nanoseconds;

struct NotImplemented {
  std::string feature;
  friend bool operator==(const NotImplemented&, const NotImplemented&) = default;
};
struct Platform {
  platform::PlatformError error;
  friend bool operator==(const Platform&, const Platform&) = default;
};
struct Policy {
  netmap::PolicyError error = netmap::PolicyError::MissingAuthority;
  friend bool operator==(const Policy&, const Policy&) = default;
};
struct ActorClosed {
  friend bool operator==(const ActorClosed&, const ActorClosed&) = default;
};
struct QueueFull {
  friend bool operator==(const QueueFull&, const QueueFull&) = default;
};
struct Lifecycle {
  std::string stage;
  std::string reason;
  friend bool operator==(const Lifecycle&, const Lifecycle&) = default;
};
struct PermissionDenied {
  std::string text;
  friend bool operator==(const PermissionDenied&, const PermissionDenied&) = default;
};
struct RegistrationRequired {
  std::string text;
  friend bool operator==(const RegistrationRequired&, const RegistrationRequired&) = default;
};
struct TenantBlocked {
  platform::TenantBlockReason reason = platform::TenantBlockReason::Suspended;
  std::optional<Duration> retry_after;
  bool after_login = false;  // the block came after a completed login
  friend bool operator==(const TenantBlocked&, const TenantBlocked&) = default;
};
struct ResetConnection {
  std::string text;
  friend bool operator==(const ResetConnection&, const ResetConnection&) = default;
};
struct Transient {
  std::string text;
  friend bool operator==(const Transient&, const Transient&) = default;
};
struct SelectionStorageInvalid {
  friend bool operator==(const SelectionStorageInvalid&, const SelectionStorageInvalid&) = default;
};
struct Cancelled {
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};

struct Error : OneOf<NotImplemented, Platform, Policy, ActorClosed, QueueFull, Lifecycle,
                     PermissionDenied, RegistrationRequired, TenantBlocked, ResetConnection,
                     Transient, SelectionStorageInvalid, Cancelled> {
  using OneOf::OneOf;

  // "lifecycle stage \"CloseConnMgr\" failed: engine actor closed", ...; cases 6, 7, 9 and 10
  // carry their text unchanged, so log the kind label where the text may be a server's.
  std::string message() const;
  // "not implemented", "platform", ..., "cancelled".
  std::string_view kind_label() const;
};

// The case name with its payload in full: texts quoted, reasons and durations as values.
std::string log_form(const Error& value);

}  // namespace orvane::virarov::model::error
