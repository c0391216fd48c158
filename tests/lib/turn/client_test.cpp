/*
 * Tests the TURN client engine without a network or a real clock. The Harness plays the server: it
 * takes a request from the engine's transmit queue, builds a matching STUN answer and feeds it
 * back as input, while the test names the time in each call. Results come out as events, as peer
 * data from the input call, or as the next wake-up time from polling. Polling is also what makes
 * due work happen, so a test first wakes the engine at a moment and then looks for the request.
 * Most tests start from allocate(), which leaves a live allocation and no unread event.
 */
#include "lib/turn/client.h"

#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "lib/stun/builder.h"
#include "lib/stun/crypto.h"

namespace turn {
namespace {

using namespace std::chrono_literals;
using stun::Class;
using stun::MessageBuilder;
using stun::SocketAddress;

const SocketAddress kServer = *SocketAddress::parse("192.0.2.1:3478");
const SocketAddress kLocal = *SocketAddress::parse("10.0.0.2:40000");
const SocketAddress kRelayed = *SocketAddress::parse("198.51.100.7:50000");
const SocketAddress kMapped = *SocketAddress::parse("203.0.113.9:41000");
const SocketAddress kPeer = *SocketAddress::parse("203.0.113.5:4000");
const SocketAddress kPeer6 = *SocketAddress::parse("[2001:db8::5]:4000");

using Fill = std::function<void(MessageBuilder&)>;

std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

// Plays the server against one engine, with manual time.
class Harness {
 public:
  // The engine starts at time zero and has its first Allocate queued from construction, so tests
  // can fetch it without polling first.
  explicit Harness(Framing framing = Framing::Datagram)
      : client(framing, kLocal, kServer, Config{"alice", secret::String("secret")}, 0ns) {}

  Client client;
  // The long-term key depends on user, realm and password. The realm has to match the one error()
  // sends, because the engine learns its realm from there; otherwise signatures would not verify
  // on either side.
  secret::Array<16> key = stun::long_term_key("alice", "example.org", secret::String("secret"));

  // Empty when the engine has nothing to send, which the tests also use to end a drain loop.
  std::optional<stun::Message> next_request() {
    auto tx = client.poll_transmit();
    if (!tx) return std::nullopt;
    EXPECT_EQ(tx->destination, kServer);
    auto msg = stun::Message::parse(tx->bytes);
    EXPECT_TRUE(msg);
    return msg ? std::optional(*msg) : std::nullopt;
  }

  std::vector<std::uint8_t> answer_bytes(const stun::Message& request, Class cls, const Fill& fill,
                                         bool integrity) {
    // The request's method and transaction ID are copied, since the engine matches an answer to
    // its request by them.
    MessageBuilder b(request.method(), cls, request.transaction_id());
    if (fill) fill(b);
    // The order matters: the fingerprint covers all that comes before it and must be the last
    // attribute, so integrity goes in first.
    if (integrity) b.add_message_integrity(key.span());
    b.add_fingerprint();
    return b.take();
  }

  // Payloads in the result point into bytes, so the caller must keep that buffer while it reads
  // them. Calls that pass a temporary look only at whether the result is empty.
  std::vector<PeerData> deliver(const std::vector<std::uint8_t>& bytes, Time now,
                                const SocketAddress& from = kServer) {
    std::vector<PeerData> out;
    client.handle_input(bytes, from, now, out);
    return out;
  }

  void answer(const stun::Message& request, Class cls, const Fill& fill, Time now,
              bool integrity = true) {
    deliver(answer_bytes(request, cls, fill, integrity), now);
  }

  // The lambda copies the view of the nonce, not its text, so a nonce built on the spot must live
  // until the answer is encoded. A temporary in the same full expression as answer() does.
  static Fill error(std::uint16_t code, std::string_view nonce = "n1") {
    return [=](MessageBuilder& b) {
      b.add_error_code(code, "refused");
      b.add_text(stun::attr::kRealm, "example.org");
      b.add_text(stun::attr::kNonce, nonce);
    };
  }

