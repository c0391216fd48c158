/*
 * Turns an error code into its enumerator's name, returned as a view of a string literal, so
 * callers may keep it without owning a buffer.
 */
#include "lib/wireguard/error.h"

namespace wg {

std::string_view error_name(Error error) noexcept {
  // There is no default case, which lets compilers warn when a new enumerator lacks a name here.
  switch (error) {
    case Error::DestinationBufferTooSmall:
      return "DestinationBufferTooSmall";
    case Error::IncorrectPacketLength:
      return "IncorrectPacketLength";
    case Error::UnexpectedPacket:
      return "UnexpectedPacket";
    case Error::WrongPacketType:
      return "WrongPacketType";
    case Error::WrongIndex:
      return "WrongIndex";
    case Error::WrongKey:
      return "WrongKey";
    case Error::InvalidTai64nTimestamp:
      return "InvalidTai64nTimestamp";
    case Error::WrongTai64nTimestamp:
      return "WrongTai64nTimestamp";
    case Error::InvalidMac:
      return "InvalidMac";
    case Error::InvalidAeadTag:
      return "InvalidAeadTag";
    case Error::InvalidCounter:
      return "InvalidCounter";
    case Error::DuplicateCounter:
      return "DuplicateCounter";
    case Error::InvalidPacket:
      return "InvalidPacket";
    case Error::NoCurrentSession:
      return "NoCurrentSession";
    case Error::ConnectionExpired:
      return "ConnectionExpired";
    case Error::UnderLoad:
      return "UnderLoad";
  }
  // Reached only by a value outside the enumerators, such as one cast from an arbitrary byte.
  return "Unknown";
}

}  // namespace wg
