#include "host/tunnel_host/packet_tunnel_host.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "host/ipc/client.h"
#include "tests/support/host/ipc/channel_flood.h"
#include "tests/support/host/tunnel/memory_tunnel.h"
#include "tests/support/host/tunnel_host/fake_tunnel_host.h"
#include "tests/support/temp_dir.h"

namespace orvane::host::tunnel_host {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 20s;

template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(5ms);
  return pred();
}

std::uint8_t k(FrameKind kind) { return static_cast<std::uint8_t>(kind); }

// A host behind a real channel in a private folder, with a scripted provider.
struct HostOnChannel {
  support::TempDir dir{"orvane-tunnel-host"};
  FileConfigurationStore store{dir / "state/provider-configurations"};
  support::MemoryTunnel applier;
  fakes::ScriptedProvider provider;
  std::unique_ptr<ipc::Server> server;
  std::unique_ptr<PacketTunnelHost> host;
  std::unique_ptr<ipc::Client> app;

  // `custom` stands in for the store in the test's folder.
  explicit HostOnChannel(ConfigurationStore* custom = nullptr) {
    host = std::make_unique<PacketTunnelHost>(
        "io.orvane.desktop.tunnel", custom ? *custom : store, applier,
        [this](FrameKind kind, std::string_view p) {
          if (server) server->broadcast(k(kind), p);
        });
    host->set_provider(&provider);
    ipc::ServerOptions options;
    options.path = dir / "provider.sock";
    options.group = ::getgrgid(::getegid())->gr_name;
    server = std::move(*ipc::Server::start(
        options, [this](ipc::Request r, ipc::Reply reply) { host->handle(r, reply); }));
    app = std::move(*ipc::Client::connect(dir / "provider.sock"));
  }
  ~HostOnChannel() { server.reset(); }

  std::future<tl::expected<ipc::Frame, ipc::Error>> async_call(FrameKind kind, std::string p) {
    return std::async(std::launch::async,
                      [this, kind, p] { return app->call(k(kind), p, kWait); });
  }
  std::string next_status_event() {
    for (;;) {
      auto e = app->next_event(kWait);
      if (!e) return "none";
      if (e->kind == k(FrameKind::status_changed)) return e->payload;
    }
  }
};

TEST(PacketTunnelHost, AStartIsTakenOnlyWhileDisconnected) {
  HostOnChannel t;
  auto first = t.async_call(FrameKind::start, R"({"authMode":"true","setupKey":""})");
  ASSERT_TRUE(eventually([&] { return t.provider.count(t.provider.starts) == 1; }));
  EXPECT_EQ(t.next_status_event(), "connecting");

  auto second = t.app->call(k(FrameKind::start), "{}", kWait);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().domain, "OrvaneTunnelHost");
  EXPECT_EQ(t.provider.count(t.provider.starts), 1u);

  t.provider.starts[0].second(std::nullopt);
  t.provider.starts[0].second(ipc::Error{"late", 1, "", {}, nullptr});  // only the first counts
  EXPECT_TRUE(first.get());
  EXPECT_EQ(t.next_status_event(), "connected");
  EXPECT_FALSE(t.app->call(k(FrameKind::start), "{}", kWait));

  auto stop = t.async_call(FrameKind::stop, "userInitiated");
  ASSERT_TRUE(eventually([&] { return t.provider.count(t.provider.stops) == 1; }));
  EXPECT_EQ(t.provider.stops[0].first, StopReason::userInitiated);
  t.provider.stops[0].second();
  EXPECT_TRUE(stop.get());
  EXPECT_EQ(t.host->status(), SessionStatus::disconnected);
}

TEST(PacketTunnelHost, StartOptionsKeepTheirTypesAndFailuresReachTheApplication) {
  HostOnChannel t;
  auto start = t.async_call(
      FrameKind::start, R"({"authMode":true,"deviceName":"d","n":7,"blob":{"data":"AQI="}})");
  ASSERT_TRUE(eventually([&] { return t.provider.count(t.provider.starts) == 1; }));
  const auto& options = t.provider.starts[0].first;
  EXPECT_EQ(options.at("authMode"), PropertyValue(true));  // not the string "true"
  EXPECT_EQ(options.at("n"), PropertyValue(std::int64_t{7}));
  EXPECT_EQ(options.at("blob"), PropertyValue(Data{"\1\2"}));
  t.provider.starts[0].second(ipc::Error{"OrvaneEngine.Management", 0, "no route", {}, nullptr});
  auto reply = start.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().domain, "OrvaneEngine.Management");
  EXPECT_EQ(t.host->status(), SessionStatus::disconnected);

  for (auto bad : {"", "[]", R"({"a":{"x":1}})"}) {
    EXPECT_FALSE(t.app->call(k(FrameKind::start), bad, kWait)) << bad;
  }
  EXPECT_EQ(t.provider.count(t.provider.starts), 1u);
  EXPECT_FALSE(t.app->call(k(FrameKind::stop), "notAReason", kWait));
}

