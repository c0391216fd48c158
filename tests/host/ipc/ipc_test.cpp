#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/ipc/client.h"
#include "host/ipc/process_lock.h"
#include "host/ipc/server.h"
#include "tests/support/child_process.h"
#include "tests/support/host/ipc/channel_fixture.h"
#include "tests/support/host/ipc/channel_flood.h"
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

// A request the handler fails on (here: text that is not UTF-8 meets a JSON encoder) is answered
// with an error, and the same connection and channel go on being served.
TEST(ProviderChannel, AHandlerThatThrowsAnswersAnErrorAndServingGoesOn) {
  ::support::TempDir dir{"orvane-ipc"};
  ServerOptions options;
  options.path = dir / "provider.sock";
  options.group = own_group();
  auto server = Server::start(options, [](Request r, Reply reply) {
    if (r.kind == 1) (void)nlohmann::json(r.payload).dump();
    reply.send(r.kind, r.payload);
  });
  ASSERT_TRUE(server);
  auto client = Client::connect(options.path);
  ASSERT_TRUE(client);
  auto failed = (*client)->call(1, "\xff\xfe", 20s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), channel_error(Code::HandlerFailed));
  auto served = (*client)->call(2, "after", 20s);
  ASSERT_TRUE(served) << served.error().description;
  EXPECT_EQ(served->payload, "after");
}

TEST(ProviderChannel, ErrorsWithTextThatIsNotUtf8StillCross) {
  Error error{"D", 1, "no such file /tmp/\xff", {{"path", "/tmp/\xff"}}, nullptr};
  auto decoded = decode_error(encode_error(error));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->description, "no such file /tmp/\xef\xbf\xbd");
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
  ASSERT_TRUE(fifth);  // the kernel accepts; the server refuses it at once, and says why
  auto refused = (*fifth)->call(1, "x", 20s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, static_cast<std::int64_t>(Code::Full));
  EXPECT_EQ(refused.error().user_info.at("uid"), std::to_string(::geteuid()));
  EXPECT_EQ(refused.error().user_info.at("connections"), "4");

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

// A channel whose listen queue is full takes no one until its server accepts: a connect waits
// for it no longer than its limit, and says so. (Its listener is closed after a generous while,
// which ends a wait that would otherwise never end.)
TEST(ProviderChannel, AConnectToAFullQueueEndsAtItsLimit) {
  ::support::TempDir dir{"orvane-ipc-queue"};
  const auto path = dir / "full.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  std::vector<int> queued;
  for (int i = 0; i < 64; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }
  ASSERT_LT(queued.size(), 64u) << "the queue never filled";
  const auto begun = std::chrono::steady_clock::now();
  auto connecting = std::async(std::launch::async, [&] { return Client::connect(path, 300ms); });
  const bool ended = connecting.wait_for(20s) == std::future_status::ready;
  ::close(listener);
  auto connected = connecting.get();
  for (int fd : queued) ::close(fd);
  ASSERT_TRUE(ended) << "the connect waited past its limit";
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().code, static_cast<std::int64_t>(Code::TimedOut));
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 300ms);
}

// A raw connection that sends what it is given and nothing else.
struct RawPeer {
  int fd = -1;
  explicit RawPeer(const std::filesystem::path& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~RawPeer() {
    if (fd >= 0) ::close(fd);
  }
  // Whether the server closed it, waiting at most `limit` (data sent to it is skipped).
  bool closed_by_server(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    timeval tv{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    while (std::chrono::steady_clock::now() < deadline) {
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
    }
    return false;
  }
  // Whether the server shut or closed it, read without taking what was sent to it.
  bool hung_up() const {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP)) != 0;
  }
};

