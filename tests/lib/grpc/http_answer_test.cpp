// Answers that are HTTP but not gRPC (error pages of proxies and web servers, missing trailers)
// end the call with the status gRPC maps them to, and their bodies are never read as messages.
#include <gtest/gtest.h>

#include "lib/grpc/channel.h"
#include "tests/support/grpc_fake/async_runner.h"
#include "tests/support/grpc_fake/http2_server.h"
#include "tests/support/grpc_fake/tcp_transport.h"

namespace {

using rpc::StatusCode;
using transport_test::Http2Answer;

// Sent with 401, 403, 404, 500 and even 200, so the expected codes cannot be derived from the text
// of the body.
const std::string kHtml = "<html><body>503 Service Temporarily Unavailable</body></html>";

// One canned answer and the status the client must report for it. The name is both the last path
// segment of the call and the label in failures, so it must be unique: the server returns the
// first match.
struct Case {
  const char* name;
  Http2Answer answer;
  StatusCode code;
};

Http2Answer page(int status, std::string type, std::string body) {
  return {status, {{"content-type", std::move(type)}}, std::move(body), std::nullopt};
}

// A 200 answer carrying one well-framed message, so the trailers alone decide the outcome: nullopt
// sends none, a list without grpc-status leaves the call unresolved, and grpc-status 0 makes it
// succeed.
Http2Answer grpc_reply(std::string type, std::optional<transport_test::HeaderList> trailers) {
  return {200,
          {{"content-type", std::move(type)}},
          transport_test::grpc_frame("reply"),
          std::move(trailers)};
}

class HttpAnswerTest : public ::testing::Test {
 protected:
  // Order matters a little: all cases share one connection, so those after the 1 MiB body of "503"
  // also show that it did not stall the connection.
  std::vector<Case> cases_ = {
      {"400", page(400, "text/plain", "bad request"), StatusCode::Internal},
      {"401", page(401, "text/html", kHtml), StatusCode::Unauthenticated},
      {"403", page(403, "text/html", kHtml), StatusCode::PermissionDenied},
      {"404", page(404, "text/html", kHtml), StatusCode::Unimplemented},
      {"429", page(429, "text/plain", "slow down"), StatusCode::Unavailable},
      {"502", page(502, "text/plain", "bad gateway"), StatusCode::Unavailable},
      // Larger than any window: the refused body must not hold the connection's credit.
      {"503", page(503, "text/html", kHtml + std::string(1 << 20, ' ')), StatusCode::Unavailable},
      {"504", page(504, "text/html", ""), StatusCode::Unavailable},
      {"500", page(500, "text/html", kHtml), StatusCode::Unknown},
      {"302", page(302, "text/html", ""), StatusCode::Unknown},
      // Not 200 even though the body looks like gRPC.
      {"503-grpc", page(503, "application/grpc", transport_test::grpc_frame("x")),
       StatusCode::Unavailable},
      {"200-html", page(200, "text/html", kHtml), StatusCode::Unknown},
      {"200-json", page(200, "application/json", "{}"), StatusCode::Unknown},
      {"200-grpc-web", page(200, "application/grpc-web", transport_test::grpc_frame("x")),
       StatusCode::Unknown},
      {"200-no-type",
       {200, {}, transport_test::grpc_frame("x"), std::nullopt},
       StatusCode::Unknown},
      // gRPC content, but the call never says how it ended.
      {"200-no-trailers", grpc_reply("application/grpc", std::nullopt), StatusCode::Unknown},
      {"200-trailers-without-status",
       grpc_reply("application/grpc", transport_test::HeaderList{{"x-note", "done"}}),
       StatusCode::Unknown},
      // Real gRPC answers, for contrast.
      {"ok", grpc_reply("application/grpc+proto", transport_test::HeaderList{{"grpc-status", "0"}}),
       StatusCode::Ok},
      {"trailers-only",
       {200,
        {{"content-type", "application/grpc"}, {"grpc-status", "7"}, {"grpc-message", "no"}},
        "",
        std::nullopt},
       StatusCode::PermissionDenied},
  };

  // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value; on
  // failure it returns null and the caller has to stop the test.
  std::shared_ptr<rpc::Channel> connect(int port) {
    rpc::ChannelOptions options;
    options.scheme = "http";
    options.authority = "localhost";
    auto channel = runner_.run(rpc::Channel::connect(transport_test::tcp_connector(port), options));
    EXPECT_TRUE(channel);
    return channel ? *channel : nullptr;
  }

  // As a fixture member it outlives the server and channel, which are locals of the test body.
  transport_test::AsyncRunner runner_;
};

TEST_F(HttpAnswerTest, StatusesMapAsGrpcDoesAndBodiesAreNotReadAsMessages) {
  // The handler looks the case up in cases_ on each request, so the table must not change while
  // the server runs.
  transport_test::Http2Server server([this](const std::string& path) {
    for (const auto& c : cases_) {
      if (path == std::string("/test.Answer/") + c.name) return c.answer;
    }
    return Http2Answer{404, {}, "", std::nullopt};
  });
  auto channel = connect(server.port());
  ASSERT_TRUE(channel);
  rpc::CallOptions options;
  // Bounds each call, so an answer that never completes fails its case instead of hanging the
  // test.
  options.timeout = std::chrono::seconds(10);
  for (const auto& c : cases_) {
    auto reply =
        runner_.run(channel->unary(std::string("/test.Answer/") + c.name, "request", options));
    if (c.code == StatusCode::Ok) {
      // The streamed error() is evaluated only if the assertion fails, so it is never asked of a
      // successful reply.
      ASSERT_TRUE(reply) << c.name << ": " << reply.error().to_string();
      EXPECT_EQ(reply->message, "reply");
      continue;
    }
    // Fatal, because the next line reads error(), which a successful reply does not have. For
    // example, "200-no-trailers" delivers a complete message yet must still land here as Unknown.
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error().code, c.code) << c.name << ": " << reply.error().to_string();
  }
  // Every answer came over the one connection, which still carries calls.
  EXPECT_TRUE(channel->connected());
  // Repeats the successful case last: credit still held by a refused body, or a connection closed
  // by an odd answer, would show up here.
  auto after = runner_.run(channel->unary("/test.Answer/ok", "again", options));
  EXPECT_TRUE(after) << after.error().to_string();
}

}  // namespace
