/*
 * These tests cover the path between a TURN allocation and its server: framing and backlog limits
 * on the way out, stream and DTLS record parsing on the way in, and the allocation states that
 * result. Frames are built by hand and either queued on a bare StreamWire or fed to an allocation
 * connected to a loopback listener. Time is passed in as a value, so protocol timers do not run on
 * their own, while the TCP connect itself takes real time.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/virarov/peer/turn/turn_allocation.h"
#include "core/virarov/peer/turn/turn_wire.h"

namespace orvane::virarov::peer::turn {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Builds an unpadded ChannelData frame on channel 0x4000. The length field is big-endian and
// leaves out the 4-byte header, so a payload of 5 gives 9 bytes.
Bytes channel_data(std::size_t payload) {
  Bytes f(4 + payload, 0xAB);
  f[0] = 0x40;
  f[1] = 0x00;
  f[2] = static_cast<std::uint8_t>(payload >> 8);
  f[3] = static_cast<std::uint8_t>(payload);
  return f;
}

// The length field counts only what follows the 20-byte header. Bytes 4 to 7 hold the fixed STUN
// magic cookie; the transaction ID and body stay zero.
Bytes stun_header(std::uint16_t type, std::uint16_t length) {
  Bytes m(20 + length, 0);
  m[0] = static_cast<std::uint8_t>(type >> 8);
  m[1] = static_cast<std::uint8_t>(type);
  m[2] = static_cast<std::uint8_t>(length >> 8);
  m[3] = static_cast<std::uint8_t>(length);
  m[4] = 0x21;
  m[5] = 0x12;
  m[6] = 0xA4;
  m[7] = 0x42;
  return m;
}

TEST(StreamWire, PadsChannelDataAndDropsDataOverTheBacklogBeforeControl) {
  struct Case {
    const char* name;
    std::size_t unwritten;
    bool with_tls;
    Bytes frame;
    std::size_t expect_added;  // 0: dropped
  };
  const auto allocate = stun_header(0x0003, 80);
  // Data and control have different limits. 65500 + 100 = 65600 exceeds 65536, so data is dropped
  // while an Allocate request of the same size is queued; at 262100 + 100 = 262200, over 262144,
  // control is dropped as well.
  const Case cases[] = {
      {"5-byte payload padded to 12", 0, false, channel_data(5), 12},
      {"8-byte payload stays 12", 0, false, channel_data(8), 12},
      {"data over 64 KiB dropped", 65500, false, channel_data(96), 0},
      {"control still queued", 65500, false, allocate, 100},
      {"send indication counts as data", 65500, false, stun_header(0x0016, 80), 0},
      {"control over 256 KiB dropped", 262100, false, allocate, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamWire w;
    // Fills the backlog directly, without a socket, so that the limit check sees an exact number
    // of unwritten bytes.
    w.outbound.assign(c.unwritten, 0);
    // A dropped frame still returns true: dropping is not a wire failure, and only dropped_frames
    // shows it.
    ASSERT_TRUE(w.queue_frame(c.frame));
    EXPECT_EQ(w.outbound.size() - c.unwritten, c.expect_added);
    EXPECT_EQ(w.dropped_frames, c.expect_added == 0 ? 1u : 0u);
  }
}

TEST(StreamWire, TlsAddsSixtyFourBytesToTheBacklogCheck) {
  auto config = config_for(tls::RootStore::built_in());
  ASSERT_TRUE(config);
  auto name = tls::ServerName::parse("turn.test");
  ASSERT_TRUE(name);
  // The frame is 100 bytes. 65372 + 100 + 64 is exactly 65536 and still fits; one more unwritten
  // byte causes the drop.
  for (auto [unwritten, dropped] : {std::pair{65536u - 100 - 64, 0u}, {65536u - 100 - 63, 1u}}) {
    StreamWire w;
    w.tls.emplace(*tls::TlsClient::create(*config, *name));
    w.outbound.assign(unwritten, 0);
    ASSERT_TRUE(w.queue_frame(channel_data(96)));
    EXPECT_EQ(w.dropped_frames, dropped) << unwritten;
  }
}

TEST(StreamWire, WriteBeforeTheConnectSendsNothingAndSucceeds) {
  StreamWire w;
  w.outbound.assign(10, 1);
  // Having no connection yet is not an error, and the ten bytes stay queued for a later write.
  EXPECT_TRUE(w.write());
  EXPECT_EQ(w.unwritten(), 10u);
}

TEST(DtlsRecordWalk, AcceptsOnlyWholeRecords) {
  // A DTLS record has a 13-byte header with the body length, big-endian, in its last two bytes.
  // Version bytes 0xFE 0xFD stand for DTLS 1.2.
  auto record = [](std::uint8_t type, std::uint8_t major, std::uint16_t len) {
    Bytes r(13 + len, 0);
    r[0] = type;
    r[1] = major;
    r[2] = 0xFD;
    r[11] = static_cast<std::uint8_t>(len >> 8);
    r[12] = static_cast<std::uint8_t>(len);
    return r;
  };
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    Bytes datagram;
    bool ok;
  };
  // The header still claims ten body bytes, but only nine remain.
  auto truncated = record(22, 0xFE, 10);
  truncated.pop_back();
  // A datagram passes only if records fill it to the last byte. In the trailing garbage row the
  // first record is whole, but the three bytes after it cannot form another header. Record types
  // may be mixed within one datagram.
  const Case cases[] = {
      {"one handshake record", record(22, 0xFE, 10), true},
      {"two records", cat(record(22, 0xFE, 1), record(23, 0xFE, 3)), true},
      {"empty", {}, false},
      {"13 bytes", Bytes(13, 0x16), false},
      {"last record runs past the end", truncated, false},
      {"version major not 0xFE", record(22, 0xFD, 4), false},
      {"content type 24", record(24, 0xFE, 4), false},
      {"trailing garbage", cat(record(23, 0xFE, 2), Bytes{1, 2, 3}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_whole_dtls_records(c.datagram), c.ok) << c.name;
}

TEST(OpenUdp, RefusesAnIpv6ServerAndAProtectRefusal) {
  const stun::SocketAddress v6{*stun::IpAddress::parse("::1"), 3478};
  const stun::SocketAddress v4{*stun::IpAddress::parse("127.0.0.1"), 3478};
  // The callback agrees here, so the Bind failure comes from the address and not from a refusal.
  EXPECT_EQ(open_udp(v6, [](int) { return true; }).error(), TurnFailure::Bind);
  int seen = -1;
  EXPECT_EQ(open_udp(v4, [&](int fd) { return seen = fd, false; }).error(), TurnFailure::Protect);
  EXPECT_EQ(open_stream(v4, std::nullopt, [](int) { return false; }).error(), TurnFailure::Protect);
}

// A TCP allocation towards a local listener, connected and Allocating, to feed stream bytes to.
class StreamInbound : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at zero, so the system picks a free one; getsockname reads it back below
    // for the server address.
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Nothing calls accept: the kernel completes each connection and holds it in this queue, so
    // the connections one test opens count against the backlog.
    ASSERT_EQ(::listen(listener_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    config_.url_id = model::TurnUrlId{1};
    config_.transport = model::TurnTransport::Tcp;
    config_.server = {*stun::IpAddress::parse("127.0.0.1"), ntohs(a.sin_port)};
    config_.username = "u";
    config_.password = secret::String("p");
  }
  void TearDown() override { ::close(listener_); }

  // Connecting is asynchronous, so this drives the allocation every 5 ms, for about a second at
  // most, until it leaves Connecting. now_ stays the same throughout, which keeps time-based
  // retries out of the tests.
  TurnAllocation allocating() {
    auto alloc = TurnAllocation::start(
        config_, [](int) { return true; }, now_);
    for (int i = 0; i < 200 && alloc.state().is(TurnState::Kind::Connecting); ++i) {
      std::this_thread::sleep_for(5ms);
      alloc.drive(now_);
    }
    EXPECT_TRUE(alloc.state().is(TurnState::Kind::Allocating)) << log_form(alloc.state());
    return alloc;
  }

  int listener_ = -1;
  model::TurnServerConfig config_;
  TurnInstant now_ = TurnInstant{} + 1000s;
};

TEST_F(StreamInbound, FramingErrorsEndTheAllocationAndSplitMessagesWait) {
  struct Case {
    const char* name;
    std::vector<Bytes> calls;
    bool fails;
  };
  // A Binding indication, cut in two: not for the engine, so it changes nothing.
  const auto indication = stun_header(0x0011, 8);
  // The cut after 11 bytes falls inside the 20-byte header, so the first call cannot complete a
  // message and has to keep the bytes for the second.
  const Bytes first(indication.begin(), indication.begin() + 11);
  const Bytes second(indication.begin() + 11, indication.end());
  auto two_channel_data = channel_data(5);
  // Over a stream, ChannelData is padded to a multiple of 4, so the 9-byte frame takes 12 and the
  // next one starts at offset 12. Without skipping the padding, the reader would look for a header
  // at offset 9 and lose the framing.
  two_channel_data.resize(12, 0);
  const auto more = channel_data(8);
  two_channel_data.insert(two_channel_data.end(), more.begin(), more.end());
  // The top two bits of the first byte tell STUN (00) from ChannelData (01), so 0x80 is neither. A
  // STUN length must be a multiple of 4, which rules out 6.
  const Case cases[] = {
      {"STUN message split over two calls", {first, second}, false},
      {"two padded ChannelData", {two_channel_data}, false},
      {"leading 0x80", {Bytes{0x80, 0, 0, 0}}, true},
      {"STUN length of 6", {stun_header(0x0011, 6)}, true},
      {"wrong magic cookie",
       {[] {
         auto m = stun_header(0x0011, 0);
         m[4] = 0;
         return m;
       }()},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Failure is final, so each case needs an allocation of its own.
    auto alloc = allocating();
    for (const auto& bytes : c.calls) {
      EXPECT_TRUE(alloc.handle_inbound(bytes, {}, now_).empty());
    }
    if (c.fails) {
      EXPECT_EQ(alloc.state(), TurnState::failed(TurnFailure::AuthOrUnreachable));
      // A framing error also gives up the wire, because a stream that has lost its message
      // boundaries cannot be picked up again.
      EXPECT_FALSE(alloc.has_wire());
    } else {
      EXPECT_TRUE(alloc.state().is(TurnState::Kind::Allocating));
    }
  }
}

TEST_F(StreamInbound, StreamEndAndCloseFollowTheState) {
  auto alloc = allocating();
  alloc.handle_stream_closed();
  EXPECT_EQ(alloc.state(), TurnState::failed(TurnFailure::AuthOrUnreachable));
  // A second end of stream leaves the failed state as it is, and bytes that arrive afterwards
  // yield nothing.
  alloc.handle_stream_closed();
  EXPECT_EQ(alloc.state(), TurnState::failed(TurnFailure::AuthOrUnreachable));
  EXPECT_TRUE(alloc.handle_inbound(Bytes{0x80}, {}, now_).empty());

  auto closing = allocating();
  // Closing while still Allocating goes to Closed within the call, and later sends and permission
  // requests are refused.
  closing.begin_close(now_);
  EXPECT_TRUE(closing.state().is(TurnState::Kind::Closed));
  EXPECT_EQ(closing.send({}, Bytes{1}, now_).error(), TurnSendError::NotReady);
  EXPECT_FALSE(closing.request_permission({}, now_));
}

TEST(TurnAllocationStart, FirstPollReportsTheStateThenOnlyChanges) {
  model::TurnServerConfig bad;
  bad.url_id = model::TurnUrlId{1};
  bad.transport = model::TurnTransport::Tls;
  // This cannot be parsed as a server name, so start returns an allocation that has already failed
  // with TlsConfig.
  bad.host = "not a name";
  bad.server = {*stun::IpAddress::parse("127.0.0.1"), 1};
  const auto now = TurnInstant{} + 5s;
  auto failed = TurnAllocation::start(
      bad, [](int) { return true; }, now);
  auto first = failed.poll(now);
  // The first poll reports the state even though it was set during start; the second reports
  // nothing because nothing has changed.
  ASSERT_TRUE(first.changed);
  EXPECT_EQ(*first.changed, TurnState::failed(TurnFailure::TlsConfig));
  EXPECT_FALSE(first.wake);
  EXPECT_FALSE(failed.poll(now).changed);

  bad.transport = model::TurnTransport::Dtls;
  bad.host = "turn.test";
  // The host is valid now, and the empty set of custom roots alone causes the TlsConfig failure.
  bad.tls_roots = model::TurnTlsRoots::custom({});
  EXPECT_EQ(TurnAllocation::start(
                bad, [](int) { return true; }, now)
                .state(),
            TurnState::failed(TurnFailure::TlsConfig));

  // Plain UDP does not need the roots, and with no connection to wait for it begins in Allocating.
  bad.transport = model::TurnTransport::Udp;
  auto udp = TurnAllocation::start(
      bad, [](int) { return true; }, now);
  EXPECT_TRUE(udp.state().is(TurnState::Kind::Allocating));
  EXPECT_EQ(udp.send({}, Bytes{1}, now).error(), TurnSendError::NotReady);
  // The log form shows the generation but leaves out the other details of the ready state.
  EXPECT_EQ(log_form(TurnState::ready({}, 7)), "Ready { generation: 7, .. }");
  EXPECT_EQ(log_form(TurnState::failed(TurnFailure::Expired)), "Failed(Expired)");
}

TEST(TurnGeneration, DrawsNeverRepeatOrGiveZero) {
  const auto a = next_turn_generation();
  const auto b = next_turn_generation();
  EXPECT_GT(a, 0u);
  // Consecutive values hold only if nothing else in the process draws a generation between the two
  // calls.
  EXPECT_EQ(b, a + 1);
}

}  // namespace
}  // namespace orvane::virarov::peer::turn
