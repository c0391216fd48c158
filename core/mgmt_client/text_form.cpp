/*
 * Renders a protobuf message as one line of readable text through reflection, leaving out the
 * values of fields marked sensitive. text_form starts render on the outer message; render walks
 * the fields and hands each value to scalar, which calls render again for nested messages. Enum
 * values go through enum_value_text, which shortens their names.
 */
#include "core/mgmt_client/text_form.h"

#include <cctype>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/reflection.h>

#include "proto/control/control.pb.h"

namespace orvane::mgmt_client::proto {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Splits before every capital but the first: DeviceState becomes DEVICE_STATE, while OSKind
// becomes O_S_KIND.
std::string screaming(const std::string& camel) {
  std::string out;
  for (std::size_t i = 0; i < camel.size(); ++i) {
    const char c = camel[i];
    if (i > 0 && std::isupper(static_cast<unsigned char>(c))) out += '_';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

bool sensitive(const FieldDescriptor& field) {
  return field.options().GetExtension(orvane::control::v1::sensitive);
}

void render(const Message& message, std::string& out);

void scalar(const Message& m, const Reflection& r, const FieldDescriptor& f, int index,
            std::string& out) {
  // A negative index marks a singular field; otherwise it selects one element of a repeated field.
  // Reflection has separate getters for the two, and using the wrong one is a fatal error.
  const bool rep = index >= 0;
  switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      out += std::to_string(rep ? r.GetRepeatedInt32(m, &f, index) : r.GetInt32(m, &f));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      out += std::to_string(rep ? r.GetRepeatedInt64(m, &f, index) : r.GetInt64(m, &f));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      out += std::to_string(rep ? r.GetRepeatedUInt32(m, &f, index) : r.GetUInt32(m, &f));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      out += std::to_string(rep ? r.GetRepeatedUInt64(m, &f, index) : r.GetUInt64(m, &f));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      out += (rep ? r.GetRepeatedBool(m, &f, index) : r.GetBool(m, &f)) ? "true" : "false";
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      out += enum_value_text(*f.enum_type(),
                             rep ? r.GetRepeatedEnumValue(m, &f, index) : r.GetEnumValue(m, &f));
      break;
    case FieldDescriptor::CPPTYPE_STRING: {
      // The returned reference may point into the message or into scratch, so scratch has to live
      // as long as value is used.
      std::string scratch;
      const std::string& value = rep ? r.GetRepeatedStringReference(m, &f, index, &scratch)
                                     : r.GetStringReference(m, &f, &scratch);
      // Bytes fields show only their length, whether marked sensitive or not.
      if (f.type() == FieldDescriptor::TYPE_BYTES) {
        out += "<" + std::to_string(value.size()) + " bytes>";
      } else {
        out += '"';
        out += value;
        out += '"';
      }
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      render(rep ? r.GetRepeatedMessage(m, &f, index) : r.GetMessage(m, &f), out);
      break;
    default:
      break;
  }
}

void render(const Message& message, std::string& out) {
  const auto& d = *message.GetDescriptor();
  const auto& r = *message.GetReflection();
  out += d.name();
  out += " {";
  bool first = true;
  for (int i = 0; i < d.field_count(); ++i) {
    const auto& f = *d.field(i);
    // HasField is false for a proto3 field without explicit presence that holds its default, so a
    // plain zero or empty string is left out.
    const bool present = f.is_repeated() ? r.FieldSize(message, &f) > 0 : r.HasField(message, &f);
    if (!present) continue;
    out += first ? " " : ", ";
    first = false;
    out += f.name();
    out += ": ";
    if (f.is_repeated()) {
      const int n = r.FieldSize(message, &f);
      // Tested before any element is read. The count still shows, as in "[3 redacted]", and a
      // sensitive message field is hidden with everything below it.
      if (sensitive(f)) {
        out += "[" + std::to_string(n) + " redacted]";
        continue;
      }
      out += '[';
      for (int k = 0; k < n; ++k) {
        if (k > 0) out += ", ";
        scalar(message, r, f, k, out);
      }
      out += ']';
    } else if (sensitive(f)) {
      out += "[redacted]";
    } else {
      scalar(message, r, f, -1, out);
    }
  }
  // A message with no present fields ends as "Name {}", one with fields as "Name { a: 1 }".
  out += first ? "}" : " }";
}

}  // namespace

std::string enum_value_text(const google::protobuf::EnumDescriptor& type, int value) {
  const auto* v = type.FindValueByNumber(value);
  // A number the schema does not know, perhaps from a newer peer, is printed as a decimal.
  if (v == nullptr) return std::to_string(value);
  std::string name = v->name();
  const auto prefix = screaming(type.name()) + "_";
  // For a type LoginKind, LOGIN_KIND_SETUP_KEY loses LOGIN_KIND_ and then becomes SetupKey. A name
  // without the prefix is converted whole.
  if (name.rfind(prefix, 0) == 0) name = name.substr(prefix.size());
  std::string out;
  bool upper = true;
  for (char c : name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper ? c : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = false;
  }
  return out;
}

std::string text_form(const Message& message) {
  std::string out;
  render(message, out);
  return out;
}

}  // namespace orvane::mgmt_client::proto
