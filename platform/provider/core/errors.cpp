/*
 * Turns provider errors into the texts that leave the provider. errorCodeAndMessage visits the
 * Error variant and builds a code and message pair, taking the wording of store errors from
 * SsoStoreError::text. coreCaseName looks at the same variant but answers for core errors alone.
 * The functions keep no state, so they can be called in any order.
 */
#include "platform/provider/core/errors.h"

namespace orvane::provider {

std::string_view SsoStoreError::text() const {
  switch (kind) {
    case Kind::absent:
      return "no credential present";
    case Kind::lifecycleMismatch:
      return "credential lifecycle mismatch";
    case Kind::generationMismatch:
      return "credential generation mismatch";
    case Kind::highWaterRollback:
      return "shared fence rolled back below high-water";
    case Kind::fenceStale:
      return "caller fence is stale";
    case Kind::corruptRecord:
      return "credential record corrupt/unsupported";
    case Kind::oversize:
      return "credential exceeds size bound";
    case Kind::ioFailure:
      return "credential store I/O failure";
    case Kind::lockUnavailable:
      return "credential store lock unavailable";
  }
  // Reached only when kind holds a value outside the enumerators; it then reads the same as
  // ioFailure.
  return "credential store I/O failure";
}

CodeAndMessage errorCodeAndMessage(const Error& error) {
  // One overload per alternative of Error: std::visit does not compile if an alternative is added
  // without its overload here.
  struct Visitor {
    CodeAndMessage operator()(const CoreError& e) const { return {e.caseName, e.message}; }
    CodeAndMessage operator()(const CoreAdapterError& e) const {
      switch (e.kind) {
        case CoreAdapterError::Kind::notImplemented:
          return {"NotImplemented", e.text};
        case CoreAdapterError::Kind::noActiveSession:
          return {"NoActiveSession", "No active core session is running."};
        case CoreAdapterError::Kind::noActiveTenant:
          return {"NoActiveTenant", "No tenant is currently active."};
        case CoreAdapterError::Kind::busy:
          return {"Busy", "The datapath is still owned; disconnect before rewriting saved selections."};
      }
      return {"Engine", "unknown orchestrator error"};
    }
    CodeAndMessage operator()(const SsoStoreError& e) const {
      // text() returns a view, so it is copied into the string that the pair owns.
      return {"Engine", std::string(e.text())};
    }
    CodeAndMessage operator()(const Cancelled&) const { return {"Engine", "the operation was cancelled"}; }
    CodeAndMessage operator()(const SelectionRetired&) const {
      return {"Engine", "the selection request no longer owns the gate"};
    }
    CodeAndMessage operator()(const OtherError& e) const { return {"Engine", e.description}; }
  };
  return std::visit(Visitor{}, error);
}

std::optional<std::string> coreCaseName(const Error& error) {
  if (const auto* core = std::get_if<CoreError>(&error)) {
    // An empty case name counts as none, so callers never receive an empty string.
    if (core->caseName.empty()) return std::nullopt;
    return core->caseName;
  }
  return std::nullopt;
}

}  // namespace orvane::provider
