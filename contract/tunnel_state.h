// The tunnel's state as the provider reports it and the desktop application tracks it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "contract/codec.h"
#include "contract/date.h"
#include "contract/storage_migration_reason.h"

namespace orvane::contract {

// Holds the tunnel's current state as exactly one of eight alternatives, each with only the data
// that belongs to it. Values are made through the static factories or by implicit conversion from
// an alternative, and read through value(). A failed state contains a FailureReason, which is
// built on the same pattern. The order of alternatives in both variants is part of the contract
// with the codec, which maps the variant index to the wire type.
class TunnelState {
 public:
  // Defined ahead of the states because Failed holds it by value and needs the complete type.
  class FailureReason {
   public:
    struct Engine {
      // Appears in log labels, unlike message, so it should hold nothing that must stay out of
      // logs.
      std::string code;
      std::string message;
      bool operator==(const Engine&) const = default;
    };
    // Carries no data, but still needs its own equality for the variant's comparison to compile.
    struct NoTenantMemberships {
      bool operator==(const NoTenantMemberships&) const = default;
    };
    struct OrganizationRejected {
      bool operator==(const OrganizationRejected&) const = default;
    };
    struct Stranded {
      // Absent when there is no previous account to name; the target is required.
      std::optional<std::string> previousAccountId;
      std::string targetAccountId;
      bool operator==(const Stranded&) const = default;
    };
    struct StorageMigrationRequired {
      StorageMigrationReasonDTO reason;
      bool operator==(const StorageMigrationRequired&) const = default;
    };
    using Value = std::variant<Engine, NoTenantMemberships, OrganizationRejected, Stranded,
                               StorageMigrationRequired>;

    // Left implicit so that the factories can return a bare alternative. The constraint removes
    // this constructor for types the variant cannot be built from, which keeps unrelated
    // conversions out of overload resolution.
    template <typename Case>
    requires std::is_constructible_v<Value, Case> FailureReason(Case value)
        : value_(std::move(value)) {}
    static FailureReason engine(std::string code, std::string message) {
      return Engine{std::move(code), std::move(message)};
    }
    static FailureReason noTenantMemberships() { return NoTenantMemberships{}; }
    static FailureReason organizationRejected() { return OrganizationRejected{}; }
    static FailureReason stranded(std::optional<std::string> previousAccountId,
                                  std::string targetAccountId) {
      return Stranded{std::move(previousAccountId), std::move(targetAccountId)};
    }
    static FailureReason storageMigrationRequired(StorageMigrationReasonDTO reason) {
      return StorageMigrationRequired{reason};
    }

    const Value& value() const { return value_; }
    std::string logLabel() const;
    // Same text as logLabel, so printing a reason through either description keeps the account ids
    // redacted.
    std::string description() const { return logLabel(); }
    std::string debugDescription() const { return logLabel(); }

    bool operator==(const FailureReason&) const = default;

   private:
    // With no default constructor, a reason always starts from a chosen alternative. Failed
    // inherits that limit through its member.
    Value value_;
  };

  struct Disconnected {
    bool operator==(const Disconnected&) const = default;
  };
  struct Connecting {
    bool operator==(const Connecting&) const = default;
  };
  struct Connected {
    std::optional<Date> since;
    bool operator==(const Connected&) const = default;
  };
  struct Disconnecting {
    bool operator==(const Disconnecting&) const = default;
  };
  struct SignInRequired {
    bool operator==(const SignInRequired&) const = default;
  };
  struct Offline {
    bool operator==(const Offline&) const = default;
  };
  struct Failed {
    FailureReason reason;
    bool operator==(const Failed&) const = default;
  };
  struct RoutesChanged {
    // Counts start at zero, so a default RoutesChanged reports no change.
    std::int64_t added = 0;
    std::int64_t removed = 0;
    bool operator==(const RoutesChanged&) const = default;
  };
  using Value = std::variant<Disconnected, Connecting, Connected, Disconnecting, SignInRequired,
                             Offline, Failed, RoutesChanged>;

  template <typename Case>
  requires std::is_constructible_v<Value, Case> TunnelState(Case value)
      : value_(std::move(value)) {}
  static TunnelState disconnected() { return Disconnected{}; }
  static TunnelState connecting() { return Connecting{}; }
  static TunnelState connected(std::optional<Date> since) { return Connected{since}; }
  static TunnelState disconnecting() { return Disconnecting{}; }
  static TunnelState signInRequired() { return SignInRequired{}; }
  static TunnelState offline() { return Offline{}; }
  static TunnelState failed(FailureReason reason) { return Failed{std::move(reason)}; }
  static TunnelState routesChanged(std::int64_t added, std::int64_t removed) {
    return RoutesChanged{added, removed};
  }

  const Value& value() const { return value_; }
  std::string logLabel() const;
  std::string description() const { return logLabel(); }
  std::string debugDescription() const { return logLabel(); }

  // Compares the alternative and then its data: two connected states with different since values
  // are unequal.
  bool operator==(const TunnelState&) const = default;

 private:
  Value value_;
};

ORVANE_CONTRACT_DECLARE_JSON(TunnelState)
ORVANE_CONTRACT_DECLARE_JSON(TunnelState::FailureReason)

}  // namespace orvane::contract