TEST(PacketTunnelHost, ConfigurationIsReadAfreshAndBytesStayBytes) {
  auto old = ::umask(0);
  HostOnChannel t;
  EXPECT_FALSE(t.host->protocol_configuration()->provider_configuration);
  ASSERT_TRUE(t.app->call(k(FrameKind::set_configuration),
                          R"({"orvane.fence.v1":{"data":"T1ZGMQ=="},"text":"T1ZGMQ=="})", kWait));
  ::umask(old);
  auto config = t.host->protocol_configuration()->provider_configuration;
  ASSERT_TRUE(config);
  EXPECT_EQ(config->at("orvane.fence.v1"), PropertyValue(Data{"OVF1"}));
  EXPECT_EQ(config->at("text"), PropertyValue("T1ZGMQ=="));

  auto file = t.dir / "state/provider-configurations/io.orvane.desktop.tunnel.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Another writer of the file (a second host, an installer) shows on the next read.
  FileConfigurationStore(t.dir / "state/provider-configurations")
      .save("io.orvane.desktop.tunnel", {{"k", std::int64_t{1}}});
  EXPECT_EQ(t.host->protocol_configuration()->provider_configuration->at("k"),
            PropertyValue(std::int64_t{1}));
  EXPECT_FALSE(t.app->call(k(FrameKind::set_configuration), "{", kWait));
}

// Each request reaches the provider with its sender, and the provider configuration (which holds
// the installation's fence) is replaced only by the users named for it: another member's is
// refused, naming who may, and leaves the stored one as it was; the copy already held is taken
// from anyone, as the application sends it before each start.
TEST(PacketTunnelHost, OnlySetupUsersReplaceTheConfigurationAndTheProviderKnowsWhoAsks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  HostOnChannel t;
  std::filesystem::permissions(t.dir.path(), std::filesystem::perms(0711));
  t.host->set_setup_users({0});
  const auto file = t.dir / "state/provider-configurations/io.orvane.desktop.tunnel.json";
  const std::string held = encode_dictionary({{"k", std::int64_t{1}}});
  ASSERT_TRUE(t.app->call(k(FrameKind::set_configuration), held, kWait));
  auto stored = [&] {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const auto before = stored();
  auto member = [&](FrameKind kind, const std::string& payload) {
    return ipc::support::call_as(t.dir / "provider.sock", 65534, ::getegid(), k(kind), payload);
  };

  EXPECT_TRUE(member(FrameKind::set_configuration, held));
  auto replaced = member(FrameKind::set_configuration, encode_dictionary({{"k", std::int64_t{2}}}));
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().code, kSetupChangeRefused);
  EXPECT_NE(replaced.error().description.find(
                "only root, the provider's own user or the owner of its configurations may "
                "replace the provider configuration"),
            std::string::npos)
      << replaced.error().description;
  EXPECT_EQ(stored(), before);

  // A message is answered once the provider has handled it.
  auto handled = [&](std::size_t n) {
    if (!eventually([&] { return t.provider.count(t.provider.messages) == n; })) return false;
    std::lock_guard lock(t.provider.mutex);
    t.provider.messages[n - 1].second(std::nullopt);
    return true;
  };
  auto from_member = std::async(std::launch::async, [&] {
    return member(FrameKind::message, std::string("\0ping", 5));
  });
  ASSERT_TRUE(handled(1));
  ASSERT_TRUE(from_member.get());
  auto from_root = t.async_call(FrameKind::message, std::string("\0pong", 5));
  ASSERT_TRUE(handled(2));
  ASSERT_TRUE(from_root.get());
  std::lock_guard lock(t.provider.mutex);
  ASSERT_EQ(t.provider.callers.size(), 2u);
  EXPECT_EQ(t.provider.callers[0].uid, 65534u);
  EXPECT_FALSE(t.provider.callers[0].may_change_setup);
  EXPECT_EQ(t.provider.callers[1].uid, 0u);
  EXPECT_TRUE(t.provider.callers[1].may_change_setup);
}

