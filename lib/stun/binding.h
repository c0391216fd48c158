// One STUN Binding transaction towards a server (RFC 8489 section 6.2.1), without I/O: it
// learns the mapped address of the socket the caller sends from. Retransmits on its own
// schedule; the caller supplies the instant and carries the datagrams.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include <tl/expected.hpp>

#include "lib/stun/address.h"
#include "lib/stun/message.h"

namespace stun {

enum class BindingError : std::uint8_t { TimedOut, Refused, NoMappedAddress };
std::string_view to_string(BindingError e);

class BindingTransaction {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  struct Timing {
    Duration initial_rto = std::chrono::milliseconds(500);
    Duration max_rto = std::chrono::seconds(4);
    // Requests sent in all (Rc), and the wait after the last one in units of the initial RTO
    // (Rm).
    unsigned max_requests = 7;
    unsigned last_wait_factor = 16;
  };

  BindingTransaction(const SocketAddress& server, Instant now);
  BindingTransaction(const SocketAddress& server, Instant now, Timing timing);

  const SocketAddress& server() const { return server_; }
  const TransactionId& transaction_id() const { return id_; }

  // The request bytes when one is due to be sent to server().
  std::optional<std::vector<std::uint8_t>> poll_transmit();
  // True when the message answered this transaction (a response from the server with our
  // transaction id); then result() is set.
  bool handle_response(const Message& message, const SocketAddress& source);
  void handle_timeout(Instant now);
  // Absent once finished.
  std::optional<Instant> poll_timeout() const;
  // Absent while running. Refused carries the server's error code in refused_code().
  const std::optional<tl::expected<SocketAddress, BindingError>>& result() const { return result_; }
  std::optional<std::uint16_t> refused_code() const { return refused_code_; }

 private:
  void schedule(Instant now);

  SocketAddress server_;
  Timing timing_;
  TransactionId id_;
  std::vector<std::uint8_t> request_;
  unsigned sent_ = 0;
  bool due_ = false;
  Duration rto_;
  Instant next_;
  std::optional<tl::expected<SocketAddress, BindingError>> result_;
  std::optional<std::uint16_t> refused_code_;
};

}  // namespace stun
