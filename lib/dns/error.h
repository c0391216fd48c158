#pragma once

#include <string_view>

namespace dns {

// Why a message, name or record was refused. Texts never quote the input.
enum class Error {
  Truncated,         // the input ends inside a field
  TrailingBytes,     // bytes follow the last record
  BadLabelType,      // a label type other than a plain label or a compression pointer
  LabelTooLong,      // more than 63 bytes
  NameTooLong,       // more than 255 bytes in wire form
  BadPointer,        // a compression pointer that points forward, into itself or into the header
  BadText,           // a name's text form with an empty label or a bad escape
  BadRdata,          // record data that does not fit its type
  MessageTooLong,    // an encoded message over 65,535 bytes
  TooManyRecords,    // more than 65,535 entries in a section
  RdataTooLong,      // record data over 65,535 bytes
};

std::string_view to_text(Error e);

}  // namespace dns
