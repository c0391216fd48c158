// Text forms of management messages for logs and debugging. The protocol-buffer runtime's own
// DebugString would print tokens, passwords and keys; this rendering prints every field marked
// sensitive in the schema as "[redacted]" (a list of them as its count), and nothing else here
// may be used to print a management message.
#pragma once

#include <string>

#include <google/protobuf/message.h>

namespace orvane::mgmt_client::proto {

// "Name { field: value, ... }" with the set fields in tag order, enumeration values by name
// ("Online"; an unnamed value as its number), byte strings as their length.
std::string text_form(const google::protobuf::Message& message);

// The value name as the client renders it: "IP_PROTOCOL_TCP" of enum IpProtocol is "Tcp".
std::string enum_value_text(const google::protobuf::EnumDescriptor& type, int value);

}  // namespace orvane::mgmt_client::proto