  // Runs the usual 401 exchange and an accepted Allocate.
  void allocate(Time now = 0ns, std::uint32_t lifetime = 600) {
    auto first = next_request();
    ASSERT_TRUE(first);
    // Sent without integrity, because at this point the engine has not yet shown any credentials.
    answer(*first, Class::Error, error(401), now, false);
    auto second = next_request();
    ASSERT_TRUE(second);
    answer(
        *second, Class::Success,
        [&](MessageBuilder& b) {
          b.add_xor_address(stun::attr::kXorRelayedAddress, kRelayed);
          b.add_xor_address(stun::attr::kXorMappedAddress, kMapped);
          b.add_u32(stun::attr::kLifetime, lifetime);
        },
        now);
    // Taking the event here means that later poll_event() calls see only what the test itself
    // causes.
    auto event = client.poll_event();
    ASSERT_TRUE(event && std::holds_alternative<AllocationCreated>(*event));
  }

  // Runs whatever is due at now and returns when the engine wants to be polled next. If the engine
  // has closed, the check fails and now comes back unchanged.
  Time wake(Time now) {
    auto outcome = client.poll(now);
    EXPECT_TRUE(std::holds_alternative<WaitUntil>(outcome));
    return std::holds_alternative<WaitUntil>(outcome) ? std::get<WaitUntil>(outcome).at : now;
  }
  // This polls too, so asking whether the engine is closed also carries out the work due at that
  // time.
  bool closed(Time now) { return std::holds_alternative<Closed>(client.poll(now)); }
};

TEST(TurnClient, AllocateAuthenticatesWithTheLongTermKey) {
  Harness h;
  auto first = h.next_request();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->is(stun::method::kAllocate, Class::Request));
  // 17 is the protocol number of UDP.
  EXPECT_EQ(first->requested_transport(), 17);
  EXPECT_FALSE(first->has_integrity());
  h.answer(*first, Class::Error, Harness::error(401), 10ms, false);

  auto second = h.next_request();
  ASSERT_TRUE(second);
  // The authenticated attempt is a new transaction and not a resend of the first.
  EXPECT_NE(second->transaction_id(), first->transaction_id());
  EXPECT_EQ(second->username(), "alice");
  EXPECT_EQ(second->realm(), "example.org");
  EXPECT_EQ(second->nonce(), "n1");
  EXPECT_TRUE(second->verify_integrity(h.key.span()));

  h.answer(
      *second, Class::Success,
      [](MessageBuilder& b) {
        b.add_xor_address(stun::attr::kXorRelayedAddress, kRelayed);
        b.add_xor_address(stun::attr::kXorMappedAddress, kMapped);
        b.add_u32(stun::attr::kLifetime, 600);
      },
      20ms);
  auto event = h.client.poll_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<AllocationCreated>(*event).relayed, kRelayed);
  ASSERT_EQ(h.client.relayed_addresses().size(), 1u);
  EXPECT_EQ(h.client.relayed_addresses()[0], kRelayed);
  EXPECT_EQ(h.client.mapped_address(), kMapped);
  // Refreshed one minute before the granted lifetime ends.
  EXPECT_EQ(h.wake(20ms), 20ms + 540s);
}

TEST(TurnClient, RetransmitsOverDatagramsAndGivesUpAfterThirtyNineAndAHalfSeconds) {
  Harness h;
  std::vector<Time> sends;
  Time now = 0ns;
  // closed() polls first and so queues the copy that is due; the inner loop records it, and wake()
  // moves the clock to the next deadline. The bound of 20 stops a client that never gives up.
  for (int i = 0; i < 20 && !h.closed(now); ++i) {
    while (h.client.poll_transmit()) sends.push_back(now);
    now = h.wake(now);
  }
  // The gaps double from 500 ms to 16 s, which makes seven sends. After the last one the client
  // waits 8 s more, 16 times the first gap: 31.5 s + 8 s = 39.5 s.
  const std::vector<Time> expected = {0ms, 500ms, 1500ms, 3500ms, 7500ms, 15500ms, 31500ms};
  EXPECT_EQ(sends, expected);
  EXPECT_EQ(now, 39500ms);
  auto event = h.client.poll_event();
  ASSERT_TRUE(event);
  // No answer ever came, so there is no error code to report.
  EXPECT_EQ(std::get<AllocationFailed>(*event).error_code, std::nullopt);
}

