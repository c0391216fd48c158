/*
 * Turns tunnel states and failure reasons into JSON and into short log labels. Both types wrap a
 * variant, and the private kind enums give each alternative its "type" text by way of its index.
 * Writers cast that index to a kind; readers switch on the decoded kind and call the matching
 * factory. A failed state nests a failure reason, so its codec and its label both delegate to the
 * reason's own.
 */
#include "contract/tunnel_state.h"

#include "contract/codecs.h"

namespace orvane::contract {
namespace {

// Must list the kinds in the order of the alternatives in TunnelState::Value. Failed is
// alternative 6 there, and value 6 here is failed; reordering either side alone would write wrong
// types without a compile error.
enum class StateKind {
  disconnected,
  connecting,
  connected,
  disconnecting,
  signInRequired,
  offline,
  failed,
  routesChanged,
};
// Bound in the same way to FailureReason::Value, where Stranded has index 3.
enum class ReasonKind {
  engine,
  noTenantMemberships,
  organizationRejected,
  stranded,
  storageMigrationRequired
};

}  // namespace

// Placed outside the unnamed namespace because a specialisation must be declared in a namespace
// that encloses its template.
template <>
struct EnumText<StateKind> {
  static constexpr std::array<std::string_view, 8> names{
      "disconnected",   "connecting", "connected", "disconnecting",
      "signInRequired", "offline",    "failed",    "routesChanged"};
};
template <>
struct EnumText<ReasonKind> {
  static constexpr std::array<std::string_view, 5> names{"engine", "noTenantMemberships",
                                                         "organizationRejected", "stranded",
                                                         "storageMigrationRequired"};
};

namespace {

// Merges several lambdas into one callable for std::visit; the using declaration brings all their
// call operators into one overload set.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// There is no catch-all lambda, so a new alternative fails to compile until its label is chosen.
// The engine label carries the code but leaves out the message.
std::string TunnelState::FailureReason::logLabel() const {
  return std::visit(
      Overloaded{
          [](const Engine& e) { return "engine(code:" + e.code + ")"; },
          [](const NoTenantMemberships&) { return std::string("noTenantMemberships"); },
          [](const OrganizationRejected&) { return std::string("organizationRejected"); },
          [](const Stranded&) {
            // Account ids stay out of logs. The text is constant, so it does not even show whether
            // a previous account was present.
            return std::string("stranded(previousAccountId:<redacted>,targetAccountId:<redacted>)");
          },
          [](const StorageMigrationRequired& s) {
            return "storageMigrationRequired(" + std::string(rawValue(s.reason)) + ")";
          },
      },
      value_);
}

std::string TunnelState::logLabel() const {
  if (const auto* failed = std::get_if<Failed>(&value_)) {
    return "failed(" + failed->reason.logLabel() + ")";
  }
  if (const auto* routes = std::get_if<RoutesChanged>(&value_)) {
    return "routesChanged(added:" + std::to_string(routes->added) +
           ",removed:" + std::to_string(routes->removed) + ")";
  }
  // States without a special label use their wire text, so index 5 gives "offline". A connected
  // state therefore logs no start time.
  return std::string(rawValue(static_cast<StateKind>(value_.index())));
}

TunnelState::FailureReason readJson(Tag<TunnelState::FailureReason>, const JsonIn& json,
                                    Path& path) {
  using R = TunnelState::FailureReason;
  ObjectReader object(json, path);
  switch (object.required<ReasonKind>("type")) {
    case ReasonKind::engine: {
      // Read into a local first because the evaluation order of function arguments is unspecified;
      // this fixes code before message.
      auto code = object.required<std::string>("code");
      return R::engine(std::move(code), object.required<std::string>("message"));
    }
    case ReasonKind::noTenantMemberships:
      return R::noTenantMemberships();
    case ReasonKind::organizationRejected:
      return R::organizationRejected();
    case ReasonKind::stranded: {
      auto previous = object.optional<std::string>("previousAccountId");
      return R::stranded(std::move(previous), object.required<std::string>("targetAccountId"));
    }
    case ReasonKind::storageMigrationRequired:
      return R::storageMigrationRequired(object.required<StorageMigrationReasonDTO>("reason"));
  }
  // Every named kind returns above, so this is reached only by a value outside the enum.
  corrupt(path);
}

void writeJson(JsonOut& out, const TunnelState::FailureReason& reason) {
  using R = TunnelState::FailureReason;
  ObjectWriter object(out);
  object.put("type", static_cast<ReasonKind>(reason.value().index()));
  // The generic lambda takes the alternatives that have no fields. It would also accept a new
  // alternative that has some, writing only its type, so such a case needs its own lambda here.
  std::visit(Overloaded{
                 [&](const R::Engine& e) {
                   object.put("code", e.code);
                   object.put("message", e.message);
                 },
                 [&](const R::Stranded& s) {
                   object.putOptional("previousAccountId", s.previousAccountId);
                   object.put("targetAccountId", s.targetAccountId);
                 },
                 [&](const R::StorageMigrationRequired& s) { object.put("reason", s.reason); },
                 [](const auto&) {},
             },
             reason.value());
}

TunnelState readJson(Tag<TunnelState>, const JsonIn& json, Path& path) {
  ObjectReader object(json, path);
  switch (object.required<StateKind>("type")) {
    case StateKind::disconnected:
      return TunnelState::disconnected();
    case StateKind::connecting:
      return TunnelState::connecting();
    case StateKind::connected:
      // The time is optional: a connected state without "since" still decodes.
      return TunnelState::connected(object.optional<Date>("since"));
    case StateKind::disconnecting:
      return TunnelState::disconnecting();
    case StateKind::signInRequired:
      return TunnelState::signInRequired();
    case StateKind::offline:
      return TunnelState::offline();
    case StateKind::failed:
      return TunnelState::failed(object.required<TunnelState::FailureReason>("reason"));
    case StateKind::routesChanged: {
      auto added = object.required<std::int64_t>("added");
      return TunnelState::routesChanged(added, object.required<std::int64_t>("removed"));
    }
  }
  corrupt(path);
}

void writeJson(JsonOut& out, const TunnelState& state) {
  ObjectWriter object(out);
  object.put("type", static_cast<StateKind>(state.value().index()));
  // Only three states carry data. The other five are complete once "type" is written.
  if (const auto* connected = std::get_if<TunnelState::Connected>(&state.value())) {
    object.putOptional("since", connected->since);
  } else if (const auto* failed = std::get_if<TunnelState::Failed>(&state.value())) {
    object.put("reason", failed->reason);
  } else if (const auto* routes = std::get_if<TunnelState::RoutesChanged>(&state.value())) {
    object.put("added", routes->added);
    object.put("removed", routes->removed);
  }
}

ORVANE_CONTRACT_JSON(StorageMigrationReasonDTO)
ORVANE_CONTRACT_JSON(TunnelState)
ORVANE_CONTRACT_JSON(TunnelState::FailureReason)

}  // namespace orvane::contract
