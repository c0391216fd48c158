#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/ipc/client.h"
#include "host/ipc/server.h"
#include "tests/support/child_process.h"
#include "tests/support/host/ipc/channel_fixture.h"
#include "tests/support/temp_dir.h"

namespace orvane::host::ipc {
namespace {

using namespace std::chrono_literals;
using support::Channel;
using support::own_group;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

TEST(ProviderChannel, PythonClientMatchesRepliesAnsweredOutOfOrder) {
  Channel channel;
  auto python = ::support::Child::spawn({"python3", ORVANE_FRAME_CLIENT, channel.path().string(),
                                         "request", "3:11:first", "3:12:second", "3:13:third"});
  ASSERT_TRUE(channel.wait_held(3));
  {
    std::lock_guard lock(channel.mutex);
    for (auto it = channel.held.rbegin(); it != channel.held.rend(); ++it) {
      it->second.send(7, "answer-" + it->first.payload);
    }
  }
  ASSERT_EQ(python.wait(20s), 0);
  EXPECT_EQ(lines(python.output()),
            (std::vector<std::string>{"reply 13 7 answer-third", "reply 12 7 answer-second",
                                      "reply 11 7 answer-first"}));
}

TEST(ProviderChannel, ConcurrentCallersEachGetTheirOwnReply) {
  Channel channel({}, true);
  auto client = Client::connect(channel.path());
  ASSERT_TRUE(client);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto payload = std::to_string(t) + "/" + std::to_string(i);
        auto reply = (*client)->call(5, payload, 20s);
        if (!reply || reply->payload != payload || reply->kind != 5) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ProviderChannel, ErrorsCrossWithOneUnderlyingError) {
  Channel channel;
  auto client = Client::connect(channel.path());
  ASSERT_TRUE(client);
  std::thread answer([&] {
    ASSERT_TRUE(channel.wait_held(1));
    auto deeper = std::make_shared<Error>(Error{"Deep", 3, "deepest", {}, nullptr});
    auto cause = std::make_shared<Error>(Error{"NSPOSIXErrorDomain", 61, "refused", {}, deeper});
    std::lock_guard lock(channel.mutex);
    channel.held[0].second.fail(
        Error{"OrvaneEngine.Session", 0, "session failed", {{"reason", "x"}}, cause});
  });
  auto reply = (*client)->call(1, "start", 20s);
  answer.join();
  ASSERT_FALSE(reply);
  auto cause = std::make_shared<Error>(Error{"NSPOSIXErrorDomain", 61, "refused", {}, nullptr});
  EXPECT_EQ(reply.error(),
            (Error{"OrvaneEngine.Session", 0, "session failed", {{"reason", "x"}}, cause}));
}

TEST(ProviderChannel, AReplyDroppedUnansweredArrivesAsClosed) {
  Channel channel;
  auto client = Client::connect(channel.path());
  ASSERT_TRUE(client);
  std::thread drop([&] {
    ASSERT_TRUE(channel.wait_held(1));
    std::lock_guard lock(channel.mutex);
    channel.held.clear();
  });
  auto reply = (*client)->call(1, "x", 20s);
  drop.join();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, static_cast<std::int64_t>(Code::Closed));
}

TEST(ProviderChannel, OversizedLengthClosesUnreadAndTheLimitItselfPasses) {
  Channel channel({}, true);
  auto over = ::support::run_command({"python3", ORVANE_FRAME_CLIENT, channel.path().string(),
                                      "length", std::to_string(kMaxRequestPayload + 1)});
  EXPECT_EQ(over.output, "closed\n");
  EXPECT_EQ(channel.requests.load(), 0);

  auto client = Client::connect(channel.path());
  ASSERT_TRUE(client);
  std::string largest(kMaxRequestPayload, 'a');
  auto reply = (*client)->call(2, largest, 20s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload.size(), kMaxRequestPayload);
  EXPECT_FALSE((*client)->call(2, largest + "a", 20s));
}

TEST(ProviderChannel, AStalledFrameIsDroppedWithoutHarmingOthers) {
  ServerOptions options;
  options.frame_deadline = 300ms;
  Channel channel(options, true);
  auto stalled =
      ::support::Child::spawn({"python3", "-c",
                               "import socket,sys,time\n"
                               "s=socket.socket(socket.AF_UNIX)\n"
                               "s.connect(sys.argv[1]); s.sendall(b'\\0\\0\\0\\5\\1')\n"
                               "print('eof' if s.recv(1)==b'' else 'data', flush=True)\n",
                               channel.path().string()});
  ASSERT_EQ(stalled.wait(30s), 0);
  EXPECT_EQ(stalled.output(), "eof\n");
  auto client = Client::connect(channel.path());
  ASSERT_TRUE(client);
  EXPECT_TRUE((*client)->call(1, "alive", 20s));
  EXPECT_EQ(channel.requests.load(), 1);
}

TEST(ProviderChannel, ConnectionAndInFlightLimits) {
  ServerOptions options;
  options.max_connections = 4;
  options.max_in_flight = 3;
  Channel channel(options);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(std::move(*Client::connect(channel.path())));
  for (int i = 0; i < 200 && channel.server->connection_count() < 4; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(channel.server->connection_count(), 4u);
  auto fifth = Client::connect(channel.path());
  ASSERT_TRUE(fifth);  // the kernel accepts; the server closes it at once
  EXPECT_EQ((*fifth)->call(1, "x", 20s).error().code, static_cast<std::int64_t>(Code::Closed));

  // Five requests on one connection: three reach the handler, the rest wait for room.
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 5; ++i) {
    callers.emplace_back([&] {
      if (clients[0]->call(1, "q", 20s)) ++answered;
    });
  }
  ASSERT_TRUE(channel.wait_held(3));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(channel.held_count(), 3u);
  for (std::size_t done = 0; done < 5;) {
    ASSERT_TRUE(channel.wait_held(done + 1));
    std::lock_guard lock(channel.mutex);
    for (; done < channel.held.size(); ++done) channel.held[done].second.send(1, "a");
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered.load(), 5);
}

TEST(ProviderChannel, SocketModeAndGroupAreExactUnderUmaskZero) {
  auto old = ::umask(0);
  Channel channel;
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(channel.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, ::getegid());

  ServerOptions missing;
  missing.path = channel.dir / "other.sock";
  missing.group = "orvane-no-such-group-28";
  EXPECT_FALSE(Server::start(missing, [](Request, Reply) {}));
  std::filesystem::create_directory(channel.dir / "dir.sock");
  missing.path = channel.dir / "dir.sock";
  missing.group = own_group();
  EXPECT_FALSE(Server::start(missing, [](Request, Reply) {}));
}

TEST(ProviderChannel, MalformedErrorPayloadsAreRefused) {
  const char* bad[] = {
      "",
      "[]",
      "{}",
      R"({"domain":"d","code":"1","description":"x","userInfo":{},"underlying":null})",
      R"({"domain":"d","code":1,"description":"x","userInfo":{"a":1},"underlying":null})",
      R"({"domain":"d","code":1,"description":"x","userInfo":{},"underlying":null,"more":1})",
      R"({"domain":"d","code":18446744073709551615,"description":"x","userInfo":{},"underlying":null})",
      R"({"domain":"d","code":1,"description":"x","userInfo":{},"underlying":{"domain":"d","code":1,"description":"x","userInfo":{},"underlying":{"domain":"d","code":1,"description":"x","userInfo":{},"underlying":null}}})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decode_error(text));
  }
  std::string deep(100000, '[');
  EXPECT_FALSE(decode_error(deep));
}

TEST(ProviderChannel, PeerCheckTable) {
  gid_t supplementary[] = {5, 77};
  struct Case {
    PeerCredentials peer;
    bool allowed;
  } cases[] = {
      {{1, 0, 9}, true},  // root
      {{1, ::geteuid(), 9}, true},
      {{1, 4242, 77}, true},  // primary group
      {{1, 4242, 9}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peer_allowed(c.peer, 77, nullptr, 0), c.allowed) << c.peer.uid;
  }
  EXPECT_TRUE(peer_allowed({1, 4242, 9}, 77, supplementary, 2));
  EXPECT_FALSE(peer_allowed({1, 4242, 9}, 78, supplementary, 2));
}

// A listener that accepts and never reads nor answers: a peer that is stopped or wedged.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path().c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  ~SilentListener() { ::close(fd_); }
  std::filesystem::path path() const { return dir_ / "silent.sock"; }