TEST(TurnClient, SendsOnceOverStreams) {
  Harness h(Framing::Stream);
  ASSERT_TRUE(h.client.poll_transmit());
  // A stream delivers reliably, so nothing is resent, but the overall deadline is the same as for
  // datagrams.
  EXPECT_EQ(h.wake(0ns), 39500ms);
  EXPECT_FALSE(h.client.poll_transmit());
  EXPECT_TRUE(h.closed(39500ms));
}

TEST(TurnClient, AllocateRefusals) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> codes;  // the server's answers in turn, the first to no credentials
    std::optional<std::uint16_t> failure;
  };
  // A second 401 is final, because by then the credentials have been tried. A 438 is retried with
  // the new nonce, but not without end: in the last row the third 438 becomes the failure.
  const Case cases[] = {
      {"wrong password", {401, 401}, 401},
      {"quota", {401, 486}, 486},
      {"capacity", {401, 508}, 508},
      {"forbidden", {403}, 403},
      {"stale nonce retried", {401, 438, 486}, 486},
      {"stale nonce forever", {401, 438, 438, 438}, 438},
  };
  for (const auto& c : cases) {
    Harness h;
    // Counts the answers given so far. The first answer carries "n1", so the second request must
    // echo "n1", the third "n2", and so on; the first request has no nonce to check.
    int nonce = 0;
    for (auto code : c.codes) {
      auto request = h.next_request();
      ASSERT_TRUE(request) << c.name;
      if (nonce > 0) {
        EXPECT_EQ(request->nonce(), "n" + std::to_string(nonce)) << c.name;
      }
      ++nonce;
      h.answer(*request, Class::Error, Harness::error(code, "n" + std::to_string(nonce)), 0ns,
               false);
    }
    EXPECT_FALSE(h.client.poll_transmit()) << c.name;
    auto event = h.client.poll_event();
    ASSERT_TRUE(event) << c.name;
    const auto& failed = std::get<AllocationFailed>(*event);
    EXPECT_EQ(failed.error_code, c.failure) << c.name;
    // Two codes lead to the same refusal: 486, where the user is at the limit, and 508, where the
    // server is out of capacity.
    EXPECT_EQ(failed.refusal() == AllocationRefusal::QuotaReached,
              c.failure == 486 || c.failure == 508)
        << c.name;
    EXPECT_TRUE(h.closed(0ns)) << c.name;
  }
}

TEST(TurnClient, IgnoresForgedAndStrayResponses) {
  Harness h;
  auto first = h.next_request();
  h.answer(*first, Class::Error, Harness::error(401), 0ns, false);
  auto request = h.next_request();
  const Fill ok = [](MessageBuilder& b) {
    b.add_xor_address(stun::attr::kXorRelayedAddress, kRelayed);
  };
  // Without integrity, with a wrong key, from another address, or for another transaction.
  h.answer(*request, Class::Success, ok, 0ns, false);
  MessageBuilder forged(stun::method::kAllocate, Class::Success, request->transaction_id());
  ok(forged);
  forged.add_message_integrity(bytes_of("not the key"));
  h.deliver(forged.take(), 0ns);
  h.deliver(h.answer_bytes(*request, Class::Success, ok, true), 0ns, kPeer);
  MessageBuilder stray(stun::method::kAllocate, Class::Success, stun::random_transaction_id());
  ok(stray);
  stray.add_message_integrity(h.key.span());
  h.deliver(stray.take(), 0ns);
  // None of the four answers may have an effect, not even to end the pending transaction. The
  // properly signed answer below still succeeds because the request is still open.
  EXPECT_FALSE(h.client.poll_event());
  EXPECT_TRUE(h.client.relayed_addresses().empty());

  h.answer(*request, Class::Success, ok, 0ns);
  EXPECT_TRUE(h.client.poll_event());
}

