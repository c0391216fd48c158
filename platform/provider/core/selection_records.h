// The versioned route-selection records: the context a change request carries, the record of
// one mutation, the metadata published with every network list, and the publication itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contract/codecs.h"
#include "contract/network_resource.h"
#include "contract/selection_receipt.h"

namespace orvane::provider {

// One routed network as the core reports it.
struct NetworkInfo {
  std::string name;  // the route id
  std::string network;
  std::optional<std::string> peer;
  contract::NetworkResource::Status status = contract::NetworkResource::Status::inactive;
  bool selected = false;
  std::vector<contract::DomainInfo> domains;
  // The values are passed by position, so their order has to follow NetworkResource. Reordering
  // fields there could swap two of compatible type without a compile error.
  contract::NetworkResource resource() const { return {name, network, peer, status, selected, domains}; }
  friend bool operator==(const NetworkInfo&, const NetworkInfo&) = default;
};

// The texts for these values live in wireName and in the readJson for this type; a new value must
// be added to both.
enum class SelectionInteraction { generic, replaceGateway };
std::string_view wireName(SelectionInteraction interaction);

// The fields stay as the caller sent them. The revision in particular is text and has to pass
// parseRevision before it can be compared with a counter.
struct SelectionRequestContext {
  std::string operationId;
  std::string ownerToken;
  std::string revision;
  SelectionInteraction interaction = SelectionInteraction::generic;

  // A canonical unsigned 64-bit decimal of ASCII digits: "0", or 1-9 then 0-9.
  static std::optional<std::uint64_t> parseRevision(std::string_view text);
  friend bool operator==(const SelectionRequestContext& a, const SelectionRequestContext& b);
};

// A default-constructed mutation is the first alternative, a Select with no ids and append false,
// and not an empty state.
struct NetworkMutation {
  struct Select {
    std::vector<std::string> ids;
    bool append = false;
  };
  struct Deselect {
    std::vector<std::string> ids;
  };
  struct SelectAll {};
  struct DeselectAll {};
  std::variant<Select, Deselect, SelectAll, DeselectAll> value;
  friend bool operator==(const NetworkMutation& a, const NetworkMutation& b);
};

// State and outcome are free text, so neither the compiler nor the decoder catches a misspelt
// value.
struct SelectionOperation {
  std::string operationId;
  std::string ownerToken;
  std::string revision;
  std::string state;
  std::string outcome;
  std::optional<std::string> errorCode;
  std::optional<std::string> message;
  std::optional<contract::SelectionReceiptDTO> receipt;
  friend bool operator==(const SelectionOperation& a, const SelectionOperation& b);
};

// The default revision is empty text, which parseRevision refuses, so whoever builds the metadata
// must set it.
struct SelectionMetadata {
  std::int64_t protocolVersion = 1;
  std::optional<std::string> ownerToken;
  std::string revision;
  bool gatewayAvailable = false;
  std::optional<std::string> unavailableReason;
  std::optional<SelectionOperation> operation;
  friend bool operator==(const SelectionMetadata& a, const SelectionMetadata& b);
};

// An operation can appear in two places, in selection.operation and in receipt. They are
// independent fields, and equality looks at both.
struct NetworksPublication {
  std::vector<contract::NetworkResource> networks;
  std::optional<std::string> refreshError;
  SelectionMetadata selection;
  std::optional<SelectionOperation> receipt;
  friend bool operator==(const NetworksPublication& a, const NetworksPublication& b);
};

namespace GatewayRouteClass {
// An IPv6 address text, "/", and exactly "0".
bool isIPv6Default(std::string_view network);
}

// JSON coding, for the reply encoder and the request decoder.
void writeJson(contract::JsonOut& out, const SelectionRequestContext& value);
void writeJson(contract::JsonOut& out, const SelectionOperation& value);
void writeJson(contract::JsonOut& out, const SelectionMetadata& value);
SelectionInteraction readJson(contract::Tag<SelectionInteraction>, const contract::JsonIn& json,
                              contract::Path& path);
SelectionRequestContext readJson(contract::Tag<SelectionRequestContext>, const contract::JsonIn& json,
                                 contract::Path& path);
SelectionOperation readJson(contract::Tag<SelectionOperation>, const contract::JsonIn& json,
                            contract::Path& path);
SelectionMetadata readJson(contract::Tag<SelectionMetadata>, const contract::JsonIn& json,
                           contract::Path& path);

// Works for a type that has a writeJson overload; without one the call fails to compile.
template <typename T>
std::string encodeSelectionJson(const T& value) {
  contract::JsonOut out;
  writeJson(out, value);
  return out.take();
}
// Turns the decoder's exceptions into a return value, so callers need no try block for malformed
// input. Other exceptions, such as std::bad_alloc, still pass through.
template <typename T>
tl::expected<T, contract::DecodeError> decodeSelectionJson(std::string_view text) {
  try {
    contract::JsonDocument doc;
    // Has to run before the read below, which starts from entry 0 of the filled document.
    contract::parseBounded(text, doc);
    contract::Path path;
    return contract::readValue<T>(contract::JsonIn(doc, 0), path);
  } catch (const contract::Failure& failure) {
    return tl::unexpected(failure.error);
  }
}

}  // namespace orvane::provider
