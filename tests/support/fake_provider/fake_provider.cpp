// A stand-in provider process for the application's tests: the tunnel host on the provider
// channel, with a provider that starts and stops at once and answers each request kind with a
// fixed reply. "diagnostics", "awaitSsoResult" and "getSsoStatus" are never answered (a test times
// them out or kills the process under them); a start with the option "fail" = "engine" fails as the
// provider does, with the domain "OrvaneEngine.SessionExpired".
//
// With --sign-in KIND a browser sign-in goes through: "beginSsoAuth" answers "ok", the first
// "getSsoStatus" of an attempt its URL and later ones a completion of KIND (of KIND "browserOpen",
// the URL again and again). The tenant moves
// answer "ok", except for the account "acct-refused". With --requests PATH each request's type
// and its selection and account ids (never other members, which may be secrets) are appended to
// PATH, one JSON line each.
//
// As a real provider does, it holds an exclusive lock on "provider.lock" beside its socket, with
// its pid in it, for its whole life, and refuses to start when another holds it. With --wedge
// "messages" it never answers an application message; with "all" it answers nothing at all.
// With --odd-names yes its organisation names carry terminal escape sequences. With
// --connections yes it answers "diagnostics" and "getPeerSessionSnapshot" as a connected
// provider whose management service went away 40 s ago (the rendezvous stays up), with two
// peers whose paths are up, one of them without a handshake yet. Its channel admits root and
// its own user always, as a real provider's does; with --share N it admits no user always and
// each at most N connections. With --refuse-stops WHY the stop of a user who may not change the
// setup is refused as a real provider refuses one that would end another user's sign-in, WHY
// saying whose.
//
//   fake-provider --socket PATH --group NAME [--pid-file PATH] [--sign-in KIND] [--requests PATH]
//                 [--wedge messages|all] [--odd-names yes] [--connections yes] [--share N]
//                 [--refuse-stops WHY]
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string_view>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "host/ipc/process_lock.h"
#include "host/ipc/server.h"
#include "host/tunnel_host/packet_tunnel_host.h"
#include "tests/support/host/tunnel/memory_tunnel.h"

namespace {

using namespace orvane;
using host::tunnel_host::StopReason;

class MemoryStore final : public host::tunnel_host::ConfigurationStore {
 public:
  std::optional<host::PropertyDictionary> load(std::string_view) override {
    std::lock_guard lock(mutex_);
    return configuration_;
  }
  bool save(std::string_view, const host::PropertyDictionary& configuration) override {
    std::lock_guard lock(mutex_);
    configuration_ = configuration;
    return true;
  }

 private:
  std::mutex mutex_;
  std::optional<host::PropertyDictionary> configuration_;
};

std::string member(const nlohmann::json& json, const char* name) {
  if (!json.is_object() || !json.contains(name) || !json[name].is_string()) return {};
  return json[name].get<std::string>();
}

const std::map<std::string, std::string>& goldenReplies() {
  static const std::map<std::string, std::string> replies = {
      {"getStatus", R"({"type":"status","status":{"type":"connected"}})"},
      {"probeSso", R"({"type":"ssoCapability","supported":true})"},
      {"listMyTenants",
       R"({"type":"tenantChoices","selectionId":"sel-1","tenants":[{"accountId":"acct-one","name":"One","enrolled":true},{"accountId":"acct-two","name":"Two","enrolled":false}]})"},
      {"keepAlive", R"({"type":"ok"})"},
      {"setLogLevel", R"({"type":"ok"})"},
      {"getSecondFactorStepUp", R"({"type":"secondFactorStepUp","pending":false})"},
      {"ssoSessionRemainingSeconds", R"({"type":"remainingSeconds","seconds":842})"},
      {"cancelSso", R"({"type":"ok"})"},
      {"selectTenant", R"({"type":"ok"})"},
      {"reactivateTenant", R"({"type":"ok"})"},
      {"switchTenant", R"({"type":"ok"})"},
  };
  return replies;
}

// The replies of --connections, timed from now.
std::optional<std::string> connectionsReply(const std::string& type) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  if (type == "diagnostics") {
    return R"({"type":"diagnostics","diagnostics":{"appVersion":"1","daemonVersion":"core-1",)"
           R"("uptimeSecs":300,"socketAddress":"s","daemonRunning":true,"providerBuild":"1",)"
           R"("ipcContractVersion":1,"controlPlane":{"mgmtState":"backingOff","mgmtLastSyncEpochMs":)" +
           std::to_string((now - 40) * 1000) +
           R"(,"mgmtReconnects":3,"signalState":"connected","streamAgeMs":250000}}})";
  }
  if (type == "getPeerSessionSnapshot") {
    return R"({"type":"peerSessionSnapshot","tunnelState":{"type":"connected","since":)" +
           std::to_string(now - 300) +
           R"(},"peers":[{"publicKey":"peer-one","ip":"100.64.0.2","fqdn":"one.example","status":"connected",)"
           R"("lastHandshakeAt":)" +
           std::to_string(now - 5) +
           R"(,"pathKind":"direct"},{"publicKey":"peer-two","ip":"100.64.0.3","fqdn":"two.example",)"
           R"("status":"connected","pathKind":"relayed"}],"sessionEpoch":1})";
  }
  return std::nullopt;
}

