// The provider process itself over its channel: every request the desktop application can send
// gets a reply the contract reads, idle and in sign-in mode; the fence decides real starts; a
// completed stop ends the process with status 0; planted secrets never reach its log (output or
// log file); one provider serves a channel, and its socket goes with it.
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "contract/fence_record.h"
#include "contract/provider_message.h"
#include "contract/provider_reply.h"
#include "host/ipc/client.h"
#include "host/storage/property_value.h"
#include "host/tunnel_host/packet_tunnel_host.h"
#include "platform/provider/message_rights.h"
#include "tests/platform/provider/member_group.h"
#include "tests/contract/fixtures.h"
#include "tests/support/child_process.h"
#include "tests/support/host/ipc/channel_flood.h"
#include "tests/support/netns.h"
#include "tests/support/sanitizers.h"
#include "tests/support/state_files.h"
#include "tests/support/temp_dir.h"

namespace orvane::provider {
namespace {

using host::tunnel_host::FrameKind;
using namespace std::chrono_literals;

std::uint8_t k(FrameKind kind) {
  return static_cast<std::uint8_t>(kind);
}

class ProviderProcess {
 public:
  // `prepare` runs on the state root before the provider starts.
  // `preload` names a library the provider loads first (LD_PRELOAD), when not empty.
  explicit ProviderProcess(std::function<void(const std::filesystem::path&)> prepare = {},
                           std::string preload = {})
      : child_(start(prepare, preload)) {
    for (int i = 0; i < 3000 && !app_ && child_.running(); ++i) {
      if (auto client = host::ipc::Client::connect(dir_ / "run/provider.sock")) {
        app_ = std::move(*client);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  bool connected() const { return app_ != nullptr; }
  std::string send(std::string_view json) {
    std::string payload = "\x01";
    payload.append(json);
    auto frame = app_->call(k(FrameKind::message), payload, 30s);
    if (!frame || frame->payload.empty() || frame->payload[0] != 1) return "";
    return frame->payload.substr(1);
  }
  tl::expected<host::ipc::Frame, host::ipc::Error> call(FrameKind kind, const std::string& payload,
                                                        std::chrono::milliseconds wait = 30s) {
    return app_->call(k(kind), payload, wait);
  }
  support::Child& child() { return child_; }
  const support::TempDir& dir() const { return dir_; }
  std::filesystem::path socket() const { return dir_ / "run/provider.sock"; }
  std::filesystem::path logFile() const { return dir_ / "state/log/provider.log"; }
  // Another provider on the same channel and roots (the state root named `state_root` when given).
  support::Child another(std::optional<std::string> state_root = std::nullopt) {
    return start({}, {}, std::move(state_root));
  }
  // The provider's own machine, when it runs on one (as root).
  const support::netns::Namespace* machine() const { return machine_ ? &*machine_ : nullptr; }

 private:
  support::Child start(const std::function<void(const std::filesystem::path&)>& prepare = {},
                       const std::string& preload = {},
                       std::optional<std::string> state_root = std::nullopt) {
    if (prepare) prepare(dir_ / "state");
    std::string group = provider_test::member_group_name();
    auto run = (dir_ / "run").string();
    auto state = state_root.value_or((dir_ / "state").string());
    return support::Child::spawn({ORVANE_PROVIDER_BINARY, "--group", group},
                                 [this, run, state, preload] {
                                   ::setenv("ORVANE_RUN_ROOT", run.c_str(), 1);
                                   ::setenv("ORVANE_STATE_ROOT", state.c_str(), 1);
                                   if (!preload.empty()) ::setenv("LD_PRELOAD", preload.c_str(), 1);
                                   return !machine_ || machine_->join();
                                 });
  }
  support::TempDir dir_{"provider-process"};
  // As root, the provider runs on a machine of its own: one provider runs in a namespace.
  std::optional<support::netns::Namespace> machine_ =
      support::netns::unavailable_reason()
          ? std::nullopt
          : std::optional<support::netns::Namespace>(support::netns::make_offline_machine("pp"));
  support::Child child_;
  std::unique_ptr<host::ipc::Client> app_;
};

// Root's status frame and its getStatus message, on a new connection, both answered.
bool rootAnswers(const std::filesystem::path& socket) {
  auto root = host::ipc::Client::connect(socket);
  if (!root) return false;
  auto status = (*root)->call(k(FrameKind::status), "", 30s);
  auto message =
      (*root)->call(k(FrameKind::message), std::string("\1") + R"({"type":"getStatus"})", 30s);
  return status && !status->payload.empty() && message && !message->payload.empty() &&
         message->payload[0] == 1;
}

// Root's answer times while others load the provider: `ask` on a new connection every 100 ms for
// `span`, each timed, with the provider's resident memory sampled after each.
struct RootTimes {
  std::chrono::steady_clock::duration worst{};
  std::chrono::steady_clock::duration total{};
  int answered = 0;
  std::size_t most = 0;  // resident bytes
  std::size_t growth(std::size_t before) const { return most > before ? most - before : 0; }
};
template <class Ask>
RootTimes timeRoot(pid_t provider, std::chrono::seconds span, Ask ask) {
  RootTimes times;
  for (auto end = std::chrono::steady_clock::now() + span;
       std::chrono::steady_clock::now() < end;) {
    const auto begun = std::chrono::steady_clock::now();
    ask();
    const auto took = std::chrono::steady_clock::now() - begun;
    times.worst = std::max(times.worst, took);
    times.total += took;
    ++times.answered;
    times.most = std::max(times.most, host::ipc::support::resident_bytes(provider));
    std::this_thread::sleep_for(100ms);
  }
  return times;
}
long long ms(std::chrono::steady_clock::duration d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

const std::set<std::string> kProviderCodes{
    "BadRequest", "UnsupportedContext", "NotImplemented", "NoActiveSession", "NoActiveTenant",
    "Busy", "SessionExpired", "AuthCancelled", "SecondFactorNotPending",
    // The core's own refusals pass through by their case name (an unknown log level among them).
    "NotEnrolled", "StorageMigration", "Configuration"};

// The reply decodes through the contract, to a case or to an error whose code the provider uses.
void expectConformant(const std::string& request, const std::string& reply) {
  ASSERT_FALSE(reply.empty()) << request;
  auto decoded = contract::decodeJson<contract::ProviderReply>(reply);
  if (!decoded) {
    // The provider-only terminal replies have no contract case; their shape is fixed.
    EXPECT_TRUE(reply.starts_with(R"({"type":"ssoRestoreTerminal")") ||
                reply.starts_with(R"({"type":"interactiveOwnerTerminal")"))
        << request << " -> " << reply;
    return;
  }
  if (const auto* error = std::get_if<contract::reply::Error>(&decoded->value())) {
    EXPECT_TRUE(kProviderCodes.contains(error->code)) << request << " -> " << reply;
  }
}

// The provider's own requests, outside the contract's cases.
std::vector<std::string> ownRequests() {
  return {
      R"({"type":"getSsoStatus","attemptId":"a"})",
      R"({"type":"selectTenant","selectionId":"1","accountId":"acct"})",
      R"({"type":"reactivateTenant","selectionId":"1","accountId":"acct"})",
      R"({"type":"switchTenant","accountId":"acct"})",
      R"({"type":"recoverSsoSession","requestId":"r","demandCode":"membershipList"})",
      R"({"type":"ensureInteractiveOwner","requestId":"r"})",
      R"({"type":"desktopSelectionV1","command":"selectAllNetworks","context":{"operationId":"o","ownerToken":"t","revision":"0","interaction":"generic"}})",
      contract::encodeJson(contract::ProviderMessage::getSsoStatus("attempt-1")),
  };
}

void conformance(ProviderProcess& p, const std::string& expectedStatus) {
  for (const auto& message : contract::testing::everyMessageCase()) {
    auto json = contract::encodeJson(message);
    expectConformant(json, p.send(json));
  }
  for (const auto& json : ownRequests()) expectConformant(json, p.send(json));
  EXPECT_EQ(
      p.send(R"({"type":"getSsoStatus","attemptId":"a"})"),
      R"({"type":"error","code":"AuthCancelled","message":"no active SSO attempt for this id"})");
  EXPECT_EQ(p.send(R"({"type":"getStatus"})"), expectedStatus);
  // Without a fence the installation's admission is a configuration failure.
  EXPECT_EQ(
      p.send(R"({"type":"recoverSsoSession","requestId":"r","demandCode":"membershipList"})"),
      R"({"type":"ssoRestoreTerminal","requestId":"r","outcomeCode":"configurationFailure"})");
}

TEST(ProviderProcess, ConformsIdleAndInSignInModeThenExitsAfterStop) {
  ProviderProcess p;
  ASSERT_TRUE(p.connected()) << p.child().output();
  conformance(p, R"({"type":"status","status":{"type":"disconnected"}})");
  ASSERT_TRUE(p.call(FrameKind::start, host::encode_dictionary({{"authMode", "true"}})));
  conformance(p, R"({"type":"status","status":{"type":"signInRequired"}})");
  EXPECT_TRUE(p.call(FrameKind::stop, "userInitiated"));
  EXPECT_EQ(p.child().wait(30s), 0) << p.child().output();
}

TEST(ProviderProcess, FenceRefusalsKeepItServing) {
  ProviderProcess p;
  ASSERT_TRUE(p.connected()) << p.child().output();
  contract::FenceRecord record;
  record.tombstoneKind = contract::TombstoneKind::reactivationPending;
  auto bytes = record.encode();
  struct Row {
    std::vector<std::uint8_t> fence;
    std::string reason;
  };
  auto uninstalling = record;
  uninstalling.installationState = contract::InstallationState::uninstalling;
  auto badByte = bytes;
  badByte[81] = 3;
  for (const auto& row : std::vector<Row>{{bytes, "reactivation pending"},
                                          {uninstalling.encode(), "installation is uninstalling"},
                                          {badByte, "fence record undecodable"}}) {
    host::PropertyDictionary configuration{
        {std::string(contract::kFenceConfigurationKey),
         host::Data{std::string(row.fence.begin(), row.fence.end())}}};
    ASSERT_TRUE(p.call(FrameKind::set_configuration, host::encode_dictionary(configuration)));
    auto started = p.call(FrameKind::start, host::encode_dictionary({{"setupKey", "KEY"}}));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().domain, "OrvaneTunnel.FenceGateError");
    EXPECT_EQ(started.error().code, 1);
    EXPECT_EQ(started.error().description, "fence gate refused tunnel start: " + row.reason);
    EXPECT_EQ(p.send(R"({"type":"getStatus"})"),
              R"({"type":"status","status":{"type":"disconnected"}})");
  }
  EXPECT_TRUE(p.child().running());
}

// Bytes that are not UTF-8 where the channel carries text (every request kind) are answered with
// an error, and the provider goes on serving.
TEST(ProviderProcess, TextThatIsNotUtf8IsAnsweredWithAnErrorAndItKeepsServing) {
  ProviderProcess p;
  ASSERT_TRUE(p.connected()) << p.child().output();
  const std::string bad = "\xff\xfe";
  struct Row {
    FrameKind kind;
    std::string payload;
  };
  const Row rows[] = {
      {FrameKind::start, R"({"setupKey":")" + bad + R"("})"},
      {FrameKind::start, R"({")" + bad + R"(":"x"})"},
      {FrameKind::set_configuration, R"({"name":")" + bad + R"("})"},
      {FrameKind::stop, bad},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.kind));
    EXPECT_FALSE(p.call(row.kind, row.payload));
    EXPECT_EQ(p.send(R"({"type":"getStatus"})"),
              R"({"type":"status","status":{"type":"disconnected"}})");
  }
  const auto reply = p.send(R"({"type":")" + bad + R"("})");
  EXPECT_NE(reply.find(R"("type":"error")"), std::string::npos) << reply;
  EXPECT_TRUE(p.call(FrameKind::status, ""));
  EXPECT_TRUE(p.child().running());
}

// A termination signal ends the process cleanly when no tunnel runs: never started, or its start
// refused (a stop of it answered, the process left serving). With a tunnel running the signal
// stops it, and a completed stop ends the process as a stop frame's does.
TEST(ProviderProcess, TerminationEndsItWithNoTunnelRunning) {
  for (bool refusedFirst : {false, true}) {
    SCOPED_TRACE(refusedFirst ? "refused start, then stopped" : "never started");
    ProviderProcess p;
    ASSERT_TRUE(p.connected()) << p.child().output();
    if (refusedFirst) {
      contract::FenceRecord record;
      record.tombstoneKind = contract::TombstoneKind::reactivationPending;
      auto bytes = record.encode();
      host::PropertyDictionary configuration{{std::string(contract::kFenceConfigurationKey),
                                              host::Data{std::string(bytes.begin(), bytes.end())}}};
      ASSERT_TRUE(p.call(FrameKind::set_configuration, host::encode_dictionary(configuration)));
      ASSERT_FALSE(p.call(FrameKind::start, host::encode_dictionary({{"setupKey", "KEY"}})));
      // The stop of a tunnel that never ran is answered; the process stays, as a refused start
      // leaves it.
      EXPECT_TRUE(p.call(FrameKind::stop, "userInitiated"));
      EXPECT_EQ(p.send(R"({"type":"getStatus"})"),
                R"({"type":"status","status":{"type":"disconnected"}})");
      EXPECT_TRUE(p.child().running());
    }
    EXPECT_EQ(p.child().stop(SIGTERM, 30s), 0) << p.child().output();
    EXPECT_NE(p.child().output().find("terminated with no tunnel running; exiting"),
              std::string::npos);
  }
}

// A stop right after a sign-in-mode start, by a stop frame or by a termination signal, stops the
// tunnel and that stop ends the process.
TEST(ProviderProcess, StopRightAfterSignInModeStartEndsIt) {
  for (bool bySignal : {false, true}) {
    SCOPED_TRACE(bySignal ? "termination signal" : "stop frame");
    ProviderProcess p;
    ASSERT_TRUE(p.connected()) << p.child().output();
    ASSERT_TRUE(p.call(FrameKind::start, host::encode_dictionary({{"authMode", "true"}})));
    if (bySignal) {
      EXPECT_EQ(p.child().stop(SIGTERM, 30s), 0) << p.child().output();
    } else {
      ASSERT_TRUE(p.call(FrameKind::stop, "userInitiated"));
      EXPECT_EQ(p.child().wait(30s), 0) << p.child().output();
    }
    EXPECT_NE(p.child().output().find("provider stopped; exiting"), std::string::npos)
        << p.child().output();
  }
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A second provider on a live channel, running or stopped (SIGSTOP: it cannot answer), refuses
// with the holder's process id, exits non-zero and leaves the first's socket in place.
TEST(ProviderProcess, ASecondProviderOnTheChannelRefuses) {
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "first provider stopped" : "first provider running");
    ProviderProcess p;
    ASSERT_TRUE(p.connected()) << p.child().output();
    struct stat before {};
    ASSERT_EQ(::stat(p.socket().c_str(), &before), 0);
    if (stopped) {
      ASSERT_EQ(::kill(p.child().pid(), SIGSTOP), 0);
    }
    auto second = p.another();
    auto status = second.wait(30s);
    if (stopped) ::kill(p.child().pid(), SIGCONT);
    ASSERT_TRUE(status) << second.output();
    EXPECT_NE(*status, 0);
    EXPECT_NE(second.output().find("(pid " + std::to_string(p.child().pid()) + ") already serves"),
              std::string::npos)
        << second.output();
    struct stat after {};
    ASSERT_EQ(::stat(p.socket().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(p.send(R"({"type":"getStatus"})"),
              R"({"type":"status","status":{"type":"disconnected"}})");
  }
}

// Another user of the channel's group can keep root out neither with connections left idle nor
// with connections that each keep asking (and come back when closed): it holds its share, root
// is always served, and that user's next connection is told the channel is full, and by whom.
TEST(ProviderProcess, AnotherUsersFloodNeverKeepsRootOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  for (bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "a flood of status frames" : "an idle flood");
    ProviderProcess p;
    ASSERT_TRUE(p.connected()) << p.child().output();
    std::filesystem::permissions(p.dir().path(), std::filesystem::perms(0711));
    auto flood = host::ipc::support::flood_channel(
        p.socket(), 65534, provider_test::member_gid(), 100,
        busy ? std::optional<std::uint8_t>(k(FrameKind::status)) : std::nullopt);
    ASSERT_TRUE(flood.wait_ticks(1, 60s));
    // Queued behind the whole flood: the provider has seen every one of it when it takes this.
    auto root = host::ipc::Client::connect(p.socket());
    ASSERT_TRUE(root);
    auto status = (*root)->call(k(FrameKind::status), "", 30s);
    EXPECT_TRUE(status) << status.error().description;
    auto refused =
        host::ipc::support::call_as(p.socket(), 65534, provider_test::member_gid(), k(FrameKind::status));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, static_cast<std::int64_t>(host::ipc::Code::Full))
        << refused.error().description;
    EXPECT_EQ(refused.error().user_info["uid"], "65534");
    EXPECT_EQ(refused.error().user_info["connections"], "8");
    EXPECT_TRUE(p.call(FrameKind::status, ""));
  }
}

// Members of the channel's group send 1 MiB messages of valid JSON that want no reply, as fast as
// the channel takes them: one member on its whole share of connections, then several members at
// once. Root's status (the host's own answer, and the provider's through its runtime) is answered
// within its usual time throughout, and the provider's memory stays bounded by the channel's
// budgets, not by what the members send.
TEST(ProviderProcess, MembersFloodingNoAnswerMessagesNeitherSilenceRootNorGrowIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
  std::string json = "[";
  while (json.size() < host::ipc::kMaxRequestPayload - 16) json += "0,";
  json += "0]";
  const auto frame = host::ipc::encode_frame(k(FrameKind::message), 1, std::string(1, '\0') + json);
  for (std::vector<uid_t> members : {std::vector<uid_t>{65534}, {65534, 65533, 65532, 65531}}) {
    SCOPED_TRACE(std::to_string(members.size()) + " members");
    ProviderProcess p;
    ASSERT_TRUE(p.connected()) << p.child().output();
    std::filesystem::permissions(p.dir().path(), std::filesystem::perms(0711));
    auto rootStatus = [&] { return rootAnswers(p.socket()); };
    ASSERT_TRUE(rootStatus());
    const std::size_t before = host::ipc::support::resident_bytes(p.child().pid());
    ASSERT_GT(before, 0u);
    std::vector<support::Child> floods;
    for (auto uid : members) {
      floods.push_back(host::ipc::support::flood_frames(p.socket(), uid, provider_test::member_gid(), 8, frame));
      ASSERT_TRUE(floods.back().wait_ticks(1, 60s));
    }
    const auto times = timeRoot(p.child().pid(), 10s, [&] { EXPECT_TRUE(rootStatus()); });
    for (auto& f : floods) f.kill();
    std::printf("%zu members: root's worst answer %lld ms over %d, provider grew %zu MiB\n",
                members.size(), ms(times.worst), times.answered, times.growth(before) >> 20);
    EXPECT_LT(times.worst, 3s * ::support::kSlowdown) << times.answered << " status requests";
    // The channel's budgets bound the messages waiting; parsing two at a time, and what the
    // allocator keeps of it, make most of the rest.
    EXPECT_LT(times.growth(before), (std::size_t{200} << 20) + ::support::kSanitiserMemory);
    EXPECT_TRUE(rootStatus());
  }
}

// A library that holds every fsync and fdatasync of the process loading it for `ms` first, as a
// busy or spinning disk does; built with the system's C compiler into `dir`. Empty when it could
// not be built.
std::string slowSyncLibrary(const std::filesystem::path& dir, int ms) {
  const auto source = dir / "slow_sync.c";
  const auto library = dir / "slow_sync.so";
  std::ofstream(source) << "#define _GNU_SOURCE\n"
                           "#include <dlfcn.h>\n"
                           "#include <time.h>\n"
                           "static void hold(void) {\n"
                           "  struct timespec t = {0, "
                        << ms * 1000000L
                        << "L};\n"
                           "  while (nanosleep(&t, &t) != 0) {}\n"
                           "}\n"
                           "int fsync(int fd) {\n"
                           "  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, \"fsync\");\n"
                           "  hold();\n"
                           "  return real(fd);\n"
                           "}\n"
                           "int fdatasync(int fd) {\n"
                           "  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, \"fdatasync\");\n"
                           "  hold();\n"
                           "  return real(fd);\n"
                           "}\n";
  const auto command = "cc -shared -fPIC -o '" + library.string() + "' '" + source.string() +
                       "' -ldl >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return {};
  return library.string();
}

// Every fsync and fdatasync of the provider is held 20 ms. The configurations' owner saves a new
// configuration on its whole share of connections without pause, and two members send their copy
// of the held one (compared, not written) likewise: root's status, the host's and the provider's
// own, is answered within its usual time throughout, and the provider does not grow with the
// backlog.
TEST(ProviderProcess, SavesOnASlowDiskNeverSilenceRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
  constexpr uid_t kOwner = 65533;
  const gid_t group = provider_test::member_gid();
  support::TempDir shim("slow-sync");
  const auto library = slowSyncLibrary(shim.path(), 20);
  if (library.empty()) GTEST_SKIP() << "no C compiler to build the slow-disk library with";
  ProviderProcess p(
      [&](const std::filesystem::path& state) {
        std::filesystem::create_directories(state / "vpn");
        ASSERT_EQ(::chown((state / "vpn").c_str(), kOwner, group), 0);
      },
      library);
  ASSERT_TRUE(p.connected()) << p.child().output();
  std::filesystem::permissions(p.dir().path(), std::filesystem::perms(0711));
  // Root's own save waits for the held syncs: the library is in place.
  const auto saving = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.call(FrameKind::set_configuration, host::encode_dictionary({})));
  ASSERT_GE(std::chrono::steady_clock::now() - saving, 40ms);