TEST(TurnClient, RefreshesTheAllocationBeforeItExpires) {
  Harness h;
  h.allocate(0ns, 600);
  EXPECT_FALSE(h.client.poll_transmit());
  // One second early the engine only names its deadline; the refresh is queued by the poll at 540
  // s.
  EXPECT_EQ(h.wake(539s), 540s);
  EXPECT_FALSE(h.client.poll_transmit());
  h.wake(540s);
  auto refresh = h.next_request();
  ASSERT_TRUE(refresh);
  EXPECT_TRUE(refresh->is(stun::method::kRefresh, Class::Request));
  EXPECT_EQ(refresh->lifetime(), 600u);
  EXPECT_TRUE(refresh->verify_integrity(h.key.span()));

  // A stale nonce is retried with the new one.
  h.answer(*refresh, Class::Error, Harness::error(438, "n2"), 541s, false);
  auto again = h.next_request();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->nonce(), "n2");
  h.answer(
      *again, Class::Success, [](MessageBuilder& b) { b.add_u32(stun::attr::kLifetime, 300); },
      541s);
  // The margin is one minute here too: 300 s granted at 541 s gives 541 + 240 = 781 s.
  EXPECT_EQ(h.wake(541s), 541s + 240s);

  // A short lifetime is refreshed halfway.
  h.wake(781s);
  auto short_one = h.next_request();
  h.answer(
      *short_one, Class::Success, [](MessageBuilder& b) { b.add_u32(stun::attr::kLifetime, 100); },
      781s);
  // With 100 s granted, the refresh is due after 50 s, at 831 s; a one-minute margin would have
  // left just 40 s.
  EXPECT_EQ(h.wake(781s), 831s);
}

TEST(TurnClient, LosesTheAllocationWhenARefreshFails) {
  {
    Harness h;
    h.allocate();
    h.wake(540s);
    auto refresh = h.next_request();
    h.answer(
        *refresh, Class::Error, [](MessageBuilder& b) { b.add_error_code(437, "mismatch"); }, 540s);
    // A 437 says that the server holds no such allocation, so the engine closes at once without
    // trying again.
    EXPECT_TRUE(h.closed(540s));
    EXPECT_TRUE(h.client.relayed_addresses().empty());
  }
  {
    // The server went away: the refresh times out and the allocation is gone.
    Harness h;
    h.allocate();
    Time now = 540s;
    while (!h.closed(now)) now = h.wake(now);
    // The refresh has the same 39.5 s limit as any request, so the end comes at 579.5 s, before
    // the 600 s lifetime has run out.
    EXPECT_EQ(now, 540s + 39500ms);
  }
}