// A member's request is judged before anything of the tunnel's state moves: every kind in the
// table, sent by a member and refused (the provider refuses its starts and stops, the host a
// configuration it does not hold), changes no status and sends no event, disconnected as
// connected; root's requests are never put to the provider's judgement.
TEST(PacketTunnelHost, AMembersRefusedRequestMovesNothingOfTheTunnel) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  HostOnChannel t;
  std::filesystem::permissions(t.dir.path(), std::filesystem::perms(0711));
  t.host->set_setup_users({0});
  t.provider.refusal = host_error(kSetupChangeRefused, "refused by the provider");
  auto member = [&](FrameKind kind, const std::string& payload) {
    return ipc::support::call_as(t.dir / "provider.sock", 65534, ::getegid(), k(kind), payload);
  };
  const std::map<FrameKind, std::string> payloads = {
      {FrameKind::start, encode_dictionary({{"setupKey", "k"}})},
      {FrameKind::stop, "userInitiated"},
      {FrameKind::message, std::string("{}")},
      {FrameKind::set_configuration, encode_dictionary({{"k", std::int64_t{2}}})},
      {FrameKind::status, ""},
  };
  auto walk = [&](SessionStatus status) {
    for (const auto& entry : kFrameRights) {
      SCOPED_TRACE(int(k(entry.kind)));
      ASSERT_TRUE(payloads.contains(entry.kind)) << "a kind the walk does not send";
      const auto messages = t.provider.count(t.provider.messages);
      auto answer = std::async(std::launch::async,
                               [&] { return member(entry.kind, payloads.at(entry.kind)); });
      if (entry.kind == FrameKind::message) {
        // The provider's own table judges messages; the host hands them on and moves nothing.
        ASSERT_TRUE(eventually([&] { return t.provider.count(t.provider.messages) > messages; }));
        std::lock_guard lock(t.provider.mutex);
        t.provider.messages.back().second(std::string("refused"));
      }
      auto answered = answer.get();
      if (entry.kind == FrameKind::start || entry.kind == FrameKind::stop ||
          entry.kind == FrameKind::set_configuration) {
        ASSERT_FALSE(answered);
        EXPECT_EQ(answered.error().code, kSetupChangeRefused) << answered.error().description;
      } else {
        EXPECT_TRUE(answered) << answered.error().description;
      }
      EXPECT_EQ(t.host->status(), status);
    }
  };
  walk(SessionStatus::disconnected);
  // Root's start is the next event root sees: no member's request sent one before it.
  auto start = t.async_call(FrameKind::start, "{}");
  ASSERT_TRUE(eventually([&] { return t.provider.count(t.provider.starts) == 1; }));
  EXPECT_EQ(t.next_status_event(), "connecting");
  t.provider.starts[0].second(std::nullopt);
  ASSERT_TRUE(start.get());
  EXPECT_EQ(t.next_status_event(), "connected");
  walk(SessionStatus::connected);
  auto stop = t.async_call(FrameKind::stop, "userInitiated");
  ASSERT_TRUE(eventually([&] { return t.provider.count(t.provider.stops) == 1; }));
  EXPECT_EQ(t.next_status_event(), "disconnecting");
  t.provider.stops[0].second();
  ASSERT_TRUE(stop.get());
  EXPECT_EQ(t.next_status_event(), "disconnected");
  EXPECT_EQ(t.provider.count(t.provider.starts), 1u);
  std::lock_guard lock(t.provider.mutex);
  ASSERT_EQ(t.provider.admissions.size(), 4u);  // a start and a stop in each walk, no more
  for (const auto& [kind, caller] : t.provider.admissions) {
    EXPECT_EQ(caller.uid, 65534u);
    EXPECT_FALSE(caller.may_change_setup);
  }
}