  auto rootStatus = [&] { return rootAnswers(p.socket()); };
  ASSERT_TRUE(rootStatus());
  const std::size_t before = host::ipc::support::resident_bytes(p.child().pid());
  ASSERT_GT(before, 0u);
  const auto save = [](const host::PropertyDictionary& configuration) {
    return host::ipc::encode_frame(k(FrameKind::set_configuration), 1,
                                   host::encode_dictionary(configuration));
  };
  std::vector<support::Child> floods;
  floods.push_back(
      host::ipc::support::flood_frames(p.socket(), kOwner, group, 8, save({{"owner", "saves"}})));
  for (uid_t member : {65534u, 65532u}) {
    floods.push_back(host::ipc::support::flood_frames(p.socket(), member, group, 8, save({})));
  }
  for (auto& f : floods) ASSERT_TRUE(f.wait_ticks(1, 60s));

  const auto times = timeRoot(p.child().pid(), 10s, [&] { EXPECT_TRUE(rootStatus()); });
  for (auto& f : floods) f.kill();
  std::printf(
      "slow disk: root's worst answer %lld ms, mean %lld ms over %d, provider grew %zu MiB\n",
      ms(times.worst), ms(times.total / std::max(times.answered, 1)), times.answered,
      times.growth(before) >> 20);
  EXPECT_LT(times.worst, 2s) << times.answered << " status requests";
  EXPECT_LT(times.growth(before), std::size_t{200} << 20);
  // The owner's saves reached the disk.
  bool saved = false;
  for (const auto& entry :
       std::filesystem::directory_iterator(p.dir() / "state/provider-configurations")) {
    saved = saved || slurp(entry.path()).find("owner") != std::string::npos;
  }
  EXPECT_TRUE(saved);
  EXPECT_TRUE(rootStatus());
}

// The configurations' owner and a member send starts without pause on a slow disk while the
// device is signed out, so each start of the owner's the provider takes records the sign-out on
// disk before it refuses (a member's is refused before it writes anything); starts are taken
// while the tunnel is disconnected and refused while it is connecting. Root's status is answered
// at once throughout, as the provider's starts run off the channel's thread. (A completed stop
// ends the provider, so stops are not flooded here.)
TEST(ProviderProcess, MembersFloodingStartsNeverSilenceRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
  constexpr uid_t kOwner = 65533;
  const gid_t group = provider_test::member_gid();
  support::TempDir shim("slow-sync");
  const auto library = slowSyncLibrary(shim.path(), 20);
  if (library.empty()) GTEST_SKIP() << "no C compiler to build the slow-disk library with";
  ProviderProcess p(
      [&](const std::filesystem::path& state) {
        std::filesystem::create_directories(state / "vpn");
        ASSERT_EQ(::chown((state / "vpn").c_str(), kOwner, group), 0);
      },
      library);
  ASSERT_TRUE(p.connected()) << p.child().output();
  std::filesystem::permissions(p.dir().path(), std::filesystem::perms(0711));
  contract::FenceRecord signedOut;
  signedOut.tombstoneKind = contract::TombstoneKind::signOut;
  const auto fence = signedOut.encode();
  ASSERT_TRUE(
      p.call(FrameKind::set_configuration,
             host::encode_dictionary({{std::string(contract::kFenceConfigurationKey),
                                       host::Data{std::string(fence.begin(), fence.end())}}})));
  const auto start = host::ipc::encode_frame(k(FrameKind::start), 1, host::encode_dictionary({}));
  std::vector<support::Child> floods;
  for (uid_t user : {kOwner, 65534u}) {
    floods.push_back(host::ipc::support::flood_frames(p.socket(), user, group, 8, start));
    ASSERT_TRUE(floods.back().wait_ticks(1, 60s));
  }
  const auto times = timeRoot(p.child().pid(), 5s, [&] {
    auto root = host::ipc::Client::connect(p.socket());
    ASSERT_TRUE(root);
    auto status = (*root)->call(k(FrameKind::status), "", 30s);
    EXPECT_TRUE(status) << status.error().description;
  });
  std::printf("starts flood: root's worst answer %lld ms over %d\n", ms(times.worst),
              times.answered);
  EXPECT_LT(times.worst, 2s);
  // The owner's starts reached the provider, more than once: on a slow machine the floods go on
  // until they have (the answer times above are what the test is about).
  const auto starts = [&p] {
    const auto log = slurp(p.logFile());
    std::size_t n = 0;
    for (auto at = log.find("signOut fence"); at != std::string::npos;
         at = log.find("signOut fence", at + 1)) {
      ++n;
    }
    return n;
  };
  for (auto limit = std::chrono::steady_clock::now() + 60s;
       starts() <= 1 && std::chrono::steady_clock::now() < limit;) {
    std::this_thread::sleep_for(100ms);
  }
  for (auto& f : floods) f.kill();
  std::printf("starts the provider took: %zu\n", starts());
  const auto log = slurp(p.logFile());
  EXPECT_GT(starts(), 1u) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  EXPECT_TRUE(p.call(FrameKind::status, ""));
}

// A management service on the provider's machine that takes connections and never answers: a
// browser sign-in begun against it stays in progress until it is cancelled. Its socket (-1 when
// it could not be made) and its address.
std::pair<int, std::string> silentManagement(ProviderProcess& p) {
  const int silent = p.machine()->call([] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(fd, 64) != 0)
      return -1;
    return fd;
  });
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (silent < 0 || ::getsockname(silent, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
    return {-1, ""};
  return {silent, "https://127.0.0.1:" + std::to_string(ntohs(bound.sin_port))};
}

// What a provider changes (its routing rule, the resolver file) belongs to its network
// namespace: a second one there is refused with the first's pid whatever its channel and roots,
// and leaves the first's rule alone; once the first has ended, the next one starts.
TEST(ProviderProcess, ASecondProviderInTheNamespaceRefusesWhateverItsChannel) {
  ORVANE_REQUIRE_NETNS();
  auto ns = support::netns::Namespace::create("provider-ns");
  support::TempDir dir{"provider-ns"};
  const std::string group = provider_test::member_group_name();
  auto start = [&](const std::string& device) {
    return ns.spawn({"env", "ORVANE_RUN_ROOT=" + (dir / device / "run").string(),
                     "ORVANE_STATE_ROOT=" + (dir / device / "state").string(),
                     ORVANE_PROVIDER_BINARY, "--group", group});
  };
  auto serves = [&](const std::string& device) {
    const auto socket = dir / device / "run/provider.sock";
    for (int i = 0; i < 3000; ++i) {
      if (auto client = host::ipc::Client::connect(socket)) {
        return (*client)->call(k(FrameKind::status), "", 30s).has_value();
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  auto first = start("a");
  ASSERT_TRUE(serves("a")) << first.output();
  // The rule a tunnel of the first's leads unmarked traffic with.
  const std::vector<std::string> rule{"not",   "fwmark",   "0x4f56", "table",
                                      "20310", "priority", "5270"};
  std::vector<std::string> add{"ip", "rule", "add"};
  add.insert(add.end(), rule.begin(), rule.end());
  ns.must_run(add);

  auto second = start("b");
  auto status = second.wait(30s);
  ASSERT_TRUE(status) << second.output();
  EXPECT_NE(*status, 0);
  EXPECT_NE(second.output().find("(pid " + std::to_string(first.pid()) +
                                 ") already runs in this network namespace"),
            std::string::npos)
      << second.output();
  EXPECT_NE(ns.must_run({"ip", "rule", "show"}).find("5270:"), std::string::npos);
  EXPECT_TRUE(serves("a"));

  EXPECT_EQ(first.stop(SIGTERM, 30s), 0) << first.output();
  auto next = start("b");
  EXPECT_TRUE(serves("b")) << next.output();
  EXPECT_EQ(next.stop(SIGTERM, 30s), 0) << next.output();
}

// A clean end takes the socket away; one killed outright leaves it, and the next provider (the
// lock's new holder) replaces it and serves.
TEST(ProviderProcess, ItsSocketGoesWithItAndAKilledOnesIsReplaced) {
  ProviderProcess p;
  ASSERT_TRUE(p.connected()) << p.child().output();
  EXPECT_EQ(p.child().stop(SIGTERM, 30s), 0) << p.child().output();
  EXPECT_FALSE(std::filesystem::exists(p.socket()));

  auto killed = p.another();
  bool listening = false;
  for (int i = 0; i < 3000 && !listening; ++i) {
    listening = host::ipc::Client::connect(p.socket()).has_value();
    if (!listening) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(listening) << killed.output();
  killed.kill();
  EXPECT_TRUE(std::filesystem::exists(p.socket()));
  EXPECT_FALSE(host::ipc::Client::connect(p.socket()));

  auto next = p.another();
  std::unique_ptr<host::ipc::Client> app;
  for (int i = 0; i < 3000 && !app; ++i) {
    if (auto client = host::ipc::Client::connect(p.socket())) app = std::move(*client);
    if (!app) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(app) << next.output();
  EXPECT_TRUE(app->call(k(FrameKind::status), "", 30s)) << next.output();
  EXPECT_EQ(next.stop(SIGTERM, 30s), 0) << next.output();
}

TEST(ProviderProcess, PlantedSecretsNeverReachTheLog) {
  ProviderProcess p;
  ASSERT_TRUE(p.connected()) << p.child().output();
  EXPECT_EQ(p.send(R"({"type":"setLogLevel","level":"trace"})"), R"({"type":"ok"})");
  std::vector<std::string> requests{
      R"({"type":"setPreSharedKey","key":"PLANTED-PSK-0000000000000000000000000000"})",
      R"({"type":"setPreSharedKey","key":17,"note":"PLANTED-PSK-NOTE"})",
      R"({"type":"proveSecondFactor","stepUpId":"1","attemptId":"a","method":"totp","code":"PLANTED-CODE"})",
      R"({"type":"confirmTotpEnrolment","stepUpId":"1","attemptId":"a","code":"PLANTED-TOTP"})",
      R"({"type":"confirmSecurityKeyEnrolment","stepUpId":"1","attemptId":"a","registrationId":"r","credential":"PLANTED-CRED"})",
      R"({"type":"PLANTED-TYPE","secret":"PLANTED-SECRET"})",
      R"({"PLANTED-KEY":)",
      R"({"type":"desktopSelectionV1","command":"PLANTED-COMMAND"})",
  };
  for (const auto& request : requests) EXPECT_FALSE(p.send(request).empty()) << request;
  ASSERT_TRUE(p.call(FrameKind::start, host::encode_dictionary({{"authMode", "true"}})));
  ASSERT_TRUE(p.call(FrameKind::stop, "userInitiated"));
  EXPECT_EQ(p.child().wait(30s), 0) << p.child().output();
  // Its output and its log file carry the same lines, redacted alike; the file and its folder
  // are the owner's alone.
  for (const auto& log : {p.child().output(), slurp(p.logFile())}) {
    EXPECT_NE(log.find("failed to decode provider message"), std::string::npos) << log;
    EXPECT_NE(log.find("provider stopped; exiting"), std::string::npos) << log;
    EXPECT_EQ(log.find("PLANTED"), std::string::npos) << log;
  }
  struct stat st {};
  ASSERT_EQ(::stat(p.logFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(p.logFile().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// A member of the channel's group who is neither root nor the configurations' owner drives the
// tunnel as it is set up, but whatever would change or wipe the device's stored setup is refused
// in words naming who may, before anything is written; the configurations' owner is taken.
TEST(ProviderProcess, OnlyRootOrTheOwnerChangeTheDeviceSetup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
  constexpr uid_t kMember = 65534;
  constexpr uid_t kOwner = 65533;
  const gid_t group = provider_test::member_gid();
  ProviderProcess p([&](const std::filesystem::path& state) {
    std::filesystem::create_directories(state / "vpn");
    ASSERT_EQ(::chown((state / "vpn").c_str(), kOwner, group), 0);
  });
  ASSERT_TRUE(p.connected()) << p.child().output();
  std::filesystem::permissions(p.dir().path(), std::filesystem::perms(0711));
  ASSERT_TRUE(p.call(FrameKind::set_configuration, host::encode_dictionary({})));
  auto as = [&](uid_t uid, FrameKind kind, const std::string& payload) {
    return host::ipc::support::call_as(p.socket(), uid, group, k(kind), payload);
  };

  contract::FenceRecord uninstalling;
  uninstalling.installationState = contract::InstallationState::uninstalling;
  const auto fence = uninstalling.encode();
  const std::string elsewhere = "https://10.9.9.2:8443";
  struct Row {
    const char* name;
    FrameKind kind;
    host::PropertyDictionary payload;
  };
  const Row refused[] = {
      {"a start at another management service",
       FrameKind::start,
       {{"managementUrl", elsewhere}, {"setupKey", "KEY"}}},
      {"a start with a setup key", FrameKind::start, {{"setupKey", "KEY"}, {"deviceName", "pc"}}},
      {"a sign-in start at another management service",
       FrameKind::start,
       {{"authMode", "true"}, {"managementUrl", elsewhere}}},
      {"a sign-in start that wipes the enrolment",
       FrameKind::start,
       {{"authMode", "true"}, {"resetDeviceSetup", "true"}}},
      {"a sign-in start that renames the device",
       FrameKind::start,
       {{"authMode", "true"}, {"deviceName", "planted"}}},
      // Never set up, the device's first sign-in is its setup, and any start would begin it
      // (its stores made) before finding nothing to start.
      {"a first sign-in", FrameKind::start, {{"authMode", "true"}}},
      {"a start of a device never set up", FrameKind::start, {}},
      {"a provider configuration",
       FrameKind::set_configuration,
       {{std::string(contract::kFenceConfigurationKey),
         host::Data{std::string(fence.begin(), fence.end())}}}},
  };
  const auto before = support::state_files(p.dir() / "state");
  for (const auto& row : refused) {
    SCOPED_TRACE(row.name);
    auto answer = as(kMember, row.kind, host::encode_dictionary(row.payload));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().domain, "OrvaneTunnelHost");
    EXPECT_EQ(answer.error().code, host::tunnel_host::kSetupChangeRefused);
    EXPECT_NE(answer.error().description.find(
                  "only root, the provider's own user or the owner of its configurations may"),
              std::string::npos)
        << answer.error().description;
    EXPECT_EQ(answer.error().user_info["uid"], "65534");
    EXPECT_EQ(support::state_files(p.dir() / "state"), before);
    EXPECT_EQ(p.send(R"({"type":"getStatus"})"),
              R"({"type":"status","status":{"type":"disconnected"}})");
  }

  // Nor does a member's message change the route selection or the log level; the level in force
  // is answered. Root's log still has the provider's lines after the member's "off".
  auto message = [&](uid_t uid, const std::string& json) {
    auto frame = as(uid, FrameKind::message, "\x01" + json);
    if (!frame || frame->payload.empty() || frame->payload[0] != 1) return std::string();
    return frame->payload.substr(1);
  };
  const std::string context =
      R"("context":{"operationId":"o","ownerToken":"t","revision":"0","interaction":"generic"})";
  const std::string refusedMessages[] = {
      R"({"type":"setLogLevel","level":"off"})",
      R"({"type":"desktopSelectionV1","command":"deselectAllNetworks",)" + context + "}",
      R"({"type":"desktopSelectionV1","command":"selectAllNetworks",)" + context + "}",
      contract::encodeJson(contract::ProviderMessage::resolveSelectionMigration(
          "i", contract::SelectionMigrationChoiceDTO::keepCanonical())),
  };
  ASSERT_EQ(p.send(R"({"type":"setLogLevel","level":"info"})"), R"({"type":"ok"})");
  for (const auto& json : refusedMessages) {
    const auto reply = message(kMember, json);
    EXPECT_TRUE(reply.starts_with(R"({"type":"error","code":"NotPermitted")")) << json << reply;
    EXPECT_NE(reply.find("only root, the provider's own user or the owner of its configurations"),
              std::string::npos)
        << reply;
    EXPECT_EQ(support::state_files(p.dir() / "state"), before);
  }
  EXPECT_EQ(message(kMember, R"({"type":"setLogLevel","level":"info"})"), R"({"type":"ok"})");
  // The member's refusals are its lines, a few per window (its refused starts took them here):
  // root's line after them shows the level in force.
  EXPECT_NE(p.send(R"({"type":"deselectAllNetworks"})").find("UnsupportedContext"),
            std::string::npos);
  const auto rootLine = "refusing unversioned deselectAllNetworks";
  for (int i = 0; i < 3000 && p.child().output().find(rootLine) == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_NE(p.child().output().find(rootLine), std::string::npos) << p.child().output();

  // The member still asks, sending the configuration the provider holds first, as the
  // application does before a start.
  EXPECT_TRUE(as(kMember, FrameKind::set_configuration, host::encode_dictionary({})));
  auto status = as(kMember, FrameKind::status, "");
  ASSERT_TRUE(status) << status.error().description;
  EXPECT_EQ(status->payload, "disconnected");
  EXPECT_EQ(support::state_files(p.dir() / "state"), before);

  // The configurations' owner sets the device up with a sign-in at a service of its choosing.
  auto configured = as(kOwner, FrameKind::set_configuration, host::encode_dictionary({}));
  EXPECT_TRUE(configured) << configured.error().description;
  auto reset =
      as(kOwner, FrameKind::start,
         host::encode_dictionary(
             {{"authMode", "true"}, {"resetDeviceSetup", "true"}, {"managementUrl", elsewhere}}));
  ASSERT_TRUE(reset) << reset.error().description << p.child().output();
  EXPECT_EQ(p.send(R"({"type":"getStatus"})"),
            R"({"type":"status","status":{"type":"signInRequired"}})");
  EXPECT_TRUE(as(kMember, FrameKind::stop, "userInitiated"));
  EXPECT_EQ(p.child().wait(30s), 0) << p.child().output();

  // On the device so set up, the member signs it in as it is: service, key and policy stay as
  // stored.
  auto next = p.another();
  bool listening = false;
  for (int i = 0; i < 3000 && !listening; ++i) {
    listening = as(kMember, FrameKind::status, "").has_value();
    if (!listening) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(listening) << next.output();
  const auto setUp = support::state_files(p.dir() / "state");
  ASSERT_TRUE(setUp.contains("orvane-desktop/orvane.cfg"));
  auto signIn = as(kMember, FrameKind::start, host::encode_dictionary({{"authMode", "true"}}));
  ASSERT_TRUE(signIn) << signIn.error().description << next.output();
  EXPECT_EQ(support::state_files(p.dir() / "state"), setUp) << next.output();
  EXPECT_TRUE(as(kMember, FrameKind::stop, "userInitiated"));
  EXPECT_EQ(next.wait(30s), 0) << next.output();
}

// On a device never set up, a read writes nothing, whoever asks, and neither does a member's
// request, refused or not: every message type the provider takes (each case of the contract and
// the provider's own sign-in requests), sent by a member and the reads by root, leaves the state
// folder byte for byte as it was.
TEST(ProviderProcess, ReadsAndAMembersRequestsWriteNothingOnADeviceNeverSetUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  ProviderProcess p;
  ASSERT_TRUE(p.connected()) << p.child().output();
  std::filesystem::permissions(p.dir().path(), std::filesystem::perms(0711));
  ASSERT_TRUE(p.call(FrameKind::set_configuration, host::encode_dictionary({})));
  std::vector<std::string> requests;
  for (const auto& message : contract::testing::everyMessageCase()) {
    requests.push_back(contract::encodeJson(message));
  }
  for (auto& json : ownRequests()) requests.push_back(std::move(json));
  // And the sign-in's and second factor's that change what is held.
  for (
      const char* json : {
          R"({"type":"beginSsoAuth","attemptId":"m1","intent":"profileRegistration"})",
          R"({"type":"cancelSso","attemptId":"m1"})",
          R"({"type":"proveSecondFactor","stepUpId":"s","attemptId":"a","method":"totp","code":"123456"})",
          R"({"type":"cancelSecondFactor","stepUpId":"s"})",
          R"({"type":"releaseSecondFactor","stepUpId":"s"})",
      }) {
    requests.emplace_back(json);
  }
  std::set<std::string> sent;
  for (const auto& json : requests) {
    const auto at = json.find(R"("type":")");
    if (at != std::string::npos) sent.insert(json.substr(at + 8, json.find('"', at + 8) - at - 8));
  }
  for (const auto& right : messageRights()) {
    EXPECT_TRUE(sent.contains(std::string(right.type))) << right.type << " is not walked";
  }
  const std::set<std::string> reads = {"getStatus",
                                       "getPeers",
                                       "getPeerSessionSnapshot",
                                       "getNetworks",
                                       "getMemoryStats",
                                       "diagnostics",
                                       "getPreferences",
                                       "currentTenant",
                                       "inspectSelectionMigration",
                                       "tenantTransitionStatus",
                                       "ssoSessionRemainingSeconds",
                                       "keepAlive",
                                       "getSsoStatus",
                                       "getSecondFactorStepUp"};
  const auto before = support::state_files(p.dir() / "state");
  // Each compared with the state just before it, so a write is named by the request that made it.
  for (const auto& json : requests) {
    SCOPED_TRACE(json);
    const auto was = support::state_files(p.dir() / "state");
    auto answer = host::ipc::support::call_as(p.socket(), 65534, provider_test::member_gid(), k(FrameKind::message),
                                              "\x01" + json);
    ASSERT_TRUE(answer) << answer.error().description;
    EXPECT_EQ(support::state_files(p.dir() / "state"), was) << answer->payload;
  }
  // And the frames: a plain start, the configuration held, the status, a stop.
  const std::pair<FrameKind, std::string> frames[] = {
      {FrameKind::start, host::encode_dictionary({})},
      {FrameKind::set_configuration, host::encode_dictionary({})},
      {FrameKind::status, ""},
      {FrameKind::stop, "userInitiated"},
  };
  for (const auto& [kind, payload] : frames) {
    SCOPED_TRACE(int(k(kind)));
    (void)host::ipc::support::call_as(p.socket(), 65534, provider_test::member_gid(), k(kind), payload);
    EXPECT_EQ(support::state_files(p.dir() / "state"), before);
  }
  for (const auto& json : requests) {
    const auto at = json.find(R"("type":")");
    if (!reads.contains(json.substr(at + 8, json.find('"', at + 8) - at - 8))) continue;
    SCOPED_TRACE("root: " + json);
    const auto was = support::state_files(p.dir() / "state");
    const auto answer = p.send(json);
    EXPECT_EQ(support::state_files(p.dir() / "state"), was) << answer;
  }
  EXPECT_EQ(support::state_files(p.dir() / "state"), before);
  EXPECT_EQ(p.child().stop(SIGTERM, 30s), 0) << p.child().output();
}

// A sign-in that lives is its user's till it ends, whoever else is in the channel's group: while
// root's browser sign-in is in progress a member's stop and sign-in are refused, naming it, and
// nothing in the state folder changes; a member's own attempt, once cancelled, holds nothing (a
// second member begins one), and a member's stop then ends the provider as it always has.
TEST(ProviderProcess, AMembersStopAndSignInLeaveAnotherUsersSignInAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
  constexpr uid_t kMember = 65534;
  constexpr uid_t kOther = 65533;
  ProviderProcess p;
  ASSERT_TRUE(p.connected()) << p.child().output();
  ASSERT_NE(p.machine(), nullptr);
  const auto [silent, management] = silentManagement(p);
  ASSERT_GE(silent, 0);
  std::filesystem::permissions(p.dir().path(), std::filesystem::perms(0711));
  ASSERT_TRUE(p.call(FrameKind::set_configuration, host::encode_dictionary({})));
  ASSERT_TRUE(p.call(FrameKind::start, host::encode_dictionary(
                                           {{"authMode", "true"}, {"managementUrl", management}})));
  auto as = [&](uid_t uid, FrameKind kind, const std::string& payload) {
    return host::ipc::support::call_as(p.socket(), uid, provider_test::member_gid(), k(kind), payload);
  };
  auto message = [&](uid_t uid, const std::string& json) {
    auto frame = as(uid, FrameKind::message, "\x01" + json);
    if (!frame || frame->payload.empty() || frame->payload[0] != 1) return std::string();
    return frame->payload.substr(1);
  };
  auto begin = [](const std::string& attempt) {
    return R"({"type":"beginSsoAuth","attemptId":")" + attempt +
           R"(","intent":"profileRegistration"})";
  };
  auto cancel = [](const std::string& attempt) {
    return R"({"type":"cancelSso","attemptId":")" + attempt + R"("})";
  };
  const std::string ok = R"({"type":"ok"})";
  ASSERT_EQ(p.send(begin("r1")), ok) << p.child().output();
  const auto inProgress = p.send(R"({"type":"getSsoStatus","attemptId":"r1"})");
  ASSERT_EQ(inProgress, R"({"type":"ssoStatus","state":"pendingUrl"})") << p.child().output();
  const auto before = support::state_files(p.dir() / "state");

  auto stopped = as(kMember, FrameKind::stop, "userInitiated");
  ASSERT_FALSE(stopped) << p.child().output();
  EXPECT_EQ(stopped.error().code, host::tunnel_host::kStopRefused);
  EXPECT_NE(stopped.error().description.find("would end root's sign-in, which is in progress"),
            std::string::npos)
      << stopped.error().description;
  const auto taken = message(kMember, begin("m1"));
  EXPECT_NE(taken.find("root's sign-in is in progress"), std::string::npos) << taken;
  // Nothing is held for a second factor, and the refusal of a second-factor request says so.
  const auto released = message(kMember, R"({"type":"releaseSecondFactor","stepUpId":"1"})");
  EXPECT_NE(released.find("root's sign-in is in progress"), std::string::npos) << released;
  EXPECT_EQ(released.find("held"), std::string::npos) << released;
  // Asked what is held, the member is told whose sign-in lives, not that none does.
  const auto stepUp = message(kMember, R"({"type":"getSecondFactorStepUp"})");
  EXPECT_NE(stepUp.find(R"("code":"NotPermitted","message":"root's sign-in is in progress)"),
            std::string::npos)
      << stepUp;
  EXPECT_TRUE(p.child().running());
  EXPECT_EQ(p.send(R"({"type":"getSsoStatus","attemptId":"r1"})"), inProgress);

  // A begin at once after an answered cancel runs: the cancelled attempt's work is not left to
  // refuse it as busy, whoever begins it.
  ASSERT_EQ(p.send(cancel("r1")), ok);
  ASSERT_EQ(p.send(begin("r2")), ok);
  EXPECT_NE(message(kMember, begin("m1")).find("root's sign-in is in progress"), std::string::npos);
  EXPECT_EQ(p.send(R"({"type":"getSsoStatus","attemptId":"r2"})"), inProgress)
      << p.child().output();
  ASSERT_EQ(p.send(cancel("r2")), ok);
  ASSERT_EQ(message(kMember, begin("m1")), ok) << p.child().output();
  const auto others = message(kOther, begin("o1"));
  EXPECT_NE(others.find("user 65534's sign-in is in progress"), std::string::npos) << others << p.child().output();
  auto othersStop = as(kOther, FrameKind::stop, "userInitiated");
  ASSERT_FALSE(othersStop);
  EXPECT_NE(othersStop.error().description.find("would end user 65534's sign-in"),
            std::string::npos)
      << othersStop.error().description;
  EXPECT_EQ(message(kMember, R"({"type":"getSsoStatus","attemptId":"m1"})"), inProgress);
  ASSERT_EQ(message(kMember, cancel("m1")), ok);
  // The cancelled attempt holds nothing: the second member's begins.
  EXPECT_EQ(message(kOther, begin("o1")), ok);
  EXPECT_EQ(message(kOther, R"({"type":"getSsoStatus","attemptId":"o1"})"), inProgress);
  EXPECT_EQ(message(kOther, cancel("o1")), ok);
  EXPECT_EQ(support::state_files(p.dir() / "state"), before);

  EXPECT_TRUE(as(kMember, FrameKind::stop, "userInitiated"));
  EXPECT_EQ(p.child().wait(30s), 0) << p.child().output();
  ::close(silent);
}

// A root others may write, or a link however it is named, is refused before anything is made in
// it: the provider names the folder and what mends it, and leaves the state root as it found it (a
// member's configurations' folder in a state root anyone may write makes that member no setup
// user).
TEST(ProviderProcess, RootsOthersMayWriteAreRefusedBeforeAnythingIsMadeInThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
  namespace fs = std::filesystem;
  constexpr uid_t kMember = 65534;
  auto open = [](const fs::path& folder, unsigned mode) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(mode));
  };
  ProviderProcess p([&](const fs::path& state) {
    open(state, 01777);
    open(state / "vpn", 0770);
    ASSERT_EQ(::chown((state / "vpn").c_str(), kMember, provider_test::member_gid()), 0);
  });
  const auto state = p.dir() / "state";
  const auto run = p.dir() / "run";
  struct Row {
    const char* name;
    std::function<void()> prepare;
    fs::path refused;
    std::string mend;
    std::optional<std::string> stateRoot = {};  // as the provider is given it
  };
  const auto linked = p.dir() / "linked";
  const Row rows[] = {
      {"a state root anyone may write, holding a member's folder", [] {}, state, "chmod go-w"},
      {"a state root its group may write", [&] { open(state, 0775); }, state, "chmod go-w"},
      {"another user's state root",
       [&] {
         open(state, 0755);
         ASSERT_EQ(::chown(state.c_str(), kMember, provider_test::member_gid()), 0);
       },
       state, "chown root"},
      {"a run root its group may write",
       [&] {
         ASSERT_EQ(::chown(state.c_str(), 0, 0), 0);
         open(run, 0775);
       },
       run, "chmod go-w"},
      {"a run root anyone may write", [&] { open(run, 01777); }, run, "chmod go-w"},
      // The link's target is sound: the look at the link itself refuses it.
      {"a state root that is a link named with a trailing slash",
       [&] {
         open(run, 0755);
         fs::create_directory_symlink(state, linked);
       },
       linked.string() + "/", "move it away", linked.string() + "/"},
  };
  std::vector<support::Child> later;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (&row != rows) row.prepare();
    const auto before = support::state_files(state);
    if (&row != rows) later.push_back(p.another(row.stateRoot));
    auto& child = later.empty() ? p.child() : later.back();
    ASSERT_EQ(child.wait(30s), 1) << child.output();
    const auto said = child.output();
    if (row.stateRoot) {
      EXPECT_NE(said.find(row.refused.string() + " is not a folder (a link or a file)"),
                std::string::npos)
          << said;
      EXPECT_NE(said.find(row.mend), std::string::npos) << said;
    } else {
      EXPECT_NE(said.find(row.refused.string() + " (it is "), std::string::npos) << said;
      EXPECT_NE(said.find(row.mend + " " + row.refused.string()), std::string::npos) << said;
    }
    EXPECT_EQ(support::state_files(state), before);
    EXPECT_FALSE(fs::exists(state / "log"));
    EXPECT_FALSE(fs::exists(run / "provider.sock"));
  }
}

// A log level from the channel is outside text: an unknown one, newline and all, is named as
// refused on one line of the provider's log.
TEST(ProviderProcess, AnUnknownLogLevelIsRefusedOnOneLogLine) {
  ProviderProcess p;
  ASSERT_TRUE(p.connected()) << p.child().output();
  const auto reply = p.send(R"({"type":"setLogLevel","level":"debug\nPLANTED forged line"})");
  EXPECT_NE(reply.find(R"("type":"error")"), std::string::npos) << reply;
  EXPECT_EQ(p.send(R"({"type":"setLogLevel","level":"Debug"})"), R"({"type":"ok"})");
  for (int i = 0; i < 3000 && p.child().output().find("PLANTED") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  const auto log = p.child().output();
  std::istringstream lines(log);
  int named = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("PLANTED") == std::string::npos) continue;
    ++named;
    EXPECT_NE(line.find(R"(setLogLevel refused an unknown level "debug\x0aPLANTED forged line")"),
              std::string::npos)
        << line;
  }
  EXPECT_EQ(named, 1) << log;
}

// A member asking again and again for what only a setup user may do is refused each time, in a
// few lines of the log per window: root's lines from before the flood stay in the provider's log,
// and root's own lines are written as they come.
TEST(ProviderProcess, AMembersRefusedRequestsTakeAFewLinesAndLeaveRootsInTheLog) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  ProviderProcess p;
  ASSERT_TRUE(p.connected()) << p.child().output();
  std::filesystem::permissions(p.dir().path(), std::filesystem::perms(0711));
  const std::string rootLine = "refusing unversioned deselectAllNetworks";
  const auto rootAsks = [&] {
    for (int i = 0; i < 5; ++i) {
      EXPECT_NE(p.send(R"({"type":"deselectAllNetworks"})").find("UnsupportedContext"),
                std::string::npos);
    }
  };
  const auto count = [](const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  rootAsks();
  constexpr unsigned kRefused = 3000;
  const auto begun = std::chrono::steady_clock::now();
  const auto last = host::ipc::support::call_as(
      p.socket(), 65534, provider_test::member_gid(), k(FrameKind::message),
      std::string("\x01") + R"({"type":"clearSsoSession"})", 30s, kRefused);
  const auto windows = (std::chrono::steady_clock::now() - begun) / 10s + 2;
  ASSERT_TRUE(last) << last.error().description;
  EXPECT_NE(last->payload.find("NotPermitted"), std::string::npos) << last->payload;
  rootAsks();
  std::string log;
  for (int i = 0; i < 3000 && count(log, rootLine) < 10; ++i) {
    std::this_thread::sleep_for(10ms);
    log = slurp(p.logFile());
  }
  EXPECT_EQ(count(log, rootLine), 10u) << log.substr(0, 4000);
  const auto refusals = count(log, "refused clearSsoSession of uid 65534");
  EXPECT_GE(refusals, 1u);
  EXPECT_LE(refusals, 3u * static_cast<std::size_t>(windows)) << log.substr(0, 4000);
}

// A member's frames on eight connections as fast as the channel takes them, until `reached` holds
// (or a generous deadline passes) and for a while after.
void floodUntil(ProviderProcess& p, uid_t uid, const std::string& frame,
                const std::function<bool()>& reached) {
  auto flood = host::ipc::support::flood_frames(p.socket(), uid, provider_test::member_gid(), 8, frame);
  ASSERT_TRUE(flood.wait_ticks(1, 60s));
  for (auto limit = std::chrono::steady_clock::now() + 60s;
       !reached() && std::chrono::steady_clock::now() < limit;) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(3s);
  flood.kill();
  EXPECT_TRUE(reached());
}

// Whatever a member's requests cause, whichever component writes it, goes through the limiter
// keyed by the member's uid: refused starts of a device never set up; the lines of the sign-in
// attempts the member begins and cancels; refused stops while root's sign-in is in progress. Root's
// lines from before and after the floods stay in the provider's log; the member's take a few lines
// per window and level.
TEST(ProviderProcess, AMembersRefusedStopsStartsAndSignInsLeaveRootsLinesInTheLog) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  constexpr uid_t kMember = 65534;
  const std::string rootLine = "refusing unversioned deselectAllNetworks";
  const auto count = [](const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  const auto rootAsks = [&](ProviderProcess& p) {
    for (int i = 0; i < 5; ++i) {
      EXPECT_NE(p.send(R"({"type":"deselectAllNetworks"})").find("UnsupportedContext"),
                std::string::npos);
    }
  };
  // Root's ten lines are in the log, and each of the member's lines at most its share per window
  // (plus those root wrote of the same text).
  const auto judge = [&](ProviderProcess& p, std::chrono::steady_clock::time_point begun,
                         std::initializer_list<std::pair<const char*, std::size_t>> members) {
    const auto windows =
        static_cast<std::size_t>((std::chrono::steady_clock::now() - begun) / 10s + 2);
    rootAsks(p);
    std::string log;
    for (int i = 0; i < 3000 && count(log, rootLine) < 10; ++i) {
      std::this_thread::sleep_for(10ms);
      log = slurp(p.logFile());
    }
    EXPECT_EQ(count(log, rootLine), 10u) << log.substr(0, 4000);
    for (const auto& [member, roots] : members) {
      std::printf("%s: %zu lines over %zu windows\n", member, count(log, member), windows);
      EXPECT_LE(count(log, member), 3u * windows + roots) << member << "\n" << log.substr(0, 4000);
    }
  };
  {
    SCOPED_TRACE("starts of a device never set up");
    ProviderProcess p;
    ASSERT_TRUE(p.connected()) << p.child().output();
    std::filesystem::permissions(p.dir().path(), std::filesystem::perms(0711));
    rootAsks(p);
    const auto begun = std::chrono::steady_clock::now();
    const std::string refused = "refused tunnel start of uid 65534";
    floodUntil(p, kMember,
               host::ipc::encode_frame(k(FrameKind::start), 1,
                                       host::encode_dictionary({{"setupKey", "planted-key"}})),
               [&] { return slurp(p.logFile()).find(refused) != std::string::npos; });
    EXPECT_TRUE(p.child().running());
    judge(p, begun, {{refused.c_str(), 0}});
  }
  SCOPED_TRACE("stops and sign-ins while root signs in");
  ProviderProcess p;
  ASSERT_TRUE(p.connected()) << p.child().output();
  ASSERT_NE(p.machine(), nullptr);
  const auto [silent, management] = silentManagement(p);
  ASSERT_GE(silent, 0);
  std::filesystem::permissions(p.dir().path(), std::filesystem::perms(0711));
  ASSERT_TRUE(p.call(FrameKind::set_configuration, host::encode_dictionary({})));
  ASSERT_TRUE(p.call(FrameKind::start, host::encode_dictionary(
                                           {{"authMode", "true"}, {"managementUrl", management}})));
  const auto begin = [](const std::string& attempt) {
    return R"({"type":"beginSsoAuth","attemptId":")" + attempt +
           R"(","intent":"profileRegistration"})";
  };
  const auto cancel = [](const std::string& attempt) {
    return R"({"type":"cancelSso","attemptId":")" + attempt + R"("})";
  };
  const std::string ok = R"({"type":"ok"})";
  const auto message = [&](const std::string& json) {
    auto frame = host::ipc::support::call_as(p.socket(), kMember, provider_test::member_gid(),
                                             k(FrameKind::message), "\x01" + json);
    if (!frame || frame->payload.empty() || frame->payload[0] != 1) return std::string();
    return frame->payload.substr(1);
  };
  rootAsks(p);
  // Root's start of sign-in mode holds the sign-in for root until root's attempt ends.
  EXPECT_NE(message(begin("m0")).find("root's sign-in is in progress"), std::string::npos);
  ASSERT_EQ(p.send(begin("r-start")), ok) << p.child().output();
  ASSERT_EQ(p.send(cancel("r-start")), ok);
  const auto begun = std::chrono::steady_clock::now();
  // The member's own attempts begin and end, one after another.
  EXPECT_EQ(message(begin("m0")), ok) << p.child().output();
  EXPECT_EQ(message(cancel("m0")), ok);
  for (int i = 1; i < 20; ++i) {
    const auto attempt = "m" + std::to_string(i);
    message(begin(attempt));
    message(cancel(attempt));
  }
  // Root's attempt, in progress against the silent service (one begun at once after a cancel may
  // still fail as busy: begun again until one is in progress).
  bool rootSignsIn = false;
  std::size_t rootBegins = 1;  // "r-start" above
  for (int i = 0; i < 50 && !rootSignsIn; ++i, ++rootBegins) {
    const auto attempt = "r" + std::to_string(i);
    ASSERT_EQ(p.send(begin(attempt)), ok) << p.child().output();
    std::this_thread::sleep_for(200ms);
    rootSignsIn =
        p.send(R"({"type":"getSsoStatus","attemptId":")" + attempt + R"("})").find("pendingUrl") !=
        std::string::npos;
  }
  ASSERT_TRUE(rootSignsIn) << p.child().output();
  const std::string refused = "refused tunnel stop of uid 65534";
  floodUntil(p, kMember, host::ipc::encode_frame(k(FrameKind::stop), 1, "userInitiated"),
             [&] { return slurp(p.logFile()).find(refused) != std::string::npos; });
  EXPECT_TRUE(p.child().running());
  // Root's own attempts wrote some of the sign-in lines.
  judge(p, begun,
        {{refused.c_str(), 0},
         {"SSO authentication starting", rootBegins},
         {"sign-in attempt of uid 65534 ended", 0}});
  ::close(silent);
}

// Cancel then begin at once, round after round and whoever begins (root, a member, another
// member), while another member floods starts the provider refuses: every begin runs, and the
// last one lives on past the bound a begin waits for a cancelled attempt's work, never failing
// busy for it.
TEST(ProviderProcess, EveryBeginAfterACancelRunsWhoeverBeginsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
  ProviderProcess p;
  ASSERT_TRUE(p.connected()) << p.child().output();
  ASSERT_NE(p.machine(), nullptr);
  const auto [silent, management] = silentManagement(p);
  ASSERT_GE(silent, 0);
  std::filesystem::permissions(p.dir().path(), std::filesystem::perms(0711));
  ASSERT_TRUE(p.call(FrameKind::set_configuration, host::encode_dictionary({})));
  ASSERT_TRUE(p.call(FrameKind::start, host::encode_dictionary(
                                           {{"authMode", "true"}, {"managementUrl", management}})));
  const gid_t group = provider_test::member_gid();
  const auto refusedStart =
      host::ipc::encode_frame(k(FrameKind::start), 1, host::encode_dictionary({{"setupKey", "x"}}));
  auto flood = host::ipc::support::flood_frames(p.socket(), 65532, group, 8, refusedStart);
  ASSERT_TRUE(flood.wait_ticks(1, 60s));
  auto message = [&](uid_t uid, const std::string& json) {
    if (uid == 0) return p.send(json);
    auto frame =
        host::ipc::support::call_as(p.socket(), uid, group, k(FrameKind::message), "\x01" + json);
    if (!frame || frame->payload.empty() || frame->payload[0] != 1) return std::string();
    return frame->payload.substr(1);
  };
  auto begin = [](const std::string& attempt) {
    return R"({"type":"beginSsoAuth","attemptId":")" + attempt +
           R"(","intent":"profileRegistration"})";
  };
  auto status = [](const std::string& attempt) {
    return R"({"type":"getSsoStatus","attemptId":")" + attempt + R"("})";
  };
  const std::string ok = R"({"type":"ok"})";
  const std::string pending = R"({"type":"ssoStatus","state":"pendingUrl"})";
  const uid_t users[] = {0, 65534, 65533, 0, 0, 65534};
  for (int round = 0; round < 30; ++round) {
    const uid_t uid = users[round % 6];
    const auto id = "a" + std::to_string(round);
    SCOPED_TRACE(id + " of uid " + std::to_string(uid));
    ASSERT_EQ(message(uid, begin(id)), ok) << p.child().output();
    ASSERT_EQ(message(uid, status(id)), pending) << p.child().output();
    ASSERT_EQ(message(uid, R"({"type":"cancelSso","attemptId":")" + id + R"("})"), ok);
  }
  ASSERT_EQ(message(65534, begin("last")), ok);
  // Past the bound (10 s) a begin waits for the cancelled work, with room to spare.
  for (auto until = std::chrono::steady_clock::now() + 14s;
       std::chrono::steady_clock::now() < until;) {
    ASSERT_EQ(message(65534, status("last")), pending) << p.child().output();
    std::this_thread::sleep_for(500ms);
  }
  // It is the member's, whoever else asks.
  auto stop =
      host::ipc::support::call_as(p.socket(), 65533, group, k(FrameKind::stop), "userInitiated");
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().code, host::tunnel_host::kStopRefused);
  flood.kill();
  EXPECT_TRUE(p.call(FrameKind::stop, "userInitiated"));
  EXPECT_EQ(p.child().wait(30s), 0) << p.child().output();
  ::close(silent);
}