class FakeProvider final : public host::tunnel_host::TunnelProvider {
 public:
  FakeProvider(std::string signInKind, std::string requestLog, bool oddNames, bool connections)
      : signInKind_(std::move(signInKind)),
        requestLog_(std::move(requestLog)),
        oddNames_(oddNames),
        connections_(connections) {}

  void start_tunnel(host::PropertyDictionary options, host::tunnel_host::Caller,
                    host::tunnel_host::StartCompletion completion) override {
    auto it = options.find("fail");
    if (it != options.end()) {
      return completion(host::ipc::Error{
          "OrvaneEngine.SessionExpired", 0, "The sign-in session has expired.", {}, nullptr});
    }
    completion(std::nullopt);
  }
  void stop_tunnel(StopReason, std::function<void()> completion) override { completion(); }
  void admit(host::tunnel_host::FrameKind kind, host::tunnel_host::Caller caller,
             const host::PropertyDictionary&, Admission answer) override {
    if (kind != host::tunnel_host::FrameKind::stop || refuseStops_.empty()) {
      return answer(std::nullopt);
    }
    answer(host::tunnel_host::stop_refused(caller, refuseStops_));
  }
  std::string refuseStops_;
  void handle_app_message(std::string bytes, host::tunnel_host::Caller,
                          host::tunnel_host::MessageCompletion completion) override {
    if (!completion) return;
    auto json = nlohmann::json::parse(bytes, nullptr, false);
    std::string type;
    if (json.is_object() && json.contains("type") && json["type"].is_string()) {
      type = json["type"].get<std::string>();
    }
    record(json, type);
    if (auto reply = signInReply(json, type)) return completion(*reply);
    if (connections_) {
      if (auto reply = connectionsReply(type)) return completion(*reply);
    }
    if (member(json, "accountId") == "acct-refused") {
      return completion(
          R"({"type":"error","code":"NotEnrolled","message":"The organisation is not enrolled."})");
    }
    if (type == "diagnostics" || type == "awaitSsoResult" || type == "getSsoStatus") {
      std::lock_guard lock(mutex_);
      held_.push_back(std::move(completion));  // never answered
      return;
    }
    if (oddNames_ && type == "listMyTenants") {
      return completion(
          R"({"type":"tenantChoices","selectionId":"sel-1","tenants":[{"accountId":"acct-\u001b[2J","name":"One\u001b]0;owned\u0007\u009b31m","enrolled":true}]})");
    }
    auto it = goldenReplies().find(type);
    if (it != goldenReplies().end()) return completion(it->second);
    completion(R"({"type":"error","code":"NotImplemented","message":"not implemented"})");
  }

 private:
  std::optional<std::string> signInReply(const nlohmann::json& json, const std::string& type) {
    if (signInKind_.empty()) return std::nullopt;
    if (type == "beginSsoAuth") return R"({"type":"ok"})";
    if (type != "getSsoStatus") return std::nullopt;
    std::lock_guard lock(mutex_);
    // "browserOpen": the person never finishes the browser step.
    if (polls_[member(json, "attemptId")]++ == 0 || signInKind_ == "browserOpen") {
      return R"({"type":"ssoStatus","state":"awaitingCallback","url":"https://idp.example/authorize?attempt=1"})";
    }
    return R"({"type":"ssoCompletion","kind":")" + signInKind_ + R"("})";
  }

