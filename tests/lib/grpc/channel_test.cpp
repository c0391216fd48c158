// The gRPC client against a real gRPC C++ server over TLS with a test CA.
#include "lib/grpc/channel.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <random>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "core/grpc_transport/grpc_channel.h"
#include "echo.pb.h"
#include "lib/async/manual_clock.h"
#include "tests/support/grpc_fake/async_runner.h"
#include "tests/support/grpc_fake/fake_server.h"
#include "tests/support/grpc_fake/process.h"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
namespace gt = orvane::grpc_transport;
using rpc::StatusCode;
using transport_test::AsyncRunner;
using transport_test::EchoReply;
using transport_test::EchoRequest;

class AllowAll final : public gt::SocketProtector {
 public:
  tl::expected<void, gt::ProtectError> protect(int) override {
    ++calls;
    return {};
  }
  std::atomic<int> calls{0};
};

std::string encode(const EchoRequest& r) {
  return r.SerializeAsString();
}

EchoReply decode(const std::string& bytes) {
  EchoReply reply;
  EXPECT_TRUE(reply.ParseFromString(bytes));
  return reply;
}

EchoRequest request(std::string text) {
  EchoRequest r;
  r.set_text(std::move(text));
  return r;
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

class GrpcChannelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new transport_test::TestPki();
    server_ = new transport_test::EchoServer(pki_->server_cert, pki_->server_key);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete pki_;
  }

  gt::Channel connect(gt::ChannelSettings settings = {}, int port = 0) {
    settings.extra_roots_pem = pki_->ca_pem;
    const int p = port ? port : server_->port();
    auto endpoint = "https://localhost:" + std::to_string(p);
    auto channel = runner_.run(gt::connect_https_resolved(
        endpoint,
        {gt::Endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(p))},
        protector_, settings));
    EXPECT_TRUE(channel) << (channel ? "" : channel.error().message());
    return channel ? *channel : nullptr;
  }

  tl::expected<rpc::UnaryResponse, rpc::Status> unary(const gt::Channel& channel,
                                                      const EchoRequest& r,
                                                      rpc::CallOptions options = {}) {
    return runner_.run(channel->unary("/transport_test.Echo/Unary", encode(r), std::move(options)));
  }

  // The reader's queued work can hold the connection's strand, and the connection's work the
  // reader's context: both stop, then both drop their queued work, before either is destroyed.
  ~GrpcChannelTest() override {
    reader_.stop();
    runner_.stop();
    reader_.shutdown();
    runner_.shutdown();
  }

  static transport_test::TestPki* pki_;
  static transport_test::EchoServer* server_;
  // A one-thread context for readers a test keeps busy. Declared before `runner_` so it outlives
  // the connection's context: work the connection still tracks on it is released first.
  AsyncRunner reader_{1};
  AsyncRunner runner_;
  std::shared_ptr<AllowAll> protector_ = std::make_shared<AllowAll>();
};

transport_test::TestPki* GrpcChannelTest::pki_ = nullptr;
transport_test::EchoServer* GrpcChannelTest::server_ = nullptr;

TEST_F(GrpcChannelTest, UnaryCarriesMetadataBothWays) {
  auto channel = connect();
  rpc::CallOptions options;
  const std::string binary("\x00\xff\x10 raw", 7);
  options.metadata = {{"x-echo", "hello metadata"}, {"x-echo-bin", binary}};
  auto response = unary(channel, request("ping"), options);
  ASSERT_TRUE(response) << response.error().to_string();
  EXPECT_EQ(decode(response->message).text(), "ping");
  ASSERT_NE(rpc::find_metadata(response->headers, "x-echo"), nullptr);
  EXPECT_EQ(*rpc::find_metadata(response->headers, "x-echo"), "hello metadata");
  ASSERT_NE(rpc::find_metadata(response->trailers, "x-echo-bin"), nullptr);
  EXPECT_EQ(*rpc::find_metadata(response->trailers, "x-echo-bin"), binary);

  // The authority is the endpoint's, as written.
  auto authority = unary(channel, request("authority?"));
  ASSERT_TRUE(authority);
  EXPECT_EQ(decode(authority->message).text(), "localhost:" + std::to_string(server_->port()));
}