// The status events `watch` receives, up to and with `last` (or what came within a minute).
std::vector<std::string> statusEventsUntil(host::ipc::Client& watch, const std::string& last) {
  std::vector<std::string> seen;
  while (seen.empty() || seen.back() != last) {
    auto event = watch.next_event(60s);
    if (!event) break;
    if (event->kind == k(FrameKind::status_changed)) seen.push_back(event->payload);
  }
  return seen;
}

// A sign-in is its user's from its first step: while members send stops, sign-in starts and
// begins without pause (each on its whole share of 8 connections), root's start of sign-in mode
// and its begin go through, round after round on a fresh provider; root's attempt lives on while
// another member's stop is refused naming it, and a watching connection sees nothing between
// root's start and root's own stop (no stop judged before the start lands after it).
TEST(ProviderProcess, RootsSignInIsRootsFromItsStartWhileMembersFlood) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
  const gid_t group = provider_test::member_gid();
  const std::string ok = R"({"type":"ok"})";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ProviderProcess p;
    ASSERT_TRUE(p.connected()) << p.child().output();
    ASSERT_NE(p.machine(), nullptr);
    const auto [silent, management] = silentManagement(p);
    ASSERT_GE(silent, 0);
    std::filesystem::permissions(p.dir().path(), std::filesystem::perms(0711));
    ASSERT_TRUE(p.call(FrameKind::set_configuration, host::encode_dictionary({})));
    auto watch = host::ipc::Client::connect(p.socket());
    ASSERT_TRUE(watch && (*watch)->call(k(FrameKind::status), "", 30s));
    const auto signIn =
        host::encode_dictionary({{"authMode", "true"}, {"managementUrl", management}});
    const auto frame = [](FrameKind kind, const std::string& payload) {
      return host::ipc::encode_frame(k(kind), 1, payload);
    };
    auto stops = host::ipc::support::flood_frames(p.socket(), 65534, group, 8,
                                                  frame(FrameKind::stop, "userInitiated"));
    auto starts = host::ipc::support::flood_frames(p.socket(), 65533, group, 8,
                                                   frame(FrameKind::start, signIn));
    auto begins = host::ipc::support::flood_frames(
        p.socket(), 65532, group, 8,
        frame(FrameKind::message,
              "\x01" R"({"type":"beginSsoAuth","attemptId":"m","intent":"profileRegistration"})") +
            frame(FrameKind::stop, "userInitiated") + frame(FrameKind::start, signIn));
    ASSERT_TRUE(stops.wait_ticks(1, 60s) && starts.wait_ticks(1, 60s) && begins.wait_ticks(1, 60s));

    auto started = p.call(FrameKind::start, signIn, 60s);
    ASSERT_TRUE(started) << started.error().description << "\n" << p.child().output();
    const auto attempt = "r" + std::to_string(round);
    ASSERT_EQ(p.send(R"({"type":"beginSsoAuth","attemptId":")" + attempt +
                     R"(","intent":"profileRegistration"})"),
              ok)
        << p.child().output();
    const auto status = R"({"type":"getSsoStatus","attemptId":")" + attempt + R"("})";
    ASSERT_EQ(p.send(status), R"({"type":"ssoStatus","state":"pendingUrl"})") << p.child().output();
    auto refused = host::ipc::support::call_as(p.socket(), 65531, group, k(FrameKind::stop),
                                               "userInitiated");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, host::tunnel_host::kStopRefused);
    EXPECT_NE(refused.error().description.find("would end root's sign-in, which is in progress"),
              std::string::npos)
        << refused.error().description;
    auto start = host::ipc::support::call_as(p.socket(), 65531, group, k(FrameKind::start), signIn);
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().code, host::tunnel_host::kStartRefused);
    EXPECT_NE(start.error().description.find("would end root's sign-in, which is in progress"),
              std::string::npos)
        << start.error().description;
    EXPECT_EQ(p.send(status), R"({"type":"ssoStatus","state":"pendingUrl"})");
    stops.kill();
    starts.kill();
    begins.kill();
    EXPECT_EQ(statusEventsUntil(**watch, "connected"),
              (std::vector<std::string>{"connecting", "connected"}));
    ASSERT_TRUE(p.call(FrameKind::stop, "userInitiated"));
    EXPECT_EQ(statusEventsUntil(**watch, "disconnected"),
              (std::vector<std::string>{"disconnecting", "disconnected"}));
    EXPECT_EQ(p.child().wait(30s), 0) << p.child().output();
    ::close(silent);
  }
}