 private:
  ::support::TempDir dir_{"orvane-ipc-silent"};
  int fd_ = -1;
};

// The limit covers the send: a request larger than the socket's buffers, to a peer that reads
// nothing, ends at the limit instead of blocking in the send for ever; the frame cut short
// leaves the channel closed for every later call.
TEST(ProviderChannel, TheCallLimitCoversTheSendAndShutdownEndsEveryWait) {
  SilentListener silent;
  auto client = Client::connect(silent.path());
  ASSERT_TRUE(client);
  const std::string large(kMaxRequestPayload, 'x');
  const auto begun = std::chrono::steady_clock::now();
  auto sent = (*client)->call(3, large, 300ms);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().code, static_cast<std::int64_t>(Code::TimedOut));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 20s);
  EXPECT_FALSE((*client)->call(3, "small", 5s));  // the stream has no frame boundary any more

  // A call waiting for a reply that never comes ends as soon as the channel is shut down.
  auto other = Client::connect(silent.path());
  ASSERT_TRUE(other);
  std::optional<tl::expected<Frame, Error>> result;
  std::thread waiter([&] { result = (*other)->call(3, "waits", 600s); });
  std::this_thread::sleep_for(50ms);
  (*other)->shutdown();
  waiter.join();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().code, static_cast<std::int64_t>(Code::Closed));
}

}  // namespace
}  // namespace orvane::host::ipc
