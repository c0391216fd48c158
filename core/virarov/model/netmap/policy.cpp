/*
 * Supplies the fixed texts and log forms of policy errors, compiled policies and flow keys, and
 * compares two compile results. The switches list the enumerators without a default, so a compiler
 * that warns about unhandled enum values points here when one is added. Records go through LogForm
 * with counts, ports and protocol numbers, while addresses appear only as a family or as redacted.
 */
#include "core/virarov/model/netmap/policy.h"

#include "core/virarov/model/platform/log_form.h"

namespace orvane::virarov::model::netmap {

std::string_view message(PolicyError error) {
  switch (error) {
    case PolicyError::MissingAuthority:
      return "peer policy authority is absent";
    case PolicyError::LocalAddress:
      return "invalid policy local address";
    case PolicyError::PeerAddress:
      return "invalid policy peer address";
    case PolicyError::UnsupportedRule:
      return "unsupported policy rule variant";
    case PolicyError::Port:
      return "invalid policy port selector";
    case PolicyError::TooLarge:
      return "policy input exceeds compiler limits";
    case PolicyError::InconsistentEmpty:
      return "inconsistent explicit-empty policy";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "unsupported policy rule variant";
}

std::string log_form(PolicyError error) {
  switch (error) {
    case PolicyError::MissingAuthority:
      return "MissingAuthority";
    case PolicyError::LocalAddress:
      return "LocalAddress";
    case PolicyError::PeerAddress:
      return "PeerAddress";
    case PolicyError::UnsupportedRule:
      return "UnsupportedRule";
    case PolicyError::Port:
      return "Port";
    case PolicyError::TooLarge:
      return "TooLarge";
    case PolicyError::InconsistentEmpty:
      return "InconsistentEmpty";
  }
  return "UnsupportedRule";
}

std::string log_form(const CompiledPolicy& v) {
  return LogForm("CompiledPolicy")
      .count("rules", v.rules.size())
      .raw("local_family", v.local_address.is_v4() ? "V4" : "V6")
      .finish();
}

// The kinds must match before either side is read, since *a is undefined on an error and error()
// on a policy. Rule lists compare in order, so the same rules in another order count as different.
bool same_policy_result(const PolicyResult& a, const PolicyResult& b) {
  if (a.has_value() != b.has_value()) return false;
  return a.has_value() ? *a == *b : a.error() == b.error();
}

// An ICMP flow with identifier 7 reads: PolicyTuple { src_port: 7, dst_port: 7, src: "[redacted]",
// dst: "[redacted]", protocol: 1 }.
std::string log_form(const PolicyTuple& v) {
  return LogForm("PolicyTuple")
      .number("src_port", v.src_port)
      .number("dst_port", v.dst_port)
      .redacted("src")
      .redacted("dst")
      .number("protocol", v.protocol)
      .finish();
}

}  // namespace orvane::virarov::model::netmap
