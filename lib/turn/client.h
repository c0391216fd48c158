// A TURN client engine (RFC 8656) without I/O: bytes, addresses and the current time go in;
// transmissions, events and the next instant to be called again come out. It allocates a UDP
// relay with long-term credentials, keeps the allocation, its permissions and its channel
// bindings refreshed before they expire, and turns peer data into Send indications or
// ChannelData and back.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "lib/secret/secret.h"
#include "lib/stun/address.h"
#include "lib/stun/message.h"

namespace turn {

// The engine clock: time since an origin the caller chooses and keeps.
using Time = std::chrono::nanoseconds;

// Datagram framing: one message per datagram (UDP, DTLS). Stream framing: messages follow each
// other in a byte stream and ChannelData is padded to a multiple of 4 (TCP, TLS).
enum class Framing { Datagram, Stream };

struct Config {
  std::string username;
  secret::String password;
  // Asked of the server; the server's answer decides.
  std::chrono::seconds lifetime{600};
};

struct Transmit {
  stun::SocketAddress destination;
  std::vector<std::uint8_t> bytes;
};

struct AllocationCreated {
  stun::SocketAddress relayed;
};
// A refused allocation: quota (486 Allocation Quota Reached, 508 Insufficient Capacity) is
// told apart from every other refusal, because it calls for waiting rather than fixing.
enum class AllocationRefusal { QuotaReached, Other };
// `error_code` is the server's code when it answered with an error, absent on a time-out.
struct AllocationFailed {
  std::optional<std::uint16_t> error_code;
  AllocationRefusal refusal() const {
    return error_code == 486 || error_code == 508 ? AllocationRefusal::QuotaReached
                                                  : AllocationRefusal::Other;
  }
};
struct PermissionCreated {
  stun::IpAddress peer;
};
struct PermissionFailed {
  stun::IpAddress peer;
};
struct ChannelBound {
  stun::SocketAddress peer;
  std::uint16_t channel;
};
struct ChannelBindFailed {
  stun::SocketAddress peer;
};
using Event = std::variant<AllocationCreated, AllocationFailed, PermissionCreated, PermissionFailed,
                           ChannelBound, ChannelBindFailed>;

struct WaitUntil {
  Time at;
};
// The allocation is gone (refused, expired, lost or deleted); nothing further will happen.
struct Closed {};
using PollOutcome = std::variant<WaitUntil, Closed>;

// One datagram a peer sent through the relay. `payload` points into the bytes given to
// handle_input and is valid as long as they are.
struct PeerData {
  stun::SocketAddress peer;
  std::span<const std::uint8_t> payload;
};

enum class SendRefusal { NotAllocated, NoPermission, TooLarge };
enum class Refusal { NotAllocated, ChannelsExhausted };
enum class ChannelState { Bound, Requested };

std::string_view to_string(SendRefusal refusal);
std::string_view to_string(Refusal refusal);

class Client {
 public:
  // Starts the Allocate transaction; its request is the first transmission.
  Client(Framing framing, stun::SocketAddress local, stun::SocketAddress server, Config config,
         Time now);
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Runs the timers due at `now` (retransmissions, time-outs, refreshes) and says when to call
  // again.
  PollOutcome poll(Time now);
  std::optional<Transmit> poll_transmit();
  std::optional<Event> poll_event();

  // One message from the network (for stream framing, one message cut from the stream, with or
  // without its padding). Messages not from the server or not for this engine are ignored;
  // peer data is appended to `out`. Returns false when the message was not for this engine.
  bool handle_input(std::span<const std::uint8_t> message, const stun::SocketAddress& source,
                    Time now, std::vector<PeerData>& out);

  // Encodes data for a peer into `out` (cleared first): ChannelData when a channel is bound,
  // a Send indication when only a permission is installed. The bytes go to server().
  tl::expected<void, SendRefusal> send_to(const stun::SocketAddress& peer,
                                          std::span<const std::uint8_t> data, Time now,
                                          std::vector<std::uint8_t>& out);

  bool has_permission(const stun::IpAddress& peer) const;
  // Accepted also when the permission exists or is being created; then nothing new is sent.
  // A refusal with 437 (no allocation on the server) ends the allocation, as for bind_channel:
  // poll reports Closed and no PermissionFailed or ChannelBindFailed comes out. Any other
  // refusal or a time-out makes the next poll refresh the allocation at once, so a server that
  // lost it without saying so is found out now.
  tl::expected<void, Refusal> create_permission(const stun::IpAddress& peer, Time now);
  tl::expected<ChannelState, Refusal> bind_channel(const stun::SocketAddress& peer, Time now);
  // A Refresh with lifetime 0; poll reports Closed once the server answered or gave up.
  tl::expected<void, Refusal> delete_allocation(Time now);

  std::span<const stun::SocketAddress> relayed_addresses() const;
  // Our address as the server saw it, from the Allocate response.
  std::optional<stun::SocketAddress> mapped_address() const;
  const stun::SocketAddress& server() const;
  const stun::SocketAddress& local() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace turn