template <typename F>
bool eventually(F condition, std::chrono::seconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// A flood of connections filling the channel keeps nobody out for long: connections that never
// send a frame are closed after the idle limit, and when the channel is full a connection that
// has been idle past the limit makes room for a newcomer.
TEST(ProviderChannel, IdleConnectionsNeverLockTheOwnerOut) {
  for (bool spokeFirst : {false, true}) {
    SCOPED_TRACE(spokeFirst ? "flood sent one frame each, then idled" : "flood never sent a frame");
    ServerOptions options;
    options.max_connections = 8;
    options.idle_limit = 300ms;
    Channel channel(options, true);
    std::vector<std::unique_ptr<RawPeer>> flood;
    std::vector<std::unique_ptr<Client>> talkers;
    for (int i = 0; i < 8; ++i) {
      if (spokeFirst) {
        auto client = Client::connect(channel.path());
        ASSERT_TRUE(client);
        ASSERT_TRUE((*client)->call(1, "hello", 20s));
        talkers.push_back(std::move(*client));
      } else {
        flood.push_back(std::make_unique<RawPeer>(channel.path()));
        ASSERT_GE(flood.back()->fd, 0);
      }
    }
    ASSERT_TRUE(eventually([&] { return channel.server->connection_count() == 8; }));
    // The owner retries as the command line does, until it is served.
    bool served = eventually([&] {
      auto owner = Client::connect(channel.path());
      return owner && (*owner)->call(1, "owner", 2s).has_value();
    });
    EXPECT_TRUE(served);
    if (!spokeFirst) {
      for (auto& peer : flood) EXPECT_TRUE(peer->closed_by_server(20s));
    }
  }
}

// A connection that spoke stays open while idle as long as there is room: an application's event
// watcher waits on it for as long as it likes.
TEST(ProviderChannel, AnIdleConnectionThatSpokeStaysWhileThereIsRoom) {
  ServerOptions options;
  options.idle_limit = 100ms;
  Channel channel(options, true);
  auto client = Client::connect(channel.path());
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->call(1, "first", 20s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(channel.server->connection_count(), 1u);
  EXPECT_TRUE((*client)->call(1, "later", 20s));
}

// A peer that hangs up while its requests fill the in-flight limit is closed at once rather than
// reported again on every wait (which would spin the serving thread); the channel keeps serving.
TEST(ProviderChannel, AHangUpAtTheInFlightLimitClosesTheConnection) {
  ServerOptions options;
  options.max_in_flight = 2;
  Channel channel(options);
  {
    RawPeer peer(channel.path());
    ASSERT_GE(peer.fd, 0);
    std::string frames =
        encode_frame(1, 1, "a") + encode_frame(1, 2, "b") + encode_frame(1, 3, "c");
    ASSERT_EQ(::send(peer.fd, frames.data(), frames.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frames.size()));
    ASSERT_TRUE(channel.wait_held(2));
  }
  // Left open (the fault), the connection would stay counted with its hang-up reported forever.
  EXPECT_TRUE(eventually([&] { return channel.server->connection_count() == 0; }));
  {
    std::lock_guard lock(channel.mutex);
    for (auto& [request, reply] : channel.held) reply.send(1, "late");
  }
  auto client = Client::connect(channel.path());
  ASSERT_TRUE(client);
  auto reply = std::async(std::launch::async, [&] { return (*client)->call(1, "next", 20s); });
  ASSERT_TRUE(channel.wait_held(3));
  {
    std::lock_guard lock(channel.mutex);
    channel.held.back().second.send(1, "ok");
  }
  EXPECT_TRUE(reply.get());
}

// One holder of a lock: a second taker is refused with the holder's process id; the lock is
// free again once its holder lets go. Onlookers see who holds it without taking it, so a
// provider starting while they look is never refused. The holder's id is read back strictly.
TEST(ProviderChannel, AProcessLockHasOneHolderAndOnlookersNeverTakeIt) {
  ::support::TempDir dir("orvane-ipc-lock");
  auto path = dir / "provider.lock";
  EXPECT_EQ(probe_lock(path).holder, LockState::Holder::none);
  auto first = ProcessLock::take(path);
  ASSERT_TRUE(first) << first.error().description;
  EXPECT_EQ(lock_holder(path), ::getpid());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto seen = probe_lock(path);
  EXPECT_EQ(seen.holder, LockState::Holder::held);
  EXPECT_EQ(seen.pid, ::getpid());
  auto second = ProcessLock::take(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, static_cast<std::int64_t>(Code::AlreadyServed));
  EXPECT_EQ(second.error().user_info.at("pid"), std::to_string(::getpid()));
  // Another process is refused too (the locks are per open file, so this is no thread trick).
  auto other = ::support::Child::fork([&](::support::Child::Progress&) {
    auto taken = ProcessLock::take(path);
    return !taken && taken.error().code == static_cast<std::int64_t>(Code::AlreadyServed) ? 0 : 1;
  });
  EXPECT_EQ(other.wait(20s), 0);
  (*first).reset();
  EXPECT_EQ(probe_lock(path).holder, LockState::Holder::none);

  // An onlooker probing without pause while a holder comes and goes: every take succeeds.
  std::atomic<bool> done{false};
  std::thread onlooker([&] {
    while (!done) (void)probe_lock(path);
  });
  int refused = 0;
  for (int i = 0; i < 2000; ++i) {
    if (!ProcessLock::take(path)) ++refused;
  }
  done = true;
  onlooker.join();
  EXPECT_EQ(refused, 0);

  // A holder about to end removes the file; a later taker makes a new one.
  {
    auto ending = ProcessLock::take(path);
    ASSERT_TRUE(ending);
    (*ending)->remove_file();
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  EXPECT_TRUE(ProcessLock::take(path));

  struct Case {
    const char* text;
    std::optional<pid_t> pid;
  } cases[] = {
      {"4242\n", 4242},        {"4242", std::nullopt},          {"", std::nullopt},
      {"\n", std::nullopt},    {"-5\n", std::nullopt},          {"0\n", std::nullopt},
      {"42a\n", std::nullopt}, {"99999999999\n", std::nullopt}, {" 42\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto file = dir / "holder";
    std::filesystem::remove(file);
    {
      std::FILE* f = std::fopen(file.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs(c.text, f);
      std::fclose(f);
    }
    EXPECT_EQ(lock_holder(file), c.pid);
  }
  EXPECT_EQ(lock_holder(dir / "absent"), std::nullopt);
}

// A lock file another user could open (left group-readable, or theirs) holds nothing for them:
// whatever they lock of it, a provider takes the lock, in a file only its user may open.
TEST(ProviderChannel, ALockFileOthersOpenedNeverKeepsAProviderOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ::support::TempDir dir("orvane-ipc-lock");
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0711));
  auto path = dir / "provider.lock";
  for (bool theirs : {false, true}) {
    SCOPED_TRACE(theirs ? "a file of theirs" : "a group-readable file of root's");
    std::filesystem::remove(path);
    {
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::fchmod(fd, theirs ? 0666 : 0640), 0);
      if (theirs) {
        ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
      }
      ::close(fd);
    }
    // Everything a reader can hold: a shared lock of each kind, and an exclusive flock.
    auto holder = ::support::Child::fork([&](::support::Child::Progress& progress) {
      if (!support::become(65534, 0)) return 3;
      int fd = ::open(path.c_str(), theirs ? O_RDWR : O_RDONLY);
      struct flock lock {};
      lock.l_type = theirs ? F_WRLCK : F_RDLCK;
      if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fcntl(fd, F_OFD_SETLK, &lock) != 0)
        return 4;
      progress.tick();
      for (;;) ::pause();
    });
    ASSERT_TRUE(holder.wait_ticks(1, 20s));
    auto taken = ProcessLock::take(path);
    ASSERT_TRUE(taken) << taken.error().description;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(probe_lock(path).pid, ::getpid());
  }
}

// A sweep of free lock files (another provider's start, or `down`) holds each for an instant,
// with the pid of the holder that ended still in it: a provider starting meanwhile waits for it
// instead of taking the sweep for a provider. A live holder named in the file is refused at once.
TEST(ProviderChannel, ALockHeldForAMomentByNoOneNamedIsWaitedFor) {
  ::support::TempDir dir{"orvane-ipc-sweep"};
  const auto path = dir / "net-1-2.lock";
  {
    std::FILE* out = std::fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs("4190001\n", out);  // a process id no process has
    std::fclose(out);
  }
  std::filesystem::permissions(path, std::filesystem::perms(0600));
  int sweep = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(sweep, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(sweep, F_OFD_SETLK, &lock), 0);
  std::thread let_go([&] {
    std::this_thread::sleep_for(300ms);
    ::close(sweep);
  });
  auto taken = ProcessLock::take(path);
  let_go.join();
  ASSERT_TRUE(taken) << taken.error().description;
  // Now named by a live holder: a second taker is refused at once, with its pid.
  const auto begun = std::chrono::steady_clock::now();
  auto second = ProcessLock::take(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, static_cast<std::int64_t>(Code::AlreadyServed));
  EXPECT_EQ(second.error().user_info.at("pid"), std::to_string(::getpid()));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
}

// Another user's connections never keep out a user the channel always admits: on a full channel
// the other user's oldest connection makes room. That user, refused, is told who fills it.
TEST(ProviderChannel, AnotherUsersConnectionsYieldToAnAdmittedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  ServerOptions options;
  options.max_connections = 4;
  options.admitted_users = {::geteuid()};
  Channel channel(options, true);
  std::filesystem::permissions(channel.dir.path(), std::filesystem::perms(0711));
  auto flood = support::flood_channel(channel.path(), 65534, ::getegid(), 4, std::nullopt);
  ASSERT_TRUE(flood.wait_ticks(1, 20s));
  ASSERT_TRUE(eventually([&] { return channel.server->connection_count() == 4; }));
  auto owner = Client::connect(channel.path());
  ASSERT_TRUE(owner);
  EXPECT_TRUE((*owner)->call(1, "owner", 20s));
  EXPECT_EQ(channel.server->connection_count(), 4u);
  auto refused = support::call_as(channel.path(), 65534, ::getegid(), 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, static_cast<std::int64_t>(Code::Full));
  EXPECT_EQ(refused.error().user_info.at("uid"), "65534");
  EXPECT_EQ(refused.error().user_info.at("connections"), "3");
  EXPECT_TRUE((*owner)->call(1, "still", 20s));
}

// A peer that writes answered-at-once requests as fast as the channel takes them and never reads
// its answers: another connection's requests are answered within their usual time throughout,
// the flood's unread answers stay small (the channel stops reading it instead), and once the
// flood reads again it is served again. Processes connecting in a loop meanwhile starve no one.
TEST(ProviderChannel, AFloodingPeerNeitherSilencesOthersNorPilesUpAnswers) {
  ServerOptions options;
  options.admitted_users = {::geteuid()};
  options.max_connections = 4096;  // the knocks never fill it: no one is closed for room
  Channel channel(options, true);
  RawPeer flood(channel.path());
  ASSERT_GE(flood.fd, 0);
  ASSERT_EQ(::fcntl(flood.fd, F_SETFL, O_NONBLOCK), 0);
  std::string batch;
  for (int i = 0; i < 5000; ++i) batch += encode_frame(5, 1, "");
  std::atomic<bool> done{false};
  std::size_t at = 0;  // where the flood stopped in its batch, once it stopped
  std::thread flooder([&] {
    while (!done) {
      auto n = ::send(flood.fd, batch.data() + at, batch.size() - at, MSG_NOSIGNAL);
      if (n > 0) {
        at = (at + static_cast<std::size_t>(n)) % batch.size();
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return;
      } else {
        pollfd p{flood.fd, POLLOUT, 0};
        ::poll(&p, 1, 10);
      }
    }
  });
  std::thread connector([&] {
    while (!done) RawPeer knock(channel.path());
  });
  auto stop = [&] {
    done = true;
    if (flooder.joinable()) flooder.join();
    if (connector.joinable()) connector.join();
  };
  struct Stop {
    std::function<void()> f;
    ~Stop() { f(); }
  } stop_at_exit{stop};
  std::size_t most_queued = 0;
  auto worst = std::chrono::steady_clock::duration::zero();
  // At least 2 s of calls, and on until the flood has filled its output (on a slow machine it
  // takes longer to get under way), up to a generous limit.
  const auto end = std::chrono::steady_clock::now() + 2s;
  const auto limit = std::chrono::steady_clock::now() + 60s;
  int calls = 0;
  while (std::chrono::steady_clock::now() < end || calls < 3 ||
         (most_queued <= (std::size_t{512} << 10) && std::chrono::steady_clock::now() < limit)) {
    auto client = Client::connect(channel.path());
    ASSERT_TRUE(client);
    const auto begun = std::chrono::steady_clock::now();
    auto reply = (*client)->call(1, "owner", 20s);
    worst = std::max(worst, std::chrono::steady_clock::now() - begun);
    ASSERT_TRUE(reply) << reply.error().description;
    ++calls;
    most_queued = std::max(most_queued, channel.server->queued_output());
    std::this_thread::sleep_for(20ms);
  }
  stop();
  EXPECT_LT(worst, 3s);
  // The pause's bound and one turn's answers over it; unbounded, it grows until 64 MiB.
  EXPECT_GT(most_queued, std::size_t{512} << 10) << "the flood was not under way";
  EXPECT_LT(most_queued, std::size_t{2} << 20);

  // Read again, the flood's held-back requests are answered, and then a new one (after the rest
  // of the frame the flood stopped in).
  const auto last =
      batch.substr(at, (kHeaderSize - at % kHeaderSize) % kHeaderSize) + encode_frame(5, 777, "");
  std::size_t sent = 0;
  std::string in;
  bool answered = false;
  char buf[65536];
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!answered && std::chrono::steady_clock::now() < deadline) {
    pollfd p{flood.fd, static_cast<short>(POLLIN | (sent < last.size() ? POLLOUT : 0)), 0};
    ASSERT_GE(::poll(&p, 1, 100), 0);
    if (p.revents & POLLOUT) {
      auto n = ::send(flood.fd, last.data() + sent, last.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    if (!(p.revents & (POLLIN | POLLHUP))) continue;
    auto n = ::recv(flood.fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "the flood's connection was closed";
    in.append(buf, static_cast<std::size_t>(n));
    std::size_t at = 0;
    while (in.size() - at >= kHeaderSize) {
      auto h = read_header(in.data() + at);
      if (in.size() - at - kHeaderSize < h.length) break;
      answered = answered || h.id == 777;
      at += kHeaderSize + h.length;
    }
    in.erase(0, at);
  }
  EXPECT_TRUE(answered) << "the flood was not served again once it read";
}

// What a connection has handed on counts against its budget until answered, and all of it
// against the channel's: a connection whose budget is spent is not read from, one held by the
// channel's waits for room, and a connection with nothing in flight always has its request taken.
TEST(ProviderChannel, RequestsInFlightCountAgainstTheConnectionAndTheChannel) {
  ServerOptions options;
  options.channel_budget = std::size_t{6} << 20;
  Channel channel(options);
  const auto big = encode_frame(1, 1, std::string(kMaxRequestPayload, 'x'));
  std::vector<std::thread> senders;
  auto flood = [&](RawPeer& peer) {
    senders.emplace_back([fd = peer.fd, &big] {
      for (int i = 0; i < 10; ++i) {
        if (::send(fd, big.data(), big.size(), MSG_NOSIGNAL) < 0) return;
      }
    });
  };
  auto held_of = [&](std::uint64_t connection) {
    std::lock_guard lock(channel.mutex);
    return std::count_if(channel.held.begin(), channel.held.end(),
                         [&](auto& h) { return h.first.connection == connection; });
  };
  RawPeer a(channel.path());
  RawPeer b(channel.path());
  ASSERT_GE(a.fd, 0);
  ASSERT_GE(b.fd, 0);
  // The senders still blocked on what is not read end with their sockets.
  struct Join {
    std::vector<std::thread>& senders;
    int a, b;
    ~Join() {
      ::shutdown(a, SHUT_RDWR);
      ::shutdown(b, SHUT_RDWR);
      for (auto& t : senders) t.join();
    }
  } join{senders, a.fd, b.fd};
  flood(a);
  // 4 MiB: four requests of 1 MiB fill a connection's budget.
  ASSERT_TRUE(channel.wait_held(4));
  const auto first = [&] {
    std::lock_guard lock(channel.mutex);
    return channel.held[0].first.connection;
  }();
  flood(b);
  // The channel's 6 MiB: two more.
  ASSERT_TRUE(channel.wait_held(6));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(channel.held_count(), 6u);
  EXPECT_EQ(held_of(first), 4);
  // Nothing in flight of its own: taken though the channel's budget is spent.
  auto client = Client::connect(channel.path());
  ASSERT_TRUE(client);
  auto small = std::async(std::launch::async, [&] { return (*client)->call(2, "", 20s); });
  ASSERT_TRUE(channel.wait_held(7));
  {
    std::lock_guard lock(channel.mutex);
    for (auto& [request, reply] : channel.held) {
      if (request.kind == 2) reply.send(2, "ok");
    }
  }
  ASSERT_TRUE(small.get());
  // Answering the first connection's makes room for both, in the channel and in its own budget.
  {
    std::lock_guard lock(channel.mutex);
    for (auto& [request, reply] : channel.held) {
      if (request.connection == first) reply.send(1, "");
    }
  }
  EXPECT_TRUE(channel.wait_held(10));
}

// Peers that never read while answers they are owed pile up: what the channel queues for them
// stays within their budget (one answer of any size may wait alone); the answers that do not fit
// wait as work in flight, so the peer is closed only when its output stops moving, when what it
// is sent grows past what a reading peer could hold, or when the answers waiting over the channel
// pass their budget: then the most stalled go first, here the peers answered first.
TEST(ProviderChannel, UnreadAnswersStayWithinTheBudgetOrThePeerIsClosed) {
  struct Case {
    std::size_t answer;
    std::size_t owed;
    // How many of the peers, in the order they are answered, are closed.
    std::size_t closed;
  };
  const ServerOptions defaults;
  const std::size_t budget = defaults.connection_budget;
  const Case cases[] = {
      {1000, 64, 0},
      {512 << 10, 4, 0},
      // About 60 MiB wait for each: two fit the channel's budget.
      {1 << 20, 64, 2},
      {kMaxReplyPayload, 1, 0},
      // Two of the largest wait for each: eight are past the budget by their headers.
      {kMaxReplyPayload, 3, 1},
  };
  constexpr std::size_t kPeers = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.owed) + " answers of " + std::to_string(c.answer));
    Channel channel;
    std::vector<std::unique_ptr<RawPeer>> peers;
    std::string requests;
    for (std::size_t i = 0; i < c.owed; ++i) requests += encode_frame(1, i + 1, "");
    for (std::size_t p = 0; p < kPeers; ++p) {
      peers.push_back(std::make_unique<RawPeer>(channel.path()));
      ASSERT_GE(peers.back()->fd, 0);
      ASSERT_EQ(::send(peers.back()->fd, requests.data(), requests.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(requests.size()));
    }
    ASSERT_TRUE(channel.wait_held(kPeers * c.owed));
    {
      // Peer by peer, in the order they connected.
      std::lock_guard lock(channel.mutex);
      std::stable_sort(channel.held.begin(), channel.held.end(),
                       [](auto& a, auto& b) { return a.first.connection < b.first.connection; });
      for (auto& [request, reply] : channel.held) reply.send(1, std::string(c.answer, 'a'));
      channel.held.clear();
    }
    EXPECT_LE(channel.server->waiting_answers(), defaults.waiting_answers_budget);
    // An event still reaches a peer behind the answers it is owed (one large one included).
    channel.server->broadcast(16, "connected");
    EXPECT_LE(channel.server->queued_output(),
              kPeers * (std::max(budget, c.answer + kHeaderSize) + 64));
    // The peers are watched together: a peer left open costs its whole wait.
    std::vector<std::future<bool>> closed;
    for (std::size_t p = 0; p < kPeers; ++p) {
      closed.push_back(std::async(std::launch::async, [peer = peers[p].get(), p, &c] {
        return peer->closed_by_server(p < c.closed ? 10s : 300ms);
      }));
    }
    for (std::size_t p = 0; p < kPeers; ++p) EXPECT_EQ(closed[p].get(), p < c.closed) << p;
  }
}

// A client that reads, with calls in flight on one connection answered together from a worker
// thread: every call gets its whole answer, whatever their sizes and however many up to the
// request limit, and an event broadcast meanwhile reaches it as well. Peers that never read,
// answered the same before it calls, pin answers past the channel's budget for waiting ones:
// they are closed, the most stalled (the first answered) first, the reader never, and what waits
// over the channel stays within the budget throughout.
TEST(ProviderChannel, AClientThatReadsGetsEveryAnswerWhateverTheirSizes) {
  struct Case {
    std::size_t answer;
    std::size_t calls;
    std::size_t non_readers = 0;
    std::size_t waiting_budget = ServerOptions{}.waiting_answers_budget;
  };
  const Case cases[] = {
      {1000, 64},
      {1 << 20, 8},
      {3 << 20, 2},
      {2 << 20, 16},
      {1 << 20, 64},
      {kMaxReplyPayload, 1},
      {kMaxReplyPayload, 3},
      // About 4 MiB wait for each peer that never reads, and for the reader at most as much.
      {1 << 20, 8, 4, 6 << 20},
  };
  auto fill = [](std::uint64_t id) { return static_cast<char>('a' + id % 26); };
  // How many of the peers are closed, when those are the first ones; none otherwise.
  auto closed_first = [](const std::vector<std::unique_ptr<RawPeer>>& peers) {
    std::size_t closed = 0;
    while (closed < peers.size() && peers[closed]->hung_up()) ++closed;
    for (std::size_t p = closed; p < peers.size(); ++p) {
      if (peers[p]->hung_up()) return std::optional<std::size_t>();
    }
    return std::optional(closed);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.calls) + " answers of " + std::to_string(c.answer) + ", " +
                 std::to_string(c.non_readers) + " peers that never read");
    ServerOptions options;
    options.waiting_answers_budget = c.waiting_budget;
    Channel channel(options);
    std::vector<std::unique_ptr<RawPeer>> non_readers;
    std::string requests;
    for (std::size_t i = 0; i < c.calls; ++i) requests += encode_frame(1, i + 1, "");
    for (std::size_t p = 0; p < c.non_readers; ++p) {
      non_readers.push_back(std::make_unique<RawPeer>(channel.path()));
      ASSERT_GE(non_readers.back()->fd, 0);
      ASSERT_EQ(::send(non_readers.back()->fd, requests.data(), requests.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(requests.size()));
      ASSERT_TRUE(channel.wait_held(c.calls));
      std::lock_guard lock(channel.mutex);
      for (auto& [request, reply] : channel.held) reply.send(1, std::string(c.answer, 'a'));
      channel.held.clear();
    }
    if (c.non_readers > 0) {
      const auto closed = closed_first(non_readers);
      ASSERT_TRUE(closed) << "a peer answered later was closed before one answered earlier";
      EXPECT_GE(*closed, 1u);
      EXPECT_LT(*closed, c.non_readers);
    }
    std::atomic<bool> done{false};
    std::size_t most_waiting = 0;
    std::thread watch([&] {
      while (!done) {
        most_waiting = std::max(most_waiting, channel.server->waiting_answers());
        std::this_thread::sleep_for(1ms);
      }
    });
    auto client = Client::connect(channel.path());
    ASSERT_TRUE(client);
    std::vector<std::future<tl::expected<Frame, Error>>> calls;
    for (std::size_t i = 0; i < c.calls; ++i) {
      calls.push_back(std::async(std::launch::async, [&] { return (*client)->call(1, "", 60s); }));
    }
    ASSERT_TRUE(channel.wait_held(c.calls));
    std::thread worker([&] {
      std::lock_guard lock(channel.mutex);
      for (auto& [request, reply] : channel.held) {
        reply.send(1, std::string(c.answer, fill(request.id)));
      }
      channel.held.clear();
    });
    channel.server->broadcast(16, "connected");
    worker.join();
    for (auto& call : calls) {
      auto answer = call.get();
      EXPECT_TRUE(answer && answer->payload == std::string(c.answer, fill(answer->id)))
          << (answer ? "a wrong answer" : answer.error().description);
    }
    auto event = (*client)->next_event(20s);
    EXPECT_TRUE(event && event->payload == "connected");
    done = true;
    watch.join();
    EXPECT_LE(most_waiting, c.waiting_budget);
    const auto closed = closed_first(non_readers);
    ASSERT_TRUE(closed) << "a peer answered later was closed before one answered earlier";
    EXPECT_TRUE(eventually(
        [&] { return channel.server->connection_count() == 1 + c.non_readers - *closed; }));
  }
}

