// Engine error codes. Each has a stable name, printed by callers in their own error texts.
#pragma once

#include <cstdint>
#include <string_view>

namespace wg {

enum class Error : std::uint8_t {
  DestinationBufferTooSmall,
  IncorrectPacketLength,
  UnexpectedPacket,
  WrongPacketType,
  WrongIndex,
  WrongKey,
  InvalidTai64nTimestamp,
  WrongTai64nTimestamp,
  InvalidMac,
  InvalidAeadTag,
  InvalidCounter,
  DuplicateCounter,
  InvalidPacket,
  NoCurrentSession,
  ConnectionExpired,
  UnderLoad,
};

std::string_view error_name(Error error) noexcept;

}  // namespace wg