// A server that no longer holds the allocation (dropped, or restarted) answers 437 to whatever
// asks for it next: the allocation ends at once. Another refusal (some servers answer 400 then)
// or no answer makes the engine ask at once with a refresh, whose answer decides.
TEST(TurnClient, ARefusedPermissionOrChannelChecksThatTheAllocationStillExists) {
  struct Case {
    const char* name;
    bool channel;
    std::optional<std::uint16_t> refusal;  // absent: no answer at all
    std::optional<std::uint16_t> refresh;  // absent: the refresh succeeds
    bool lost;
  };
  // In the first two rows the refresh column is not used, since a 437 ends the allocation before
  // any refresh is sent.
  const Case cases[] = {
      {"permission 437", false, 437, {}, true},
      {"channel 437", true, 437, {}, true},
      {"permission 400, refresh 437", false, 400, 437, true},
      {"channel 400, refresh 437", true, 400, 437, true},
      {"permission 403, refresh granted", false, 403, std::nullopt, false},
      {"permission unanswered, refresh 437", false, std::nullopt, 437, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.allocate();
    if (c.channel) {
      ASSERT_TRUE(h.client.bind_channel(kPeer, 1s));
    } else {
      ASSERT_TRUE(h.client.create_permission(kPeer.ip, 1s));
    }
    auto request = h.next_request();
    ASSERT_TRUE(request);
    Time now = 1s;
    if (c.refusal) {
      h.answer(*request, Class::Error, Harness::error(*c.refusal), now);
    } else {
      while (!h.client.poll_event()) now = h.wake(now);  // retransmissions run out
      // Clears the copies of the unanswered request that were queued while the clock advanced.
      // Otherwise next_request() would return one of them and not the refresh.
      while (h.client.poll_transmit()) {
      }
    }
    if (c.refusal == 437) {
      // The loss of the allocation is not reported as a refused permission or channel; it shows in
      // the closed state.
      EXPECT_FALSE(h.client.poll_event());
      EXPECT_TRUE(h.closed(now));
    } else {
      // Without an answer, the failure event was already taken by the loop above.
      if (c.refusal) {
        EXPECT_TRUE(h.client.poll_event());  // the refusal itself
      }
      // Polled at the same moment as the refusal or timeout, which shows that the check is
      // immediate and does not wait for the regular refresh at 540 s.
      h.wake(now);
      auto refresh = h.next_request();
      ASSERT_TRUE(refresh);
      EXPECT_TRUE(refresh->is(stun::method::kRefresh, Class::Request));
      if (c.refresh) {
        h.answer(*refresh, Class::Error, Harness::error(*c.refresh), now);
      } else {
        h.answer(
            *refresh, Class::Success, [](MessageBuilder& b) { b.add_u32(stun::attr::kLifetime, 600); },
            now);
      }
      EXPECT_EQ(h.closed(now), c.lost);
    }
    EXPECT_EQ(h.client.relayed_addresses().empty(), c.lost);
    if (c.lost) {
      std::vector<std::uint8_t> out;
      EXPECT_EQ(h.client.send_to(kPeer, bytes_of("x"), now, out).error(),
                SendRefusal::NotAllocated);
    } else {
      // Granted again: the next refresh waits for the new lifetime.
      EXPECT_EQ(h.wake(now), now + 540s);
    }
  }
}

TEST(TurnClient, PermissionsAndSendIndications) {
  Harness h;
  const auto payload = bytes_of("hello peer");
  std::vector<std::uint8_t> out;
  EXPECT_EQ(h.client.create_permission(kPeer.ip, 0ns).error(), Refusal::NotAllocated);
  EXPECT_EQ(h.client.send_to(kPeer, payload, 0ns, out).error(), SendRefusal::NotAllocated);
  h.allocate();

  ASSERT_TRUE(h.client.create_permission(kPeer.ip, 1s));
  auto request = h.next_request();
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->is(stun::method::kCreatePermission, Class::Request));
  // Only the address is compared, because a permission covers a peer's IP address whatever the
  // port.
  EXPECT_EQ(request->xor_peer_address()->ip, kPeer.ip);
  // Asking again while the request is pending succeeds but queues nothing, and the permission does
  // not count until the server has answered.
  ASSERT_TRUE(h.client.create_permission(kPeer.ip, 1s));  // already under way
  EXPECT_FALSE(h.client.poll_transmit());
  EXPECT_FALSE(h.client.has_permission(kPeer.ip));
  EXPECT_EQ(h.client.send_to(kPeer, payload, 1s, out).error(), SendRefusal::NoPermission);

  h.answer(*request, Class::Success, nullptr, 1s);
  EXPECT_TRUE(std::holds_alternative<PermissionCreated>(*h.client.poll_event()));
  EXPECT_TRUE(h.client.has_permission(kPeer.ip));
  ASSERT_TRUE(h.client.send_to(kPeer, payload, 1s, out));
  // send_to() returns the encoded message through out and not through the transmit queue, so it is
  // parsed from there.
  auto send = stun::Message::parse(out);
  ASSERT_TRUE(send);
  EXPECT_TRUE(send->is(stun::method::kSend, Class::Indication));
  EXPECT_EQ(send->xor_peer_address(), kPeer);
  EXPECT_EQ(std::vector<std::uint8_t>(send->data()->begin(), send->data()->end()), payload);

  // Data indications from a permitted peer come out; others are dropped.
  for (const auto& [from, expected] : {std::pair{kPeer, 1u}, std::pair{kPeer6, 0u}}) {
    MessageBuilder data(stun::method::kData, Class::Indication, stun::random_transaction_id());
    data.add_xor_address(stun::attr::kXorPeerAddress, from);
    data.add(stun::attr::kData, payload);
    auto bytes = data.take();
    auto got = h.deliver(bytes, 2s);
    ASSERT_EQ(got.size(), expected);
    if (expected) {
      EXPECT_EQ(got[0].peer, from);
      EXPECT_EQ(std::vector<std::uint8_t>(got[0].payload.begin(), got[0].payload.end()), payload);
    }
  }

  // Refreshed at 241 s; without an answer the permission ends at 301 s.
  EXPECT_EQ(h.wake(2s), 241s);
  h.wake(241s);
  auto refresh = h.next_request();
  ASSERT_TRUE(refresh);
  EXPECT_TRUE(refresh->is(stun::method::kCreatePermission, Class::Request));
  // The old permission stays usable while its refresh is under way.
  EXPECT_TRUE(h.client.has_permission(kPeer.ip));
  h.wake(301s);
  EXPECT_FALSE(h.client.has_permission(kPeer.ip));
}