// The table names every kind served: any other byte, the events among them, is refused as
// unknown whoever sends it, and the provider never hears of it.
TEST(PacketTunnelHost, EveryKindOutsideTheTableIsRefused) {
  HostOnChannel t;
  std::set<int> served;
  for (const auto& entry : kFrameRights) {
    EXPECT_TRUE(served.insert(k(entry.kind)).second) << int(k(entry.kind));
    EXPECT_EQ(frame_right(k(entry.kind)), entry.right);
  }
  EXPECT_FALSE(frame_right(k(FrameKind::status_changed)));
  EXPECT_FALSE(frame_right(k(FrameKind::tunnel_cancelled)));
  EXPECT_EQ(frame_right(k(FrameKind::set_configuration)), Right::setup);
  for (int kind = 0; kind < 256; ++kind) {
    if (served.contains(kind) || kind == ipc::kErrorKind) continue;
    auto answer = t.app->call(static_cast<std::uint8_t>(kind), "{}", kWait);
    ASSERT_FALSE(answer) << kind;
    EXPECT_EQ(answer.error().domain, "OrvaneTunnelHost") << kind;
    EXPECT_EQ(answer.error().code, 5) << kind;
  }
  EXPECT_EQ(t.provider.count(t.provider.messages), 0u);
  auto status = t.app->call(k(FrameKind::status), "", kWait);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->payload, "disconnected");
}

TEST(PacketTunnelHost, MessagesHonourTheWantsReplyFlag) {
  HostOnChannel t;
  auto with = t.async_call(FrameKind::message, std::string("\1") + R"({"type":"status"})");
  ASSERT_TRUE(eventually([&] { return t.provider.count(t.provider.messages) == 1; }));
  EXPECT_TRUE(t.provider.messages[0].second);
  t.provider.messages[0].second(std::string("{\"kind\":\"status\"}"));
  EXPECT_EQ(with.get()->payload, "\1{\"kind\":\"status\"}");

  // No reply wanted: answered with no data once the provider has handled it, and not before
  // (until then it counts against its connection).
  auto without = t.async_call(FrameKind::message, std::string("\0ping", 5));
  ASSERT_TRUE(eventually([&] { return t.provider.count(t.provider.messages) == 2; }));
  EXPECT_EQ(t.provider.messages[1].first, "ping");
  EXPECT_EQ(without.wait_for(100ms), std::future_status::timeout);
  t.provider.messages[1].second(std::string("{}"));
  EXPECT_EQ(without.get()->payload, std::string(1, '\0'));

  // A reply the provider could not encode arrives as "no data".
  auto none = t.async_call(FrameKind::message, "\1x");
  ASSERT_TRUE(eventually([&] { return t.provider.count(t.provider.messages) == 3; }));
  t.provider.messages[2].second(std::nullopt);
  EXPECT_EQ(none.get()->payload, std::string(1, '\0'));
  EXPECT_FALSE(t.app->call(k(FrameKind::message), "", kWait));
  EXPECT_FALSE(t.app->call(k(FrameKind::message), "\2x", kWait));
}

TEST(PacketTunnelHost, CancelAndStopAnswerAPendingStartOnce) {
  HostOnChannel t;
  auto start = t.async_call(FrameKind::start, "{}");
  ASSERT_TRUE(eventually([&] { return t.provider.count(t.provider.starts) == 1; }));
  t.host->cancel_tunnel_with_error(ipc::Error{"OrvaneEngine.Session", 0, "lost", {}, nullptr});
  auto answered = start.get();
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().description, "lost");
  for (;;) {
    auto e = t.app->next_event(kWait);
    ASSERT_TRUE(e);
    if (e->kind != k(FrameKind::tunnel_cancelled)) continue;
    EXPECT_EQ(ipc::decode_error(e->payload)->domain, "OrvaneEngine.Session");
    break;
  }
  t.provider.starts[0].second(std::nullopt);  // late: changes nothing
  EXPECT_EQ(t.host->status(), SessionStatus::disconnected);

  // A stop while connecting answers the start, then the stop, when the provider has stopped.
  auto again = t.async_call(FrameKind::start, "{}");
  ASSERT_TRUE(eventually([&] { return t.provider.count(t.provider.starts) == 2; }));
  auto stop = t.async_call(FrameKind::stop, "none");
  auto stop2 = t.async_call(FrameKind::stop, "none");
  ASSERT_TRUE(eventually([&] { return t.provider.count(t.provider.stops) == 1; }));
  ASSERT_TRUE(eventually([&] { return t.host->status() == SessionStatus::disconnecting; }));
  std::this_thread::sleep_for(20ms);
  t.provider.stops[0].second();
  EXPECT_FALSE(again.get());
  EXPECT_TRUE(stop.get());
  EXPECT_TRUE(stop2.get());
  EXPECT_EQ(t.provider.count(t.provider.stops), 1u);
}