// Begins take effect in the order they claim: root begins, checks and cancels 400 attempts while
// a member begins without pause on its whole share of connections; every one of root's attempts
// lives until root cancels it (none is replaced by a member's begin in flight), and the member's
// begins that lose are refused naming root's sign-in.
TEST(ProviderProcess, EveryOneOfRootsBeginsLivesWhileAMemberBeginsAllTheWhile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
  ProviderProcess p;
  ASSERT_TRUE(p.connected()) << p.child().output();
  ASSERT_NE(p.machine(), nullptr);
  const auto [silent, management] = silentManagement(p);
  ASSERT_GE(silent, 0);
  std::filesystem::permissions(p.dir().path(), std::filesystem::perms(0711));
  ASSERT_TRUE(p.call(FrameKind::set_configuration, host::encode_dictionary({})));
  ASSERT_TRUE(p.call(FrameKind::start, host::encode_dictionary(
                                           {{"authMode", "true"}, {"managementUrl", management}})));
  const gid_t group = provider_test::member_gid();
  auto begins = host::ipc::support::flood_frames(
      p.socket(), 65534, group, 8,
      host::ipc::encode_frame(
          k(FrameKind::message), 1,
          "\x01" R"({"type":"beginSsoAuth","attemptId":"m","intent":"profileRegistration"})"));
  ASSERT_TRUE(begins.wait_ticks(1, 60s));
  const std::string ok = R"({"type":"ok"})";
  const std::string pending = R"({"type":"ssoStatus","state":"pendingUrl"})";
  int lived = 0;
  for (int round = 0; round < 400; ++round) {
    const auto id = "r" + std::to_string(round);
    SCOPED_TRACE(id);
    ASSERT_EQ(p.send(R"({"type":"beginSsoAuth","attemptId":")" + id +
                     R"(","intent":"profileRegistration"})"),
              ok)
        << p.child().output();
    // The member's begins are judged between root's requests, and lose.
    if (p.send(R"({"type":"getSsoStatus","attemptId":")" + id + R"("})") == pending) ++lived;
    ASSERT_EQ(p.send(R"({"type":"cancelSso","attemptId":")" + id + R"("})"), ok);
    // Once root's attempt has ended the member's may win: root's next begin takes it over.
  }
  EXPECT_EQ(lived, 400) << p.child().output().substr(0, 4000);
  begins.kill();
  EXPECT_TRUE(p.call(FrameKind::stop, "userInitiated"));
  EXPECT_EQ(p.child().wait(30s), 0) << p.child().output();
  ::close(silent);
}

}  // namespace
}  // namespace orvane::provider