// Reads what the server had sent before it closed `fd`: the count, or SIZE_MAX if it did not close
// within a generous wait.
std::size_t bytes_until_closed(int fd) {
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::size_t total = 0;
  char buf[64 << 10];
  for (;;) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return total;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? SIZE_MAX : total;
    total += static_cast<std::size_t>(n);
  }
}

// A peer whose answers stop moving (it never reads them) is closed once the limit passes, answers
// waiting for room in its output included, and one that shuts its writing side still gets every
// answer owed to it, then is closed.
TEST(ProviderChannel, UnmovedAnswersCloseThePeerAndAHalfClosedPeerIsAnsweredFirst) {
  ServerOptions options;
  options.unread_limit = 300ms;
  {
    Channel channel(options, true);
    RawPeer stuck(channel.path());
    ASSERT_GE(stuck.fd, 0);
    const auto request = encode_frame(1, 1, std::string(512 << 10, 'x'));
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(::send(stuck.fd, request.data(), request.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(request.size()));
    }
    EXPECT_TRUE(eventually([&] { return channel.server->connection_count() == 0; }));
    EXPECT_EQ(channel.server->queued_output(), 0u);
    // What the peer finds after the close is less than it was owed: output was still waiting.
    EXPECT_LT(bytes_until_closed(stuck.fd), 3 * request.size());
  }
  {
    Channel channel(options);
    RawPeer stuck(channel.path());
    ASSERT_GE(stuck.fd, 0);
    std::string requests;
    for (std::uint64_t id = 1; id <= 8; ++id) requests += encode_frame(1, id, "");
    ASSERT_EQ(::send(stuck.fd, requests.data(), requests.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(requests.size()));
    ASSERT_TRUE(channel.wait_held(8));
    {
      std::lock_guard lock(channel.mutex);
      for (auto& [request, reply] : channel.held) reply.send(1, std::string(1 << 20, 'a'));
      channel.held.clear();
    }
    EXPECT_TRUE(eventually([&] { return channel.server->connection_count() == 0; }));
    EXPECT_EQ(channel.server->queued_output(), 0u);
    EXPECT_LT(bytes_until_closed(stuck.fd), std::size_t{8} << 20);
  }
  Channel channel(options);
  RawPeer peer(channel.path());
  ASSERT_GE(peer.fd, 0);
  std::string requests;
  for (std::uint64_t id = 1; id <= 3; ++id) requests += encode_frame(1, id, "q");
  ASSERT_EQ(::send(peer.fd, requests.data(), requests.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(requests.size()));
  ASSERT_EQ(::shutdown(peer.fd, SHUT_WR), 0);
  ASSERT_TRUE(channel.wait_held(3));
  std::this_thread::sleep_for(100ms);  // the end of its requests is seen before they are answered
  EXPECT_EQ(channel.server->connection_count(), 1u);
  {
    std::lock_guard lock(channel.mutex);
    for (auto& [request, reply] : channel.held) reply.send(1, "a" + std::to_string(request.id));
    channel.held.clear();
  }
  timeval limit{10, 0};
  ::setsockopt(peer.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string in;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(peer.fd, buf, sizeof buf, 0)) > 0) in.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(n, 0) << "closed once answered";
  std::string expected;
  for (std::uint64_t id = 1; id <= 3; ++id)
    expected += encode_frame(1, id, "a" + std::to_string(id));
  EXPECT_EQ(in, expected);
  EXPECT_TRUE(eventually([&] { return channel.server->connection_count() == 0; }));
}

// A peer that reads a few bytes now and then, never a whole answer within the unread limit, is
// closed when the limit passes, though its socket keeps taking bytes and what it holds waiting is
// within the budget; a reader beside it is served throughout and never cut.
TEST(ProviderChannel, ASlowDrainerIsClosedAndAReaderBesideItIsServed) {
  ::support::TempDir dir{"orvane-ipc"};
  ServerOptions options;
  options.path = dir / "provider.sock";
  options.group = own_group();
  options.waiting_answers_budget = std::size_t{8} << 20;
  options.unread_limit = 2s;
  // 2 answers of 4 MiB for the slow peer (one in its output, one waiting), which takes at most
  // 64 KiB every 100 ms: a whole answer takes it over 6 s, while its socket takes output every
  // few hundred milliseconds.
  constexpr std::size_t kSlowAnswer = std::size_t{4} << 20;
  constexpr std::size_t kReaderAnswer = std::size_t{256} << 10;
  auto fill = [](std::uint64_t id) { return static_cast<char>('a' + id % 26); };
  auto started = Server::start(options, [&](Request r, Reply reply) {
    reply.send(r.kind, std::string(r.kind == 1 ? kSlowAnswer : kReaderAnswer, fill(r.id)));
  });
  ASSERT_TRUE(started);
  auto server = std::move(*started);
  RawPeer slow(options.path);
  ASSERT_GE(slow.fd, 0);
  std::string requests;
  for (std::uint64_t id = 1; id <= 2; ++id) requests += encode_frame(1, id, "");
  ASSERT_EQ(::send(slow.fd, requests.data(), requests.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(requests.size()));
  auto client = Client::connect(options.path);
  ASSERT_TRUE(client);
  std::atomic<bool> slow_closed{false};
  std::atomic<std::size_t> drained{0};
  std::thread drainer([&] {
    std::vector<char> buf(64 << 10);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto n = ::recv(slow.fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        slow_closed = true;
        return;
      }
      if (n > 0) drained += static_cast<std::size_t>(n);
      std::this_thread::sleep_for(100ms);
    }
  });
  std::size_t rounds = 0;
  bool served = true;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (served && (!slow_closed || rounds == 0) && std::chrono::steady_clock::now() < deadline) {
    std::vector<std::future<tl::expected<Frame, Error>>> calls;
    for (int i = 0; i < 8; ++i) {
      calls.push_back(std::async(std::launch::async, [&] { return (*client)->call(2, "", 20s); }));
    }
    for (auto& call : calls) {
      auto answer = call.get();
      served = served && answer && answer->payload == std::string(kReaderAnswer, fill(answer->id));
    }
    ++rounds;
  }
  drainer.join();
  EXPECT_TRUE(served) << "the reader was not given every answer";
  EXPECT_TRUE(slow_closed) << "the slow peer was never closed";
  EXPECT_GT(drained.load(), 0u);
  EXPECT_LT(drained.load(), 2 * kSlowAnswer);
  EXPECT_TRUE(eventually([&] { return server->waiting_answers() == 0; }));
  EXPECT_EQ(server->connection_count(), 1u);
  EXPECT_TRUE((*client)->call(2, "", 20s));
}

// A member alone that takes one whole answer well within each unread limit, and asks again for
// each, would keep every answer in flight waiting for as long as it went on: what it holds
// waiting never passes the budget (it is closed once it would), while a member beside it that
// reads as it asks gets every answer.
TEST(ProviderChannel, AMemberTakingAnAnswerNowAndThenIsHeldToTheBudget) {
  ServerOptions options;
  options.waiting_answers_budget = std::size_t{8} << 20;
  options.unread_limit = 2s;
  constexpr std::size_t kAnswer = std::size_t{1} << 20;
  Channel channel(options);
  const auto& server = channel.server;
  // Requests are answered together every few milliseconds, as a provider's work ends: those taken
  // meanwhile wait for room behind the output.
  std::atomic<bool> done{false};
  std::atomic<std::size_t> most_waiting{0};
  std::thread answering([&] {
    while (!done) {
      {
        std::lock_guard lock(channel.mutex);
        for (auto& [request, reply] : channel.held) {
          reply.send(1, std::string(kAnswer, static_cast<char>('a' + request.id % 26)));
        }
        channel.held.clear();
      }
      most_waiting = std::max(most_waiting.load(), server->waiting_answers());
      std::this_thread::sleep_for(1ms);
    }
  });
  struct Join {
    std::atomic<bool>& done;
    std::thread& thread;
    ~Join() {
      done = true;
      if (thread.joinable()) thread.join();
    }
  } join{done, answering};
  RawPeer trickler(channel.path());
  ASSERT_GE(trickler.fd, 0);
  std::uint64_t next = 1;
  std::string requests;
  for (; next <= 32; ++next) requests += encode_frame(1, next, "");
  ASSERT_EQ(::send(trickler.fd, requests.data(), requests.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(requests.size()));
  // One whole answer every 200 ms, and one more request for it, until the channel closes it (or
  // long enough that, kept, it would have pinned its answers for many unread limits).
  timeval limit{0, 100000};
  ::setsockopt(trickler.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::vector<char> frame(kHeaderSize + kAnswer);
  bool closed = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    std::size_t have = 0;
    while (!closed && have < frame.size() && std::chrono::steady_clock::now() < deadline) {
      const auto n = ::recv(trickler.fd, frame.data() + have, frame.size() - have, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        closed = true;
      } else if (n > 0) {
        have += static_cast<std::size_t>(n);
      }
    }
    if (closed) break;
    const auto more = encode_frame(1, next++, "");
    if (::send(trickler.fd, more.data(), more.size(), MSG_NOSIGNAL) < 0) closed = true;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(closed) << "kept with " << server->waiting_answers() << " bytes of answers waiting";
  EXPECT_LE(most_waiting.load(), options.waiting_answers_budget);
  // A member that reads as it asks, eight calls at a time, is served.
  auto client = Client::connect(channel.path());
  ASSERT_TRUE(client);
  for (int round = 0; round < 4; ++round) {
    std::vector<std::future<tl::expected<Frame, Error>>> calls;
    for (int i = 0; i < 8; ++i) {
      calls.push_back(std::async(std::launch::async, [&] { return (*client)->call(1, "", 20s); }));
    }
    for (auto& call : calls) {
      auto answer = call.get();
      ASSERT_TRUE(answer) << answer.error().description;
      EXPECT_EQ(answer->payload, std::string(kAnswer, static_cast<char>('a' + answer->id % 26)));
    }
  }
  EXPECT_LE(most_waiting.load(), options.waiting_answers_budget);
}

// Root's connection (a setup user's), paused with answers waiting, is not closed to make room for
// the answers of a member that never reads, though the member came later: the member's connection
// is closed instead, and root, reading again, gets every answer.
TEST(ProviderChannel, ASetupUserThatPausedIsNotClosedForAMembersAnswers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  ServerOptions options;
  options.admitted_users = {::geteuid()};
  options.waiting_answers_budget = std::size_t{6} << 20;
  Channel channel(options);
  std::filesystem::permissions(channel.dir.path(), std::filesystem::perms(0711));
  constexpr std::size_t kAnswer = std::size_t{1} << 20;
  std::string requests;
  for (std::uint64_t id = 1; id <= 8; ++id) requests += encode_frame(1, id, "");
  auto answer_all = [&] {
    std::lock_guard lock(channel.mutex);
    for (auto& [request, reply] : channel.held) reply.send(1, std::string(kAnswer, 'r'));
    channel.held.clear();
  };
  RawPeer root(channel.path());
  ASSERT_GE(root.fd, 0);
  ASSERT_EQ(::send(root.fd, requests.data(), requests.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(requests.size()));
  ASSERT_TRUE(channel.wait_held(8));
  answer_all();
  ASSERT_GT(channel.server->waiting_answers(), 0u);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, channel.path().c_str(), sizeof addr.sun_path - 1);
  const gid_t gid = ::getegid();
  // The member sends its requests and never reads; it ticks once sent, and again when closed.
  auto member = ::support::Child::fork_plain([addr, gid, requests](::support::Child::Progress& p) {
    if (!support::become(65534, gid)) return 3;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
      return 4;
    if (::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(requests.size()))
      return 5;
    p.tick();
    pollfd hup{fd, POLLRDHUP, 0};
    while (::poll(&hup, 1, -1) < 0 || !(hup.revents & (POLLRDHUP | POLLHUP))) {
    }
    p.tick();
    for (;;) ::pause();
  });
  ASSERT_TRUE(member.wait_ticks(1, 20s));
  ASSERT_TRUE(channel.wait_held(8));
  answer_all();
  EXPECT_TRUE(member.wait_ticks(2, 20s)) << "the member's connection was not closed";
  EXPECT_FALSE(root.hung_up()) << "root's connection was closed for a member's answers";
  std::string in;
  std::vector<char> buf(1 << 16);
  timeval limit{20, 0};
  ::setsockopt(root.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  while (in.size() < 8 * (kHeaderSize + kAnswer)) {
    const auto n = ::recv(root.fd, buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0) << "root's connection ended before its answers";
    in.append(buf.data(), static_cast<std::size_t>(n));
  }
  std::string expected;
  for (std::uint64_t id = 1; id <= 8; ++id)
    expected += encode_frame(1, id, std::string(kAnswer, 'r'));
  EXPECT_TRUE(in == expected);
}

// A handler that takes its time on the serving thread (20 ms a request) for peers writing without
// pause: a turn ends when its time is spent, not after a whole share of frames, so another
// connection's request waits for a few handlings at most, not for every flood's share.
TEST(ProviderChannel, ATurnIsBoundedInTimeAsWellAsFrames) {
  ::support::TempDir dir{"orvane-ipc"};
  ServerOptions options;
  options.path = dir / "provider.sock";
  options.group = own_group();
  options.admitted_users = {::geteuid()};
  auto started = Server::start(options, [](Request r, Reply reply) {
    if (r.kind == 2) std::this_thread::sleep_for(20ms);
    reply.send(r.kind, "");
  });
  ASSERT_TRUE(started);
  auto server = std::move(*started);
  std::vector<std::unique_ptr<RawPeer>> flood;
  std::string batch;
  for (int i = 0; i < 256; ++i) batch += encode_frame(2, 1, "");
  for (int i = 0; i < 6; ++i) {
    flood.push_back(std::make_unique<RawPeer>(options.path));
    ASSERT_GE(flood.back()->fd, 0);
    ASSERT_EQ(::fcntl(flood.back()->fd, F_SETFL, O_NONBLOCK), 0);
  }
  std::atomic<bool> done{false};
  std::thread flooder([&] {
    std::vector<std::size_t> at(flood.size(), 0);
    char buf[65536];
    while (!done) {
      for (std::size_t i = 0; i < flood.size(); ++i) {
        while (::recv(flood[i]->fd, buf, sizeof buf, 0) > 0) {
        }
        auto n = ::send(flood[i]->fd, batch.data() + at[i], batch.size() - at[i], MSG_NOSIGNAL);
        if (n > 0) at[i] = (at[i] + static_cast<std::size_t>(n)) % batch.size();
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  std::this_thread::sleep_for(200ms);
  auto worst = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < 10; ++i) {
    auto client = Client::connect(options.path);
    ASSERT_TRUE(client);
    const auto begun = std::chrono::steady_clock::now();
    auto reply = (*client)->call(1, "", 30s);
    worst = std::max(worst, std::chrono::steady_clock::now() - begun);
    EXPECT_TRUE(reply);
  }
  done = true;
  flooder.join();
  // Six floods' shares of 64 frames each would take over 7 s.
  EXPECT_LT(worst, 2s);
}

// Whom a newcomer displaces on a full channel (or at its share): a user's room comes from its
// own connections or from users outside the admitted set, and a request in flight goes last.
TEST(ProviderChannel, AdmissionTable) {
  ServerOptions options;
  options.max_connections = 4;
  options.max_per_user = 2;
  options.idle_limit = 30s;
  options.admitted_users = {0, 1000};
  const auto idle = std::chrono::steady_clock::duration(60s);
  const auto fresh = std::chrono::steady_clock::duration(1s);
  struct Case {
    const char* name;
    std::vector<Occupant> occupants;
    uid_t newcomer;
    std::optional<std::uint64_t> evict;
    std::optional<std::string> refused_for;  // "uid/connections"
  } cases[] = {
      {"room: nobody goes", {{1, 0, false, idle}, {2, 2000, false, idle}}, 2000, {}, {}},
      {"a user at its share makes room from its own idle connection",
       {{1, 2000, false, fresh}, {2, 2000, false, idle}},
       2000,
       2,
       {}},
      {"a user at its share whose connections are busy or fresh is refused",
       {{1, 2000, true, idle}, {2, 2000, false, fresh}, {3, 0, false, idle}},
       2000,
       {},
       "2000/2"},
      {"an outsider on a full channel never displaces an admitted user's idle watcher",
       {{1, 0, false, idle * 3},
        {2, 1000, false, idle * 2},
        {3, 2000, false, idle},
        {4, 3000, false, fresh}},
       4000,
       3,
       {}},
      {"an outsider finds only admitted users idle: refused",
       {{1, 0, false, idle}, {2, 0, false, idle}, {3, 1000, false, idle}, {4, 2000, true, idle}},
       4000,
       {},
       "0/2"},
      {"root displaces an outsider's idle connection before its busy older one",
       {{1, 1000, false, idle},
        {2, 2000, true, fresh},
        {3, 2000, false, fresh},
        {4, 0, false, fresh}},
       0,
       3,
       {}},
      {"root's own idle connection goes before an outsider's request under way",
       {{1, 2000, true, fresh}, {2, 0, false, idle}, {3, 1000, false, idle}, {4, 0, true, fresh}},
       0,
       2,
       {}},
      {"another admitted user's only when nothing else is there, idle before busy",
       {{1, 1000, true, idle},
        {2, 1000, false, fresh},
        {3, 1000, true, idle},
        {4, 1000, true, idle}},
       0,
       2,
       {}},
      {"the owner displaces root's idle connections last",
       {{1, 0, false, idle}, {2, 1000, true, fresh}, {3, 3000, true, fresh}, {4, 0, false, idle}},
       1000,
       3,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decided = admission(c.occupants, c.newcomer, options);
    EXPECT_EQ(decided.evict, c.evict);
    ASSERT_EQ(decided.refusal.has_value(), c.refused_for.has_value());
    if (c.refused_for) {
      EXPECT_EQ(decided.refusal->code, static_cast<std::int64_t>(Code::Full));
      EXPECT_EQ(
          decided.refusal->user_info.at("uid") + "/" + decided.refusal->user_info.at("connections"),
          *c.refused_for);
    }
  }
}

// The socket is made, replaced and given its mode by path, and the channel's lock sits beside
// it: a folder anyone but its owner could change is refused, named with what mends it, and
// nothing is made in it. A missing one is made 0755 whatever the umask.
TEST(ProviderChannel, TheSocketsFolderIsCheckedBeforeAnythingIsMadeInIt) {
  ::support::TempDir dir("orvane-ipc-folder");
  auto good = dir / "good";
  std::filesystem::create_directory(good);
  std::filesystem::permissions(good, std::filesystem::perms(0755));
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    std::function<std::filesystem::path()> make;
  } cases[] = {
      {"writable by others",
       [&] {
         auto f = dir / "others";
         std::filesystem::create_directory(f);
         std::filesystem::permissions(f, std::filesystem::perms(0777));
         return f;
       }},
      {"writable by its group",
       [&] {
         auto f = dir / "group";
         std::filesystem::create_directory(f);
         std::filesystem::permissions(f, std::filesystem::perms(0775));
         return f;
       }},
      {"a link to a sound folder",
       [&] {
         auto f = dir / "link";
         std::filesystem::create_directory_symlink(good, f);
         return f;
       }},
      {"sticky, of this user's (as /tmp is root's)",
       [&] {
         auto f = dir / "sticky-own";
         std::filesystem::create_directory(f);
         std::filesystem::permissions(f, std::filesystem::perms(01777));
         return f;
       }},
      {"sticky but another user's",
       [&] {
         auto f = dir / "sticky";
         std::filesystem::create_directory(f);
         std::filesystem::permissions(f, std::filesystem::perms(01777));
         if (root) {
           EXPECT_EQ(::chown(f.c_str(), 65534, 65534), 0);
         }
         return f;
       }},
      {"another user's",
       [&] {
         auto f = dir / "theirs";
         std::filesystem::create_directory(f);
         std::filesystem::permissions(f, std::filesystem::perms(0755));
         if (root) {
           EXPECT_EQ(::chown(f.c_str(), 65534, 65534), 0);
         }
         return f;
       }},
      {"a file",
       [&] {
         auto f = dir / "file";
         std::FILE* out = std::fopen(f.c_str(), "w");
         if (out) std::fclose(out);
         return f;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!root && (std::string_view(c.name) == "another user's" ||
                  std::string_view(c.name) == "sticky but another user's")) {
      continue;  // needs root to give it away
    }
    const auto folder = c.make();
    auto prepared = prepare_socket_folder(folder);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().user_info.at("step"), "folder");
    EXPECT_EQ(prepared.error().user_info.at("folder"), folder.string());
    // What mends it: the mode and owner, or a folder in place of a link or a file.
    const bool a_folder = std::filesystem::is_directory(std::filesystem::symlink_status(folder));
    EXPECT_NE(prepared.error().description.find(a_folder ? "chmod 0755 " + folder.string()
                                                         : folder.string() + " is not a folder"),
              std::string::npos)
        << prepared.error().description;
    ServerOptions options;
    options.path = folder / "provider.sock";
    options.group = own_group();
    auto started = Server::start(options, [](Request, Reply) {});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().user_info.at("folder"), folder.string());
    if (std::filesystem::is_directory(folder)) {
      EXPECT_TRUE(std::filesystem::is_empty(folder));
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(good));

  // Sound: this user's, shut to others; a missing one, made.
  auto old = ::umask(077);
  auto made = dir / "made" / "run";
  auto prepared = prepare_socket_folder(made);
  ::umask(old);
  ASSERT_TRUE(prepared) << prepared.error().description;
  struct stat st {};
  ASSERT_EQ(::lstat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_TRUE(prepare_socket_folder(good));
}

// A listening socket of another program's at `path` (as a service manager binds one), closed with
// it.
struct OtherListener {
  int fd = -1;
  explicit OtherListener(const std::filesystem::path& path, bool listening = true) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    if (listening) {
      EXPECT_EQ(::listen(fd, 4), 0);
    }
  }
  ~OtherListener() { ::close(fd); }
};

std::optional<ino_t> inodeAt(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_ino;
}

// The channel's path belongs to whoever bound it last: a server removes it only while it is its
// own socket, and never binds over a socket another program listens on.
TEST(ProviderChannel, AServerRemovesOnlyItsOwnSocketAndNeverBindsOverAListener) {
  {
    SCOPED_TRACE("withdrawn with its own socket at the path");
    Channel channel;
    ASSERT_TRUE(channel.server);
    channel.server->withdraw();
    EXPECT_FALSE(inodeAt(channel.path()));
  }
  {
    SCOPED_TRACE("withdrawn after another program bound over its path");
    Channel channel;
    ASSERT_TRUE(channel.server);
    ASSERT_EQ(::unlink(channel.path().c_str()), 0);
    OtherListener other(channel.path());
    const auto theirs = inodeAt(channel.path());
    channel.server->withdraw();
    EXPECT_EQ(inodeAt(channel.path()), theirs);
    EXPECT_TRUE(Client::connect(channel.path()));
  }
  {
    SCOPED_TRACE("started where another program listens");
    ::support::TempDir dir("orvane-ipc-held");
    const auto path = dir / "provider.sock";
    OtherListener other(path);
    const auto theirs = inodeAt(path);
    ServerOptions options;
    options.path = path;
    options.group = own_group();
    auto started = Server::start(options, [](Request, Reply) {});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().user_info["step"], "listener");
    EXPECT_NE(started.error().description.find(path.string()), std::string::npos);
    EXPECT_EQ(inodeAt(path), theirs);
  }
  {
    SCOPED_TRACE("started where a socket no one listens on was left");
    ::support::TempDir dir("orvane-ipc-stale");
    const auto path = dir / "provider.sock";
    { OtherListener gone(path, false); }
    ServerOptions options;
    options.path = path;
    options.group = own_group();
    auto started = Server::start(options, [](Request, Reply) {});
    ASSERT_TRUE(started) << started.error().description;
    EXPECT_TRUE(Client::connect(path));
  }
}

}  // namespace
}  // namespace orvane::host::ipc