  void record(const nlohmann::json& json, const std::string& type) {
    if (requestLog_.empty()) return;
    nlohmann::json line{{"type", type}};
    for (const char* member : {"selectionId", "accountId"}) {
      if (json.is_object() && json.contains(member)) line[member] = json[member];
    }
    std::lock_guard lock(mutex_);
    std::ofstream(requestLog_, std::ios::app) << line.dump() << "\n";
  }

  const std::string signInKind_;
  const std::string requestLog_;
  const bool oddNames_;
  const bool connections_;
  std::mutex mutex_;
  std::map<std::string, int> polls_;
  std::vector<host::tunnel_host::MessageCompletion> held_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string socket;
  std::string group = "orvane";
  std::string pidFile;
  std::string signInKind;
  std::string requestLog;
  std::string wedge;
  bool oddNames = false;
  bool connections = false;
  std::optional<std::size_t> share;
  std::string refuseStops;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--socket") socket = argv[i + 1];
    if (arg == "--group") group = argv[i + 1];
    if (arg == "--pid-file") pidFile = argv[i + 1];
    if (arg == "--sign-in") signInKind = argv[i + 1];
    if (arg == "--requests") requestLog = argv[i + 1];
    if (arg == "--wedge") wedge = argv[i + 1];
    if (arg == "--odd-names") oddNames = std::string_view(argv[i + 1]) == "yes";
    if (arg == "--connections") connections = std::string_view(argv[i + 1]) == "yes";
    if (arg == "--share") share = std::stoul(argv[i + 1]);
    if (arg == "--refuse-stops") refuseStops = argv[i + 1];
  }
  if (socket.empty()) {
    std::fputs("usage: fake-provider --socket PATH --group NAME [--pid-file PATH]\n", stderr);
    return 2;
  }
  const auto lockPath = std::filesystem::path(socket).parent_path() / "provider.lock";
  auto lock = host::ipc::ProcessLock::take(lockPath);
  if (!lock) {
    std::fprintf(stderr, "fake-provider: another provider holds %s\n", lockPath.c_str());
    return 1;
  }
  MemoryStore store;
  support::MemoryTunnel tunnel;
  std::mutex serverMutex;
  std::unique_ptr<host::ipc::Server> server;
  host::tunnel_host::PacketTunnelHost tunnelHost(
      "io.orvane.test.network-extension", store, tunnel,
      [&](host::tunnel_host::FrameKind kind, std::string_view payload) {
        std::lock_guard lock(serverMutex);
        if (server) server->broadcast(static_cast<std::uint8_t>(kind), payload);
      });
  FakeProvider provider(signInKind, requestLog, oddNames, connections);
  provider.refuseStops_ = refuseStops;
  tunnelHost.set_provider(&provider);
  host::ipc::ServerOptions options;
  options.path = socket;
  options.group = group;
  options.admitted_users = {0, ::geteuid()};
  if (share) {
    options.admitted_users.clear();
    options.max_per_user = *share;
  }
  std::mutex heldMutex;
  std::vector<host::ipc::Reply> heldReplies;
  constexpr std::uint8_t kMessageFrame = 3;
  auto started =
      host::ipc::Server::start(options, [&](host::ipc::Request r, host::ipc::Reply reply) {
        if (wedge == "all" || (wedge == "messages" && r.kind == kMessageFrame)) {
          std::lock_guard lock(heldMutex);
          heldReplies.push_back(std::move(reply));  // never answered
          return;
        }
        tunnelHost.handle(std::move(r), std::move(reply));
      });
  if (!started) {
    std::fprintf(stderr, "fake-provider: %s\n", started.error().description.c_str());
    return 1;
  }
  {
    std::lock_guard lock(serverMutex);
    server = std::move(*started);
  }
  if (!pidFile.empty()) std::ofstream(pidFile) << ::getpid() << "\n";
  for (;;) ::pause();
}
