/*
 * Compares the selection records, checks revision texts and converts the records to and from JSON.
 * Text fields are compared through contract::unicodeEqual instead of plain string equality, and
 * the record comparisons build on one another from the operation up to the publication. Writers
 * and readers use the same key names, so a key has to change on both sides together. Readers take
 * a revision as plain text; its canonical form is tested separately by parseRevision.
 */
#include "platform/provider/core/selection_records.h"

#include <arpa/inet.h>

#include "contract/unicode.h"
#include "platform/provider/core/json_null.h"

namespace orvane::provider {

using contract::unicodeEqual;
using contract::unicodeEqualOptional;

namespace {
// Order counts: {"a","b"} and {"b","a"} are different requests. The size test comes first so that
// b[i] stays within bounds.
bool idsEqual(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!unicodeEqual(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace

// Any value other than generic yields "replaceGateway", so a new enumerator needs its own branch
// here and in the matching readJson.
std::string_view wireName(SelectionInteraction interaction) {
  return interaction == SelectionInteraction::generic ? "generic" : "replaceGateway";
}

// Accepts exactly one spelling per number, so equal revisions also have equal texts. Empty text,
// "007" and "+7" give nullopt; "0" and "7" pass.
std::optional<std::uint64_t> SelectionRequestContext::parseRevision(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // The size condition lets the single "0" through while refusing "00" and "01".
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    // Only ASCII digits: a byte outside them (a sign, a blank, a digit of another script in
    // UTF-8) refuses the text.
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. The maximum is
    // 18446744073709551615: with value 1844674407370955161, a next digit 5 gives a bound of
    // 1844674407370955161 and passes, while digit 6 gives 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The revision is compared as text and not parsed, so equality says nothing about whether it is a
// valid number.
bool operator==(const SelectionRequestContext& a, const SelectionRequestContext& b) {
  return unicodeEqual(a.operationId, b.operationId) && unicodeEqual(a.ownerToken, b.ownerToken) &&
         unicodeEqual(a.revision, b.revision) && a.interaction == b.interaction;
}

bool operator==(const NetworkMutation& a, const NetworkMutation& b) {
  // Must come first: with equal indexes the std::get calls on b below cannot throw.
  if (a.value.index() != b.value.index()) return false;
  if (const auto* s = std::get_if<NetworkMutation::Select>(&a.value)) {
    const auto& t = std::get<NetworkMutation::Select>(b.value);
    return s->append == t.append && idsEqual(s->ids, t.ids);
  }
  if (const auto* d = std::get_if<NetworkMutation::Deselect>(&a.value)) {
    return idsEqual(d->ids, std::get<NetworkMutation::Deselect>(b.value).ids);
  }
  // SelectAll and DeselectAll have no fields, so the same alternative already means the same
  // mutation.
  return true;
}

bool operator==(const SelectionOperation& a, const SelectionOperation& b) {
  return unicodeEqual(a.operationId, b.operationId) && unicodeEqual(a.ownerToken, b.ownerToken) &&
         unicodeEqual(a.revision, b.revision) && unicodeEqual(a.state, b.state) &&
         unicodeEqual(a.outcome, b.outcome) && unicodeEqualOptional(a.errorCode, b.errorCode) &&
         unicodeEqualOptional(a.message, b.message) && a.receipt == b.receipt;
}

bool operator==(const SelectionMetadata& a, const SelectionMetadata& b) {
  return a.protocolVersion == b.protocolVersion && unicodeEqualOptional(a.ownerToken, b.ownerToken) &&
         unicodeEqual(a.revision, b.revision) && a.gatewayAvailable == b.gatewayAvailable &&
         unicodeEqualOptional(a.unavailableReason, b.unavailableReason) && a.operation == b.operation;
}

// The networks are compared in sequence, so the same routes in another order make a different
// publication.
bool operator==(const NetworksPublication& a, const NetworksPublication& b) {
  return a.networks == b.networks && unicodeEqualOptional(a.refreshError, b.refreshError) &&
         a.selection == b.selection && a.receipt == b.receipt;
}

bool GatewayRouteClass::isIPv6Default(std::string_view network) {
  auto slash = network.find('/');
  if (slash == std::string_view::npos) return false;
  if (network.substr(slash + 1) != "0") return false;
  // inet_pton needs a terminated string, which a slice of a string_view does not provide.
  std::string address(network.substr(0, slash));
  in6_addr out{};
  // The parsed address is discarded. Success is exactly 1; 0 means malformed text and -1 an
  // unsupported family, so a plain truth test would be wrong.
  return ::inet_pton(AF_INET6, address.c_str(), &out) == 1;
}

// JSON coding.

using contract::JsonIn;
using contract::JsonOut;
using contract::ObjectReader;
using contract::ObjectWriter;
using contract::Path;
using contract::Tag;

void writeJson(JsonOut& out, const SelectionRequestContext& value) {
  ObjectWriter o(out);
  o.put("operationId", value.operationId);
  o.put("ownerToken", value.ownerToken);
  o.put("revision", value.revision);
  o.put("interaction", std::string(wireName(value.interaction)));
}

void writeJson(JsonOut& out, const SelectionOperation& value) {
  ObjectWriter o(out);
  o.put("operationId", value.operationId);
  o.put("ownerToken", value.ownerToken);
  o.put("revision", value.revision);
  o.put("state", value.state);
  o.put("outcome", value.outcome);
  // The optional fields go through putOrNull, the mandatory ones through put; the reader below
  // makes the same split with optional and required.
  putOrNull(o, "errorCode", value.errorCode);
  putOrNull(o, "message", value.message);
  putOrNull(o, "receipt", value.receipt);
}

void writeJson(JsonOut& out, const SelectionMetadata& value) {
  ObjectWriter o(out);
  o.put("protocolVersion", value.protocolVersion);
  putOrNull(o, "ownerToken", value.ownerToken);
  o.put("revision", value.revision);
  o.put("gatewayAvailable", value.gatewayAvailable);
  putOrNull(o, "unavailableReason", value.unavailableReason);
  putOrNull(o, "operation", value.operation);
}

// The match is exact and case-sensitive. Unknown text ends in contract::corrupt instead of falling
// back to generic, which would turn a misspelt gateway request into an ordinary one.
SelectionInteraction readJson(Tag<SelectionInteraction>, const JsonIn& json, Path& path) {
  auto text = contract::readStringRef(json, path);
  if (text == "generic") return SelectionInteraction::generic;
  if (text == "replaceGateway") return SelectionInteraction::replaceGateway;
  contract::corrupt(path, "Cannot initialize the enumeration from an unknown text.");
}

SelectionRequestContext readJson(Tag<SelectionRequestContext>, const JsonIn& json, Path& path) {
  ObjectReader o(json, path);
  SelectionRequestContext c;
  c.operationId = o.required<std::string>("operationId");
  c.ownerToken = o.required<std::string>("ownerToken");
  // Stored unchecked: text such as "007" decodes here and is refused later, when parseRevision is
  // applied.
  c.revision = o.required<std::string>("revision");
  c.interaction = o.required<SelectionInteraction>("interaction");
  return c;
}

SelectionOperation readJson(Tag<SelectionOperation>, const JsonIn& json, Path& path) {
  ObjectReader o(json, path);
  SelectionOperation op;
  op.operationId = o.required<std::string>("operationId");
  op.ownerToken = o.required<std::string>("ownerToken");
  op.revision = o.required<std::string>("revision");
  op.state = o.required<std::string>("state");
  op.outcome = o.required<std::string>("outcome");
  op.errorCode = o.optional<std::string>("errorCode");
  op.message = o.optional<std::string>("message");
  op.receipt = o.optional<contract::SelectionReceiptDTO>("receipt");
  return op;
}

SelectionMetadata readJson(Tag<SelectionMetadata>, const JsonIn& json, Path& path) {
  ObjectReader o(json, path);
  SelectionMetadata m;
  // Any integer of this type is taken; the value is not compared with the default of 1 here.
  m.protocolVersion = o.required<std::int64_t>("protocolVersion");
  m.ownerToken = o.optional<std::string>("ownerToken");
  m.revision = o.required<std::string>("revision");
  m.gatewayAvailable = o.required<bool>("gatewayAvailable");
  m.unavailableReason = o.optional<std::string>("unavailableReason");
  m.operation = o.optional<SelectionOperation>("operation");
  return m;
}

}  // namespace orvane::provider