TEST(TurnClient, ChannelsCarryDataBothWays) {
  // Both framings are run because the channel header is the same but the padding differs.
  for (auto framing : {Framing::Datagram, Framing::Stream}) {
    Harness h(framing);
    h.allocate();
    auto state = h.client.bind_channel(kPeer, 1s);
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, ChannelState::Requested);
    auto request = h.next_request();
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->is(stun::method::kChannelBind, Class::Request));
    EXPECT_EQ(request->channel_number(), 0x4000);
    EXPECT_EQ(request->xor_peer_address(), kPeer);
    // Repeating the call reports the current state and sends no second request.
    EXPECT_EQ(*h.client.bind_channel(kPeer, 1s), ChannelState::Requested);
    EXPECT_FALSE(h.client.poll_transmit());

    h.answer(*request, Class::Success, nullptr, 1s);
    auto bound = std::get<ChannelBound>(*h.client.poll_event());
    EXPECT_EQ(bound.channel, 0x4000);
    EXPECT_EQ(*h.client.bind_channel(kPeer, 1s), ChannelState::Bound);
    // Binding a channel also grants the permission for the peer's address, with no separate
    // request.
    EXPECT_TRUE(h.client.has_permission(kPeer.ip));

    const auto payload = bytes_of("12345");
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(h.client.send_to(kPeer, payload, 1s, out));
    // The header is the channel number 0x4000 and the payload length 5, both big-endian, followed
    // by the five bytes.
    std::vector<std::uint8_t> expected = {0x40, 0x00, 0x00, 0x05, '1', '2', '3', '4', '5'};
    // On a stream the frame is padded to a multiple of four, from 9 to 12 bytes. The length field
    // stays 5, so the padding must not show up in the payload delivered below.
    if (framing == Framing::Stream) expected.resize(12, 0);
    EXPECT_EQ(out, expected);

    auto got = h.deliver(expected, 2s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].peer, kPeer);
    EXPECT_EQ(std::vector<std::uint8_t>(got[0].payload.begin(), got[0].payload.end()), payload);
    EXPECT_TRUE(h.deliver({0x40, 0x01, 0x00, 0x01, 'x'}, 2s).empty());  // unknown channel
    EXPECT_TRUE(h.deliver({0x40, 0x00, 0x00, 0x09, 'x'}, 2s).empty());  // length lie
    EXPECT_TRUE(h.deliver(expected, 2s, kPeer).empty());                // not from the server

    // The next peer gets the next number; the binding is refreshed before its ten minutes.
    EXPECT_TRUE(h.client.bind_channel(kPeer6, 2s));
    EXPECT_EQ(h.next_request()->channel_number(), 0x4001);
    h.wake(541s);
    bool rebound = false;
    // Other requests can be waiting by 541 s, such as the allocation's refresh or copies of the
    // second bind, so the whole queue is searched for the one that renews 0x4000.
    while (auto r = h.next_request()) {
      rebound |= r->is(stun::method::kChannelBind, Class::Request) && r->channel_number() == 0x4000;
    }
    EXPECT_TRUE(rebound);
  }
}

