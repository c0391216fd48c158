/*
 * Runs a STUN binding transaction against a made-up clock, with no socket. The tests take outgoing
 * datagrams by polling, move time forward to the deadline the transaction asks for, and hand it
 * answers built in place together with a source address. Once a result exists, it holds either the
 * mapped address or the reason for failure.
 */
#include "lib/stun/binding.h"

#include <gtest/gtest.h>

#include "lib/stun/builder.h"

namespace stun {
namespace {

using namespace std::chrono_literals;
using Instant = BindingTransaction::Instant;

const SocketAddress kServer = *SocketAddress::parse("192.0.2.1:3478");

// Returns the send times in milliseconds after the start and puts the time of failure in
// failed_at. Each round drains the pending datagrams, jumps to the next deadline and reports it;
// the guard stops a transaction that never finishes from looping forever.
std::vector<int> schedule(BindingTransaction::Timing timing, int& failed_at) {
  const Instant t0 = Instant{} + 1h;
  Instant now = t0;
  BindingTransaction b(kServer, now, timing);
  std::vector<int> sends;
  auto ms = [&] { return static_cast<int>((now - t0) / 1ms); };
  for (int guard = 0; guard < 50 && !b.result(); ++guard) {
    while (b.poll_transmit()) sends.push_back(ms());
    now = *b.poll_timeout();
    b.handle_timeout(now);
  }
  failed_at = ms();
  EXPECT_EQ(b.result()->error(), BindingError::TimedOut);
  return sends;
}

TEST(StunBinding, RetransmitsOnScheduleThenTimesOut) {
  int failed_at = 0;
  // The gaps double from 500 ms up to 4000 ms and then stay there. After the seventh send, the
  // transaction waits another 8000 ms before giving up.
  EXPECT_EQ(schedule({}, failed_at), (std::vector<int>{0, 500, 1500, 3500, 7500, 11500, 15500}));
  EXPECT_EQ(failed_at, 15500 + 8000);
  EXPECT_EQ(schedule({100ms, 1s, 3, 2}, failed_at), (std::vector<int>{0, 100, 300}));
  EXPECT_EQ(failed_at, 500);
}

TEST(StunBinding, AnswersAreMatchedBySourceAndTransaction) {
  const Instant now = Instant{} + 1h;
  BindingTransaction b(kServer, now);
  auto request = Message::parse(*b.poll_transmit());
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->is(method::kBinding, Class::Request));
  EXPECT_TRUE(request->has_fingerprint());
  const auto mapped = *SocketAddress::parse("203.0.113.4:61000");

  MessageBuilder other(method::kBinding, Class::Success, TransactionId{});
  other.add_xor_address(attr::kXorMappedAddress, mapped);
  // The source is right but the transaction ID is not this transaction's, so the answer is turned
  // down.
  EXPECT_FALSE(b.handle_response(*Message::parse(other.bytes()), kServer));

  MessageBuilder ok(method::kBinding, Class::Success, b.transaction_id());
  ok.add_xor_address(attr::kXorMappedAddress, mapped);
  auto answer = *Message::parse(ok.bytes());
  // A matching ID from the wrong address is ignored without ending the transaction, as the next
  // call still succeeds.
  EXPECT_FALSE(b.handle_response(answer, *SocketAddress::parse("192.0.2.66:3478")));
  EXPECT_TRUE(b.handle_response(answer, kServer));
  EXPECT_EQ(b.result()->value(), mapped);
  EXPECT_FALSE(b.poll_timeout());
}

TEST(StunBinding, ErrorAndEmptyAnswers) {
  const Instant now = Instant{} + 1h;
  BindingTransaction refused(kServer, now);
  MessageBuilder err(method::kBinding, Class::Error, refused.transaction_id());
  err.add_error_code(420, "Unknown Attribute");
  EXPECT_TRUE(refused.handle_response(*Message::parse(err.bytes()), kServer));
  EXPECT_EQ(refused.result()->error(), BindingError::Refused);
  // The result says only that the server refused; the numeric code is kept separately.
  EXPECT_EQ(refused.refused_code(), 420);

  BindingTransaction empty(kServer, now);
  MessageBuilder bare(method::kBinding, Class::Success, empty.transaction_id());
  EXPECT_TRUE(empty.handle_response(*Message::parse(bare.bytes()), kServer));
  EXPECT_EQ(empty.result()->error(), BindingError::NoMappedAddress);

  // The classic MAPPED-ADDRESS of older servers is accepted too.
  BindingTransaction classic(kServer, now);
  MessageBuilder old(method::kBinding, Class::Success, classic.transaction_id());
  old.add_address(attr::kMappedAddress, *SocketAddress::parse("203.0.113.4:1"));
  EXPECT_TRUE(classic.handle_response(*Message::parse(old.bytes()), kServer));
  EXPECT_TRUE(classic.result()->has_value());
}

}  // namespace
}  // namespace stun