// A provider whose starts and stops are held until released, as when its records sit on a busy
// disk; once released they reach `inner`.
class HeldProvider final : public TunnelProvider {
 public:
  void start_tunnel(PropertyDictionary options, Caller caller,
                    StartCompletion completion) override {
    hold();
    inner.start_tunnel(std::move(options), caller, std::move(completion));
  }
  void stop_tunnel(StopReason reason, std::function<void()> completion) override {
    hold();
    inner.stop_tunnel(reason, std::move(completion));
  }
  void handle_app_message(std::string bytes, Caller caller, MessageCompletion completion) override {
    inner.handle_app_message(std::move(bytes), caller, std::move(completion));
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    wake_.notify_all();
  }
  fakes::ScriptedProvider inner;
  std::atomic<int> held{0};

 private:
  void hold() {
    ++held;
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return released_; });
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  bool released_ = false;
};

// While the provider's start is held, the channel answers at once (connecting, then
// disconnecting once a stop is taken); the stop reaches the provider after the start, and each
// request is answered once.
TEST(PacketTunnelHost, AHeldProviderStartOrStopNeverHoldsTheChannel) {
  HeldProvider provider;
  HostOnChannel t;
  struct Release {
    HeldProvider& p;
    ~Release() { p.release(); }
  } release{provider};
  t.host->set_provider(&provider);
  auto start = t.async_call(FrameKind::start, "{}");
  ASSERT_TRUE(eventually([&] { return provider.held == 1; }));
  auto status = t.app->call(k(FrameKind::status), "", 2s);
  ASSERT_TRUE(status) << status.error().description;
  EXPECT_EQ(status->payload, "connecting");
  auto stop = t.async_call(FrameKind::stop, "userInitiated");
  ASSERT_TRUE(eventually([&] { return t.host->status() == SessionStatus::disconnecting; }));
  status = t.app->call(k(FrameKind::status), "", 2s);
  ASSERT_TRUE(status) << status.error().description;
  EXPECT_EQ(status->payload, "disconnecting");
  EXPECT_EQ(provider.inner.count(provider.inner.stops), 0u);

  provider.release();
  ASSERT_TRUE(eventually([&] { return provider.inner.count(provider.inner.stops) == 1; }));
  EXPECT_EQ(provider.inner.count(provider.inner.starts), 1u);
  EXPECT_EQ(provider.inner.stops[0].first, StopReason::userInitiated);
  provider.inner.starts[0].second(std::nullopt);  // late: the stop answers the start
  provider.inner.stops[0].second();
  auto started = start.get();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, 6);
  EXPECT_TRUE(stop.get());
  EXPECT_EQ(t.host->status(), SessionStatus::disconnected);
}

// A start that a stop overtakes says whether the stop was the process ending (no one asked for
// it), for its sender to hand it to the next provider, or one that was asked for.
TEST(PacketTunnelHost, AStartOvertakenByTheProcessEndingSaysSo) {
  for (const auto reason : {StopReason::none, StopReason::userInitiated}) {
    SCOPED_TRACE(std::string(to_string(reason)));
    HeldProvider provider;
    HostOnChannel t;
    struct Release {
      HeldProvider& p;
      ~Release() { p.release(); }
    } release{provider};
    t.host->set_provider(&provider);
    auto start = t.async_call(FrameKind::start, "{}");
    ASSERT_TRUE(eventually([&] { return provider.held == 1; }));
    t.host->stop(reason);
    provider.release();
    ASSERT_TRUE(eventually([&] { return provider.inner.count(provider.inner.stops) == 1; }));
    provider.inner.stops[0].second();
    auto started = start.get();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().code, 6);
    EXPECT_EQ(started.error().user_info.count("providerEnding"),
              reason == StopReason::none ? 1u : 0u);
  }
}

TEST(PacketTunnelHost, SigtermStopsTheTunnel) {
  HostOnChannel t;
  auto start = t.async_call(FrameKind::start, "{}");
  ASSERT_TRUE(eventually([&] { return t.provider.count(t.provider.starts) == 1; }));
  t.provider.starts[0].second(std::nullopt);
  ASSERT_TRUE(start.get());
  {
    SigtermStop sigterm(*t.host);
    ::kill(::getpid(), SIGTERM);
    ASSERT_TRUE(eventually([&] { return t.provider.count(t.provider.stops) == 1; }));
  }
  EXPECT_EQ(t.provider.stops[0].first, StopReason::none);
  t.provider.stops[0].second();
  EXPECT_EQ(t.host->status(), SessionStatus::disconnected);
}