TEST(TurnClient, RefusedPermissionsAndChannelsCanBeAskedForAgain) {
  Harness h;
  h.allocate();
  ASSERT_TRUE(h.client.create_permission(kPeer.ip, 1s));
  h.answer(
      *h.next_request(), Class::Error, [](MessageBuilder& b) { b.add_error_code(403, "no"); }, 1s);
  EXPECT_EQ(std::get<PermissionFailed>(*h.client.poll_event()).peer, kPeer.ip);
  EXPECT_FALSE(h.client.has_permission(kPeer.ip));
  ASSERT_TRUE(h.client.create_permission(kPeer.ip, 2s));
  EXPECT_TRUE(h.next_request());

  ASSERT_TRUE(h.client.bind_channel(kPeer6, 2s));
  h.answer(
      *h.next_request(), Class::Error, [](MessageBuilder& b) { b.add_error_code(400, "no"); }, 2s);
  EXPECT_EQ(std::get<ChannelBindFailed>(*h.client.poll_event()).peer, kPeer6);
  // Data on the refused number is dropped, so a failed bind leaves no channel behind.
  EXPECT_TRUE(h.deliver({0x40, 0x00, 0x00, 0x01, 'x'}, 2s).empty());
  // A refused number is retired; the retry gets the next one, and numbers run out at 0x4FFF.
  ASSERT_TRUE(h.client.bind_channel(kPeer6, 3s));
  EXPECT_EQ(h.next_request()->channel_number(), 0x4001);
  // 0x4000 to 0x4FFF are 4096 numbers. Two are used up, the refused 0x4000 and the retry's 0x4001,
  // and ports 1 to 4094 take the other 4094. None of these binds needs an answer, as a number is
  // taken when it is asked for.
  for (std::uint16_t port = 1; port < 0x1000 - 2 + 1; ++port) {
    ASSERT_TRUE(h.client.bind_channel(SocketAddress{kPeer.ip, port}, 3s)) << port;
  }
  // Port 60000 is outside the loop's range, so this is a new peer that needs a number of its own.
  EXPECT_EQ(h.client.bind_channel(SocketAddress{kPeer.ip, 60000}, 3s).error(),
            Refusal::ChannelsExhausted);
}

TEST(TurnClient, DeleteSendsLifetimeZeroAndCloses) {
  Harness h;
  EXPECT_EQ(h.client.delete_allocation(0ns).error(), Refusal::NotAllocated);
  h.allocate();
  ASSERT_TRUE(h.client.delete_allocation(5s));
  auto request = h.next_request();
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->is(stun::method::kRefresh, Class::Request));
  // A refresh with lifetime zero is how TURN deletes an allocation.
  EXPECT_EQ(request->lifetime(), 0u);
  // The engine stays open until the server answers, but a second delete is already refused as if
  // the allocation were gone.
  EXPECT_FALSE(h.closed(5s));
  EXPECT_EQ(h.client.delete_allocation(5s).error(), Refusal::NotAllocated);
  h.answer(
      *request, Class::Success, [](MessageBuilder& b) { b.add_u32(stun::attr::kLifetime, 0); }, 6s);
  EXPECT_TRUE(h.closed(6s));
  std::vector<std::uint8_t> out;
  EXPECT_EQ(h.client.send_to(kPeer, bytes_of("x"), 6s, out).error(), SendRefusal::NotAllocated);
}

TEST(TurnClient, RandomInputNeverBreaksTheEngine) {
  Harness h;
  h.allocate();
  ASSERT_TRUE(h.client.bind_channel(kPeer, 0ns));
  auto bind = h.next_request();
  auto valid = h.answer_bytes(*bind, Class::Success, nullptr, true);
  // The fixed seed makes each run use the same inputs, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    auto bytes = valid;
    if (i % 2 == 0) {
      // Every other round changes the length to between 0 and 7 bytes more than the valid answer,
      // either cutting it short or adding zeros.
      bytes.resize(rng() % (valid.size() + 8));
    }
    // Counting down to zero inclusive rewrites one to four bytes, so an input that kept its length
    // is altered as well.
    for (int flips = rng() % 4; flips >= 0; --flips) {
      if (!bytes.empty()) bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
    }
    std::vector<PeerData> out;
    h.client.handle_input(bytes, kServer, 1s, out);
    for (const auto& d : out) {
      // A corrupted length field must not produce a payload that reaches outside the input buffer.
      ASSERT_GE(d.payload.data(), bytes.data());
      ASSERT_LE(d.payload.data() + d.payload.size(), bytes.data() + bytes.size());
    }
  }
  // None of the damaged answers may end the allocation, since the clock stays at 1 s and no
  // deadline passes.
  EXPECT_FALSE(h.closed(1s));
}

}  // namespace
}  // namespace turn