TEST_F(GrpcChannelTest, StatusMessageAndDetailsArriveIntact) {
  auto channel = connect();
  const struct {
    StatusCode code;
    std::string message;
    std::string details;
  } cases[] = {
      {StatusCode::PermissionDenied, "tenant blocked", std::string("\x08\x07\x12\x00\xff", 5)},
      {StatusCode::NotFound, "100% sure: caf\xc3\xa9\n", ""},
      {StatusCode::Unavailable, "", std::string(3000, '\x01')},
  };
  for (const auto& c : cases) {
    auto r = request("x");
    r.set_status_code(static_cast<int>(c.code));
    r.set_status_message(c.message);
    r.set_status_details(c.details);
    auto response = unary(channel, r);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().code, c.code);
    EXPECT_EQ(response.error().message, c.message);
    EXPECT_EQ(response.error().details, c.details);
  }
}

TEST_F(GrpcChannelTest, ServerStreamAndBidiKeepOrder) {
  auto channel = connect();
  auto replies = runner_.run([&]() -> asio::awaitable<std::vector<int>> {
    auto r = request("s");
    r.set_count(40);
    auto call = co_await channel->start_call("/transport_test.Echo/ServerStream");
    EXPECT_TRUE(call);
    co_await (*call)->write(encode(r));
    co_await (*call)->writes_done();
    std::vector<int> got;
    for (;;) {
      auto m = co_await (*call)->read();
      if (!m || !*m) {
        EXPECT_TRUE(m);
        break;
      }
      got.push_back(decode(**m).index());
    }
    co_return got;
  }());
  ASSERT_EQ(replies.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(replies[i], i);

  auto echoed = runner_.run([&]() -> asio::awaitable<std::vector<std::string>> {
    auto call = co_await channel->start_call("/transport_test.Echo/Bidi");
    EXPECT_TRUE(call);
    std::vector<std::string> got;
    for (int i = 0; i < 5; ++i) {
      co_await (*call)->write(encode(request("m" + std::to_string(i))));
      auto m = co_await (*call)->read();
      if (m && *m) got.push_back(decode(**m).text());
    }
    co_await (*call)->writes_done();
    auto end = co_await (*call)->read();
    EXPECT_TRUE(end && !*end);
    co_return got;
  }());
  EXPECT_EQ(echoed, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
}

TEST_F(GrpcChannelTest, LargeMessagesAndTheReceiveLimit) {
  gt::ChannelSettings settings;
  settings.max_receive_message_size = 4 * 1024 * 1024;
  auto channel = connect(settings);
  // Larger than every flow-control window on both sides.
  auto big = request(std::string(3 * 1024 * 1024, 'a'));
  big.set_reply_size(3 * 1024 * 1024);
  auto ok = unary(channel, big);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(decode(ok->message).text().size(), 3u * 1024 * 1024);

  auto too_big = request("b");
  too_big.set_reply_size(5 * 1024 * 1024);
  auto refused = unary(channel, too_big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, StatusCode::ResourceExhausted);
  // The connection is still good for the next call.
  EXPECT_TRUE(unary(channel, request("after")));
}

TEST_F(GrpcChannelTest, RefusedMessagesGiveTheirFlowControlCreditBack) {
  gt::ChannelSettings settings;
  settings.max_receive_message_size = 1000;
  auto channel = connect(settings);
  // Each refusal drops bytes the connection window paid for; ten of them exceed that window.
  auto too_big = request("b");
  too_big.set_reply_size(20000);
  rpc::CallOptions options;
  options.timeout = std::chrono::seconds(5);
  for (int i = 0; i < 10; ++i) {
    auto refused = unary(channel, too_big, options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, StatusCode::ResourceExhausted);
  }
  auto after = unary(channel, request("after"), options);
  EXPECT_TRUE(after) << after.error().to_string();
}

// A call that skips oversized messages drops each one alone, by its length prefix, with its head
// and size reported in its place; the messages around it arrive in order on the same call, and
// `read` passes over the skipped ones.
TEST_F(GrpcChannelTest, ASkippingCallDropsEachOversizedMessageAlone) {
  gt::ChannelSettings settings;
  settings.max_receive_message_size = 1000;
  auto channel = connect(settings);
  const std::vector<std::string> texts = {"m0", std::string(1000, 'a'), "m2",
                                          std::string(300'000, 'b'), "m4"};
  struct Got {
    std::vector<std::string> texts;
    std::vector<std::size_t> skipped;
    std::vector<std::string> read_texts;
  };
  auto got = runner_.run([&]() -> asio::awaitable<Got> {
    Got out;
    rpc::CallOptions options;
    options.skip_oversized = true;
    for (bool with_next : {true, false}) {
      auto call = co_await channel->start_call("/transport_test.Echo/Bidi", options);
      EXPECT_TRUE(call);
      for (const auto& t : texts) co_await (*call)->write(encode(request(t)));
      co_await (*call)->writes_done();
      for (;;) {
        if (with_next) {
          auto m = co_await (*call)->next();
          EXPECT_TRUE(m) << (m ? "" : m.error().to_string());
          if (!m || !*m) break;
          if ((*m)->skipped_size) {
            out.skipped.push_back(*(*m)->skipped_size);
            EXPECT_LE((*m)->bytes.size(), rpc::Incoming::kSkippedHeadBytes);
          } else {
            out.texts.push_back(decode((*m)->bytes).text());
          }
        } else {
          auto m = co_await (*call)->read();
          EXPECT_TRUE(m);
          if (!m || !*m) break;
          out.read_texts.push_back(decode(**m).text());
        }
      }
    }
    co_return out;
  }());
  const std::vector<std::string> kept = {"m0", "m2", "m4"};
  EXPECT_EQ(got.texts, kept);
  EXPECT_EQ(got.read_texts, kept);
  ASSERT_EQ(got.skipped.size(), 2u);
  EXPECT_GT(got.skipped[0], 1000u);
  EXPECT_GT(got.skipped[1], 300'000u);
  // A call that does not skip still ends at the first one.
  auto too_big = request("b");
  too_big.set_reply_size(5000);
  auto refused = unary(channel, too_big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, StatusCode::ResourceExhausted);
}

TEST_F(GrpcChannelTest, DroppingAFinishedCallWithUnreadMessagesKeepsTheConnectionUsable) {
  auto channel = connect();
  // Just over the credit the client gives ahead of its reader: the last bytes of each stream are
  // held back until read, and a dropped call must give them back.
  auto r = request(std::string(50000, 'x'));
  r.set_count(22);
  for (int i = 0; i < 8; ++i) {
    auto call = runner_.run([&]() -> asio::awaitable<std::unique_ptr<rpc::Call>> {
      auto call = co_await channel->start_call("/transport_test.Echo/ServerStream");
      if (!call) co_return nullptr;
      co_await (*call)->write(encode(r));
      co_await (*call)->writes_done();
      auto m = co_await (*call)->read();
      EXPECT_TRUE(m && *m);
      co_return std::move(*call);
    }());
    ASSERT_TRUE(call);
    // Let the server finish the stream before the call is dropped.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  rpc::CallOptions options;
  options.timeout = std::chrono::seconds(5);
  auto after = unary(channel, request("after"), options);
  EXPECT_TRUE(after) << after.error().to_string();
}

// A reader that stops reading holds back its own call only: the server may push megabytes at it
// while a unary call on the same connection completes, and nothing of the stream is lost.
TEST_F(GrpcChannelTest, PausedStreamDoesNotStallOtherCallsOnTheConnection) {
  auto channel = connect();
  constexpr int kReplies = 128;  // 8 MiB: more than the client queues for a paused reader
  auto r = request(std::string(64 * 1024, 'p'));
  r.set_count(kReplies);
  const int writes_before = server_->stats().stream_writes;
  auto call = runner_.run([&]() -> asio::awaitable<std::unique_ptr<rpc::Call>> {
    auto call = co_await channel->start_call("/transport_test.Echo/ServerStream");
    if (!call) co_return nullptr;
    co_await (*call)->write(encode(r));
    co_await (*call)->writes_done();
    auto first = co_await (*call)->read();
    EXPECT_TRUE(first && *first);
    co_return std::move(*call);
  }());
  ASSERT_TRUE(call);
  // Past the point where the reader's backlog makes the client hold credit back.
  ASSERT_TRUE(eventually([&] { return server_->stats().stream_writes - writes_before >= 24; }));

  rpc::CallOptions options;
  options.timeout = std::chrono::seconds(10);
  auto unary_reply = unary(channel, request("beside"), options);
  ASSERT_TRUE(unary_reply) << unary_reply.error().to_string();
  EXPECT_EQ(decode(unary_reply->message).text(), "beside");

  auto rest = runner_.run([&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      auto m = co_await call->read();
      if (!m || !*m) {
        EXPECT_TRUE(m) << m.error().to_string();
        break;
      }
      got.push_back(decode(**m).index());
    }
    co_return got;
  }());
  ASSERT_EQ(rest.size(), static_cast<std::size_t>(kReplies - 1));
  for (int i = 1; i < kReplies; ++i) EXPECT_EQ(rest[i - 1], i);
}

// A read given up by its caller leaves the call open; a message that arrived as the read was
// given up is kept for the next read.
TEST_F(GrpcChannelTest, GivenUpReadKeepsTheCall) {
  auto channel = connect();
  // The reader runs on a context of its own with one thread, which the test can keep busy.
  AsyncRunner& reader = reader_;
  rpc::CallOptions options;
  options.timeout = std::chrono::seconds(20);
  auto call = reader.run(channel->start_call("/transport_test.Echo/Bidi", options));
  ASSERT_TRUE(call) << call.error().to_string();
  auto& c = **call;

  // Given up while nothing has come.
  const auto winner = reader.run([&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    auto read = c.read();
    auto expiry = limit.async_wait(asio::use_awaitable);
    auto either = std::move(read) || std::move(expiry);
    auto outcome = co_await std::move(either);
    co_return outcome.index();
  }());
  EXPECT_EQ(winner, 1u);
  ASSERT_TRUE(reader.run(c.write(encode(request("first")))));
  auto first = reader.run(c.read());
  ASSERT_TRUE(first && *first) << (first ? "end" : first.error().to_string());
  EXPECT_EQ(decode(**first).text(), "first");
}

TEST_F(GrpcChannelTest, MessageOfAGivenUpReadGoesToTheNextRead) {
  auto channel = connect();
  AsyncRunner& reader = reader_;
  rpc::CallOptions options;
  options.timeout = std::chrono::seconds(20);
  auto call = reader.run(channel->start_call("/transport_test.Echo/Bidi", options));
  ASSERT_TRUE(call) << call.error().to_string();
  auto& c = **call;

  // Given up after its message came but before the reader's thread could take it.
  asio::cancellation_signal signal;
  std::promise<bool> aborted;
  asio::co_spawn(reader.io(), c.read(),
                 asio::bind_cancellation_slot(
                     signal.slot(), [&](std::exception_ptr e, auto) { aborted.set_value(!!e); }));
  asio::post(reader.io(), [&] {
    auto written = runner_.run(c.write(encode(request("kept"))));
    EXPECT_TRUE(written);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    signal.emit(asio::cancellation_type::all);
  });
  EXPECT_TRUE(aborted.get_future().get());

  auto next = reader.run(c.read());
  ASSERT_TRUE(next) << next.error().to_string();
  ASSERT_TRUE(*next);
  EXPECT_EQ(decode(**next).text(), "kept");
  ASSERT_TRUE(reader.run(c.write(encode(request("after")))));
  auto after = reader.run(c.read());
  ASSERT_TRUE(after && *after);
  EXPECT_EQ(decode(**after).text(), "after");
}

// Reads given up at random points never reorder nor repeat messages, and the call ends well.
TEST_F(GrpcChannelTest, ReadsCancelledAtRandomKeepOrder) {
  auto channel = connect();
  // One thread for the racing branches: the group's cancellation then reaches the read on the
  // thread that runs it, and the read's hop to the connection is what is under test.
  AsyncRunner& reader = reader_;
  auto outcome = reader.run([&]() -> asio::awaitable<std::pair<std::vector<int>, bool>> {
    std::pair<std::vector<int>, bool> result{{}, false};
    auto call = co_await channel->start_call("/transport_test.Echo/Bidi");
    if (!call) co_return result;
    for (int i = 0; i < 300; ++i) co_await (*call)->write(encode(request(std::to_string(i))));
    co_await (*call)->writes_done();
    auto ex = co_await asio::this_coro::executor;
    std::minstd_rand random(7);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      asio::steady_timer limit(ex, std::chrono::microseconds(random() % 300));
      auto read = (*call)->read();
      auto expiry = limit.async_wait(asio::use_awaitable);
      auto either = std::move(read) || std::move(expiry);
      auto step = co_await std::move(either);
      if (step.index() == 1) continue;
      auto& m = std::get<0>(step);
      if (!m || !*m) {
        result.second = m.has_value();
        break;
      }
      result.first.push_back(std::stoi(decode(**m).text()));
    }
    co_return result;
  }());
  EXPECT_TRUE(outcome.second);
  EXPECT_FALSE(outcome.first.empty());
  EXPECT_TRUE(std::is_sorted(outcome.first.begin(), outcome.first.end()) &&
              std::adjacent_find(outcome.first.begin(), outcome.first.end()) ==
                  outcome.first.end());
}

TEST_F(GrpcChannelTest, DeadlineAndCancellationResetTheStream) {
  auto channel = connect();
  const int cancelled_before = server_->stats().cancelled;
  auto slow = request("slow");
  slow.set_delay_ms(5000);
  rpc::CallOptions options;
  options.timeout = std::chrono::milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  auto late = unary(channel, slow, options);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, StatusCode::DeadlineExceeded);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_TRUE(eventually([&] { return server_->stats().cancelled > cancelled_before; }));

  const int cancelled_mid = server_->stats().cancelled;
  auto outcome = runner_.run([&]() -> asio::awaitable<rpc::StatusCode> {
    auto r = request("stream");
    r.set_count(1000);
    r.set_delay_ms(20);
    auto call = co_await channel->start_call("/transport_test.Echo/ServerStream");
    co_await (*call)->write(encode(r));
    co_await (*call)->writes_done();
    auto first = co_await (*call)->read();
    EXPECT_TRUE(first && *first);
    (*call)->cancel();
    auto after = co_await (*call)->read();
    co_return after ? StatusCode::Ok : after.error().code;
  }());
  EXPECT_EQ(outcome, StatusCode::Cancelled);
  EXPECT_TRUE(eventually([&] { return server_->stats().cancelled > cancelled_mid; }));
  EXPECT_TRUE(unary(channel, request("still fine")));
}

TEST_F(GrpcChannelTest, RefusesMetadataHttp2CannotCarry) {
  auto channel = connect();
  const rpc::Metadata bad[] = {
      {{"x-value", "line\nbreak"}}, {{"x-value", " leading"}}, {{"x-value", "trailing "}},
      {{"X-Upper", "v"}},           {{"grpc-status", "0"}},    {{"x-value", "caf\xc3\xa9"}},
      {{"", "empty key"}},          {{"x key", "space"}},      {{"x-value", "tab\tinside"}},
  };
  const int calls_before = server_->stats().calls;
  for (const auto& metadata : bad) {
    rpc::CallOptions options;
    options.metadata = metadata;
    auto response = unary(channel, request("x"), options);
    ASSERT_FALSE(response) << metadata[0].first;
    EXPECT_EQ(response.error().code, StatusCode::Internal);
    EXPECT_EQ(response.error().message, "invalid request metadata");
  }
  EXPECT_EQ(server_->stats().calls, calls_before);
}

TEST_F(GrpcChannelTest, UnknownMethodIsUnimplemented) {
  auto channel = connect();
  auto response = runner_.run(channel->unary("/transport_test.Echo/Nope", encode(request("x"))));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().code, StatusCode::Unimplemented);
}

// Keep-alive against a server process that stops answering (SIGSTOP): the unanswered ping
// closes the connection about 40 s of clock time after the last frame, and the next call
// connects again through the same connector.
TEST_F(GrpcChannelTest, KeepaliveDetectsASilentServerAndTheNextCallReconnects) {
  transport_test::Process server(
      {ECHO_SERVER_PATH, pki_->server_cert.string(), pki_->server_key.string()});
  const std::string port_line = server.read_line();
  ASSERT_FALSE(port_line.empty());
  const int port = std::stoi(port_line);

  auto clock = std::make_shared<async::ManualClock>();
  gt::ChannelSettings settings;
  settings.clock = clock;
  auto channel = connect(settings, port);
  ASSERT_TRUE(channel);
  ASSERT_TRUE(unary(channel, request("before")));

  // A live server acknowledges every ping: the connection survives long idle periods.
  for (int i = 0; i < 40; ++i) {
    clock->advance(std::chrono::seconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(channel->connected());

  ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
  const auto silent_from = clock->now();
  bool closed = false;
  for (int i = 0; i < 60 && !closed; ++i) {
    clock->advance(std::chrono::seconds(1));
    closed = eventually([&] { return !channel->connected(); }, std::chrono::milliseconds(30));
  }
  ASSERT_TRUE(closed);
  const auto silence = clock->now() - silent_from;
  EXPECT_GE(silence, std::chrono::seconds(10));  // the unanswered ping waits its 10 s
  EXPECT_LE(silence, std::chrono::seconds(42));

  ASSERT_EQ(::kill(server.pid(), SIGCONT), 0);
  auto again = unary(channel, request("after"));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(decode(again->message).text(), "after");
  EXPECT_TRUE(channel->connected());
}

}  // namespace
