// The provider-message channel's wire: every frame is a 13-byte header (payload length, 4 bytes
// big-endian; kind, 1 byte; request id, 8 bytes big-endian) and the payload. A reply carries the
// id of its request, so replies may come in any order; id 0 marks an event the provider pushes.
// An error frame with id 0 is the provider's refusal of the connection, sent just before it
// closes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace orvane::host::ipc {

inline constexpr std::size_t kHeaderSize = 13;
inline constexpr std::size_t kMaxRequestPayload = std::size_t{1} << 20;
inline constexpr std::size_t kMaxReplyPayload = std::size_t{16} << 20;
// A reply of this kind carries an encoded `Error` in place of the answer.
inline constexpr std::uint8_t kErrorKind = 0xff;
inline constexpr std::uint64_t kEventId = 0;

struct Frame {
  std::uint8_t kind = 0;
  std::uint64_t id = 0;
  std::string payload;
};

struct Header {
  std::uint32_t length = 0;
  std::uint8_t kind = 0;
  std::uint64_t id = 0;
};

void append_header(std::string& out, std::uint32_t length, std::uint8_t kind, std::uint64_t id);
Header read_header(const char* bytes);
std::string encode_frame(std::uint8_t kind, std::uint64_t id, std::string_view payload);

// An error that crosses the channel: as the platform's error objects, with string user-info
// and at most one underlying error (deeper causes are dropped when encoded).
struct Error {
  std::string domain;
  std::int64_t code = 0;
  std::string description;
  std::map<std::string, std::string> user_info;
  std::shared_ptr<const Error> underlying;

  friend bool operator==(const Error& a, const Error& b);
};

// The channel's own failures use this domain.
inline constexpr std::string_view kDomain = "OrvaneIPC";
enum class Code : std::int64_t {
  ConnectFailed = 1,
  Closed = 2,
  TimedOut = 3,
  TooLarge = 4,
  Protocol = 5,
  SetupFailed = 6,
  // Another process holds the channel's lock; user-info "pid" names it when known.
  AlreadyServed = 7,
  // The provider took the request but failed inside while handling it.
  HandlerFailed = 8,
  // The connection was refused: user-info "uid" holds "connections" of the channel.
  Full = 9,
};
Error channel_error(Code code);

std::string encode_error(const Error& error);
// Strict: an object with the five members of the right types; refuses anything else.
tl::expected<Error, Error> decode_error(std::string_view bytes);

}  // namespace orvane::host::ipc