TEST(PacketTunnelHost, SettingsCompletionsArriveOnce) {
  HostOnChannel t;
  int calls = 0;
  std::optional<ipc::Error> failure;
  t.applier.hold();
  t.host->set_tunnel_network_settings(std::nullopt, [&](auto error) {
    ++calls;
    failure = error;
  });
  ASSERT_EQ(t.applier.history().size(), 1u);
  EXPECT_EQ(t.applier.history()[0], std::nullopt);
  t.applier.complete_held(TunnelError{TunnelError::Kind::TimedOut, "late"});
  t.applier.complete_held();
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->domain, "OrvaneTunnelHost");
}

// A store as slow as a busy disk: every save takes tens of milliseconds.
class SlowStore final : public ConfigurationStore {
 public:
  std::optional<PropertyDictionary> load(std::string_view) override { return std::nullopt; }
  bool save(std::string_view, const PropertyDictionary&) override {
    std::this_thread::sleep_for(30ms);
    ++saves;
    return true;
  }
  std::atomic<int> saves{0};
};

// The rest of the user's share of connections (the application holds one) save configurations
// without pause on a slow disk: its status is answered in well under a second throughout, since
// no save runs on the channel's thread.
TEST(PacketTunnelHost, SavesOnASlowDiskNeverHoldRootsStatus) {
  SlowStore slow;
  HostOnChannel t(&slow);
  const auto path = t.dir / "provider.sock";
  std::vector<int> fds;
  for (int i = 0; i < 7; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    fds.push_back(fd);
  }
  std::string batch;
  for (int i = 0; i < 256; ++i)
    batch += ipc::encode_frame(k(FrameKind::set_configuration), 1, "{}");
  std::atomic<bool> done{false};
  std::thread flood([&] {
    std::vector<std::size_t> at(fds.size(), 0);
    char buf[65536];
    while (!done) {
      for (std::size_t i = 0; i < fds.size(); ++i) {
        while (::recv(fds[i], buf, sizeof buf, 0) > 0) {
        }
        auto n = ::send(fds[i], batch.data() + at[i], batch.size() - at[i], MSG_NOSIGNAL);
        if (n > 0) at[i] = (at[i] + static_cast<std::size_t>(n)) % batch.size();
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(eventually([&] { return slow.saves > 0; }));
  auto worst = std::chrono::steady_clock::duration::zero();
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    const auto begun = std::chrono::steady_clock::now();
    auto status = t.app->call(k(FrameKind::status), "", kWait);
    worst = std::max(worst, std::chrono::steady_clock::now() - begun);
    EXPECT_TRUE(status);
    std::this_thread::sleep_for(50ms);
  }
  done = true;
  flood.join();
  for (int fd : fds) ::close(fd);
  EXPECT_LT(worst, 1s);
  EXPECT_GT(slow.saves, 0);
}

// Jobs reach the executor in turn: users one job each per round, a user's connections in turn
// among themselves, each connection's in its own order, and never more than the width at once.
TEST(Turns, UsersAndTheirConnectionsTakeTurnsWithinTheWidth) {
  std::vector<Turns::Job> posted;
  Turns turns([&](Turns::Job job) { posted.push_back(std::move(job)); }, 1);
  std::vector<std::string> ran;
  auto job = [&](std::string name) { return [&ran, name] { ran.push_back(name); }; };
  // A member's two connections with a backlog each, then root's one request: the first job is
  // handed on at once, the rest wait their turns.
  for (int i = 1; i <= 3; ++i) turns.enter(65534, 1, job("a" + std::to_string(i)));
  for (int i = 1; i <= 3; ++i) turns.enter(65534, 2, job("b" + std::to_string(i)));
  turns.enter(0, 3, job("root"));
  EXPECT_EQ(posted.size(), 1u);
  EXPECT_EQ(turns.waiting(), 6u);
  while (!posted.empty()) {
    auto next = std::move(posted.front());
    posted.erase(posted.begin());
    next();
    EXPECT_LE(posted.size(), 1u);
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"a1", "a2", "root", "b1", "a3", "b2", "b3"}));
  EXPECT_EQ(turns.waiting(), 0u);
}

}  // namespace
}  // namespace orvane::host::tunnel_host
