/*
 * Runs one STUN binding request as a state machine without sockets or a clock of its own. The
 * caller sends what poll_transmit returns, calls handle_timeout once the time from poll_timeout is
 * reached, and passes incoming messages to handle_response. Once result_ is set, by a response or
 * the last timeout, nothing more is sent and later calls change nothing.
 */
#include "lib/stun/binding.h"

#include <algorithm>

#include "lib/stun/builder.h"
#include "lib/stun/crypto.h"

namespace stun {

std::string_view to_string(BindingError e) {
  switch (e) {
    case BindingError::TimedOut:
      return "STUN binding timed out";
    case BindingError::Refused:
      return "STUN binding refused by the server";
    case BindingError::NoMappedAddress:
      return "STUN binding response without a mapped address";
  }
  return "STUN binding failed";
}

BindingTransaction::BindingTransaction(const SocketAddress& server, Instant now)
    : BindingTransaction(server, now, Timing{}) {}

BindingTransaction::BindingTransaction(const SocketAddress& server, Instant now, Timing timing)
    : server_(server), timing_(timing), id_(random_transaction_id()), rto_(timing.initial_rto) {
  MessageBuilder b(method::kBinding, Class::Request, id_);
  b.add_fingerprint();
  request_ = b.take();
  // The first request goes out at once.
  sent_ = 1;
  due_ = true;
  schedule(now);
}

// The wait doubles up to max_rto: with initial_rto 100 ms and max_rto 300 ms it runs 100, 200,
// 300, 300. After the last request it is initial_rto times last_wait_factor instead.
void BindingTransaction::schedule(Instant now) {
  if (sent_ >= timing_.max_requests) {
    next_ = now + timing_.initial_rto * timing_.last_wait_factor;
    return;
  }
  next_ = now + rto_;
  rto_ = std::min(rto_ * 2, timing_.max_rto);
}

std::optional<std::vector<std::uint8_t>> BindingTransaction::poll_transmit() {
  if (!due_ || result_) return std::nullopt;
  due_ = false;
  return request_;
}

void BindingTransaction::handle_timeout(Instant now) {
  if (result_ || now < next_) return;
  if (sent_ >= timing_.max_requests) {
    result_ = tl::unexpected(BindingError::TimedOut);
    return;
  }
  ++sent_;
  due_ = true;
  schedule(now);
}

std::optional<BindingTransaction::Instant> BindingTransaction::poll_timeout() const {
  if (result_) return std::nullopt;
  return next_;
}

bool BindingTransaction::handle_response(const Message& m, const SocketAddress& source) {
  // A message that fails this match is left unconsumed and the transaction keeps waiting.
  if (result_ || source != server_ || m.transaction_id() != id_ || m.method() != method::kBinding) {
    return false;
  }
  if (m.cls() == Class::Error) {
    auto code = m.error_code();
    if (code) refused_code_ = code->code;
    result_ = tl::unexpected(BindingError::Refused);
    return true;
  }
  if (m.cls() != Class::Success) return false;
  // The XOR form is preferred because some NATs rewrite plain addresses found in a payload; the
  // plain one serves older servers.
  auto mapped = m.xor_mapped_address();
  if (!mapped) mapped = m.mapped_address();
  if (mapped) {
    result_ = *mapped;
  } else {
    result_ = tl::unexpected(BindingError::NoMappedAddress);
  }
  return true;
}

}  // namespace stun
