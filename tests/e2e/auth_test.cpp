// Sign-in by SSO end to end: the kit runs a real OpenID provider and its management service
// admits a device only with a token that provider signed. A device, as the provider process in
// its own namespace, is signed in through the app's command line (`orvane sign-in --json`); the
// test plays the browser (following the printed address through the provider to the client's
// loopback redirect, inside the device's namespace) or the user who approves a device code.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "host/storage/property_value.h"
#include "lib/files/files.h"
#include "tests/e2e/kit.h"
#include "tests/support/host/ipc/channel_flood.h"
#include "tests/support/idp/idp_peers.h"
#include "tests/support/mgmt/totp.h"
#include "tests/support/npm/npm.h"
#include "tests/support/other_user.h"

namespace e2e {
// Its own namespace: the cases of every file compile as one program.
namespace auth_cases {
namespace {

namespace fs = std::filesystem;

// "e", "f" and "g" belong to alice and sign in by SSO ("f" and "g" see one refusal each, "e"
// signs in; one case refuses "e" itself first); "mallory" is an account with no device.
constexpr const char* kSsoAddress = "100.64.0.5";

std::function<void(json&)> sso_kit(std::vector<std::string> flows, bool second_factor) {
  return [flows, second_factor](json& doc) {
    doc["device_runner"] = "provider";
    doc["setup_keys"].push_back({{"name", "laptop-e"},
                                 {"key", "00000000-0000-4000-8000-00000000000e"},
                                 {"groups", {"staff"}}});
    doc["setup_keys"].push_back({{"name", "laptop-f"},
                                 {"key", "00000000-0000-4000-8000-00000000000f"},
                                 {"groups", {"staff"}}});
    doc["devices"].push_back({{"name", "e"},
                              {"setup_key", "laptop-e"},
                              {"address", kSsoAddress},
                              {"groups", {"staff"}},
                              {"user", "alice"}});
    doc["devices"].push_back({{"name", "f"},
                              {"setup_key", "laptop-f"},
                              {"address", "100.64.0.6"},
                              {"groups", {"staff"}},
                              {"user", "alice"}});
    doc["setup_keys"].push_back({{"name", "laptop-g"},
                                 {"key", "00000000-0000-4000-8000-000000000010"},
                                 {"groups", {"staff"}}});
    doc["devices"].push_back({{"name", "g"},
                              {"setup_key", "laptop-g"},
                              {"address", "100.64.0.7"},
                              {"groups", {"staff"}},
                              {"user", "alice"}});
    doc["identity_provider"] = {
        {"client_id", "orvane-devnet"}, {"flows", flows}, {"users", {"alice", "mallory"}}};
    // A fresh secret replaces this one when the kit writes its configuration.
    if (second_factor) doc["identity_provider"]["totp"] = {{"alice", "JBSWY3DPEHPK3PXPJBSWY3DP"}};
  };
}

// The first JSON object line of a command's output holding `key`.
json json_line(const std::string& output, const std::string& key) {
  std::size_t start = 0;
  while (start < output.size()) {
    auto end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const auto line = output.substr(start, end - start);
    if (!line.empty() && line.front() == '{') {
      auto doc = json::parse(line, nullptr, false);
      if (doc.is_object() && doc.contains(key)) return doc;
    }
    start = end + 1;
  }
  return nullptr;
}

// The command line the kit's build made.
std::string cli_program() {
  return (fs::path(Kit::binary()).parent_path().parent_path().parent_path() / "cmd" / "orvane" /
          "orvane")
      .string();
}

class E2eAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why_not = support::netns::unavailable_reason()) GTEST_SKIP() << *why_not;
    if (!support::find_program("turnserver")) GTEST_SKIP() << "turnserver is not installed";
    if (!support::find_program("node")) GTEST_SKIP() << "node is not installed";
    // The services' namespace has no way out: the provider's package is installed from here.
    auto installed = support::npm::install("oidc-provider", support::idp::kOidcProviderVersion);
    if (!installed) GTEST_SKIP() << installed.error();
  }

  // Starts the kit with `edit` applied after the SSO devices are added, device "a" and the
  // devices that sign in by SSO (`sso`), plus `others` enrolled with their setup keys.
  // `runner` goes to the SSO devices' runners (e.g. "--after-stop", "service").
  void start(std::vector<std::string> flows, bool second_factor = false,
             std::function<void(json&)> edit = {}, std::vector<std::string> sso = {"e", "f", "g"},
             std::vector<std::string> others = {}, std::vector<std::string> runner = {}) {
    // The channel's group is a real group of the test's own, never root's: its members are
    // members of that group alone.
    std::string why;
    auto group = support::TestGroup::make("orvt-auth", &why);
    ASSERT_TRUE(group) << why;
    channel_.emplace(std::move(*group));
    runner.insert(runner.end(), {"--channel-group", channel_->name()});
    auto build = sso_kit(std::move(flows), second_factor);
    kit_.emplace(
        [build, edit](json& doc) {
          build(doc);
          if (edit) edit(doc);
        },
        KitOptions{.nat = true});
    auto services = json::parse(*files::read_capped(kit().state_dir() / "services.json", 1 << 16));
    management_url_ = services.value("management_url", "");
    idp_url_ = services.value("identity_provider", "");
    ASSERT_FALSE(idp_url_.empty()) << kit().services_output();
    kit().start_device("a");
    for (const auto& name : others) kit().start_device(name);
    started_ = others;
    for (const auto& name : sso) {
      // Its configurations' folder as an installation gives it the group, before root's first
      // save.
      const auto folder = kit().state_dir() / ("provider-" + name) / "state" / "vpn";
      fs::create_directories(folder);
      fs::permissions(folder, fs::perms(0750));
      ASSERT_EQ(::chown(folder.c_str(), 0, channel_->gid()), 0);
      started_.push_back(name);
      kit().start_device(name, std::nullopt, runner);
      // The device's own `orvane up` ran first and found no profile: the sign-in is the user's.
      ASSERT_TRUE(kit().wait_status(
          name,
          [](const json& s) { return s.contains("cli") && s["cli"].value("command", "") == "up"; },
          120s))
          << kit().why(name);
      EXPECT_NE(kit().status(name)["cli"].value("status", 0), 0) << kit().why(name);
    }
  }

  Kit& kit() { return *kit_; }

  // The profile a sign-in may not change when it fails: every stored file of the device's
  // provider but logs, locks and the names of the organisations the account's listing showed
  // (learnt before a registration is refused).
  std::map<std::string, std::string> profile_files() {
    return Kit::stored_files(kit().state_dir() / ("provider-" + dev_), [](const std::string& name) {
      return name.ends_with(".lock") || name == "known_tenants";
    });
  }
  const support::netns::Namespace& ns() { return kit().device_namespace(dev_); }
  std::string ca() { return (kit().state_dir() / "ca.pem").string(); }

  // `orvane ARGS` as the device's user runs it, in its namespace.
  std::vector<std::string> orvane(std::vector<std::string> args) {
    return orvane_on(dev_, std::move(args));
  }
  std::vector<std::string> orvane_on(const std::string& device, std::vector<std::string> args) {
    const auto home = kit().state_dir() / ("provider-" + device);
    std::vector<std::string> argv = {"env",
                                     "ORVANE_RUN_ROOT=" + (home / "run").string(),
                                     "ORVANE_STATE_ROOT=" + (home / "state").string(),
                                     "ORVANE_TEST_EXTRA_ROOTS=" + ca(),
                                     "ORVANE_TEST_MANAGEMENT_URL=" + management_url_,
                                     cli_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // Waits until e's provider runs and the runner's own `orvane up` for it has ended (a provider
  // whose sign-in failed ends; the runner starts it again). With the channel held as a service
  // manager holds it, only the runner's `up` is waited for: a provider starts on a connection.
  void wait_idle() {
    ASSERT_TRUE(kit().wait_status(
        dev_,
        [&](const json& s) {
          std::size_t ups = 0;
          const auto out = kit().device_output(dev_);
          for (auto at = out.find("orvane up: exit status"); at != std::string::npos;
               at = out.find("orvane up: exit status", at + 1)) {
            ++ups;
          }
          if (service_) return ups >= 1;
          return s.value("provider_pid", 0) != 0 &&
                 ups >= 1 + static_cast<std::size_t>(s.value("provider_restarts", 0));
        },
        120s))
        << kit().why(dev_);
  }

  // Starts `orvane sign-in --json` and waits for the address it prints; the profile as it stands
  // then is what a refusal must leave.
  std::string begin_sign_in(std::vector<std::string> args = {"sign-in", "--json"}) {
    wait_idle();
    return await_sign_in_url(orvane(std::move(args)));
  }
  // Starts the sign-in command `argv` and waits for the address it prints.
  std::string await_sign_in_url(const std::vector<std::string>& argv) {
    sign_in_.emplace(ns().spawn(argv));
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto line = json_line(sign_in_->output(), "authorizationUrl");
      if (line.is_object()) {
        before_ = profile();
        return line.value("authorizationUrl", "");
      }
      if (!sign_in_->running()) break;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no address to sign in at: " << sign_in_->output() << kit().why(dev_);
    return "";
  }

  // The sign-in's exit status and its last JSON answer.
  std::pair<int, json> end_sign_in() {
    const auto status = sign_in_->wait(120s);
    const auto output = sign_in_->output();
    auto answer = json_line(output, "ok");
    sign_in_.reset();
    EXPECT_TRUE(status.has_value()) << output;
    return {status.value_or(-1), answer.is_object() ? answer : json{{"output", output}}};
  }

  // The browser: follows the address through the identity provider to the client's redirect.
  support::CommandResult browse(const std::string& url) {
    const auto jar = (kit().state_dir() / ("browser-cookies-" + dev_)).string();
    return ns().run(
        {"curl", "-sS", "-L", "--max-time", "60", "--cacert", ca(), "-b", jar, "-c", jar, url});
  }

  // One of the provider's test calls (JSON body), from the device's namespace.
  bool idp_test(const std::string& path, const json& body) {
    auto run = ns().run({"curl", "-sS", "--max-time", "30", "--cacert", ca(), "-o", "/dev/null",
                         "-w", "%{http_code}", "-H", "content-type: application/json", "-d",
                         body.dump(), idp_url_ + path});
    return run.ok() && run.output == "200";
  }

  bool registered(const std::string& name) {
    auto text = files::read_capped(kit().state_dir() / "registered.json", 1 << 16);
    if (!text) return false;
    auto doc = json::parse(*text, nullptr, false);
    return doc.is_object() && doc.contains(name);
  }

  // The services rewrite their registered devices' file on their own loop (every 100 ms or so),
  // not before the management call returns: a registration shows there a little later.
  bool becomes_registered(const std::string& name, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!registered(name)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // A refused sign-in: the command line says why, nothing is registered, the profile stays.
  void expect_refused(const std::string& text) {
    auto [status, answer] = end_sign_in();
    EXPECT_EQ(status, 1) << answer;
    EXPECT_EQ(answer.value("ok", true), false) << answer;
    EXPECT_NE(answer.value("error", "").find(text), std::string::npos) << answer;
    EXPECT_FALSE(registered(dev_));
    EXPECT_EQ(profile(), before_);
    EXPECT_EQ(kit().status(dev_).value("tunnel_configured", 0), 0);
  }

  // After a sign-in: `orvane up` connects the device (e unless named), which pings a and is
  // pinged back.
  void expect_connects(const std::string& name = "e", const std::string& address = kSsoAddress) {
    auto up = kit().device_namespace(name).run(orvane_on(name, {"up", "--json"}));
    EXPECT_TRUE(up.ok()) << up.output;
    EXPECT_TRUE(becomes_registered(name));
    ASSERT_TRUE(kit().wait_status(
        name, [](const json& s) { return Kit::connected_to(s, "100.64.0.1"); }, 120s))
        << kit().why(name);
    EXPECT_EQ(kit().status(name).value("address", ""), address + "/16");
    EXPECT_TRUE(kit().wait_ping(name, "100.64.0.1", 60s)) << kit().why(name);
    EXPECT_TRUE(kit().wait_ping("a", address, 60s)) << kit().why("a");
    EXPECT_TRUE(kit().wait_services_output(name + " signed in by SSO as alice", 30s));
  }

  // The staged enrolments the device's store holds (a refused registration must leave none).
  std::vector<std::string> staged_enrolments() {
    std::vector<std::string> out;
    for (const auto& [path, text] : profile_files()) {
      if (path.find("enrolment-operations/pending") != std::string::npos) out.push_back(path);
    }
    return out;
  }

  // The stored profile: the device's configuration and its organisations' records, staged
  // enrolments included.
  std::map<std::string, std::string> profile() {
    std::map<std::string, std::string> out;
    for (const auto& [path, text] : profile_files()) {
      if (path.ends_with("orvane.cfg") || path.find("/tenants/") != std::string::npos)
        out[path] = text;
    }
    return out;
  }

  // One frame of `kind` to the device's provider as `uid`, a member of the channel's group.
  auto member_call(uid_t uid, std::uint8_t kind, const std::string& payload) {
    const auto home = kit().state_dir() / ("provider-" + dev_);
    for (const auto& dir : {kit().state_dir(), home, home / "run"}) {
      fs::permissions(dir, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    }
    return orvane::host::ipc::support::call_as(home / "run" / "provider.sock", uid, channel_->gid(),
                                               kind, payload);
  }
  // One message to the device's provider as `uid`; its reply.
  std::string member_message(uid_t uid, const std::string& json) {
    auto frame = member_call(uid, 3 /* message */, "\x01" + json);
    if (!frame || frame->payload.empty() || frame->payload[0] != 1) return "";
    return frame->payload.substr(1);
  }
  // Whose the stored sign-in is recorded as ("" with none).
  std::string signed_in_user() {
    const auto state = kit().state_dir() / ("provider-" + dev_) / "state";
    for (const auto& entry : fs::recursive_directory_iterator(state)) {
      if (entry.path().filename() == "sign-in-user")
        return files::read_capped(entry.path(), 32).value_or("");
    }
    return "";
  }

  void finish() {
    for (auto it = started_.rbegin(); it != started_.rend(); ++it) {
      EXPECT_EQ(kit().stop_device(*it), 0) << kit().why(*it);
    }
    EXPECT_EQ(kit().stop_device("a"), 0) << kit().why("a");
    EXPECT_EQ(kit().stop_services(), 0) << kit().services_output();
    EXPECT_EQ(kit().secrets_in_logs(), std::vector<std::string>{});
  }

  // `argv` run as a member of the channel's group (uid 65534), who may read the device's
  // configurations: the folders on the way opened to it as an installation leaves them.
  std::vector<std::string> as_member(std::vector<std::string> argv) {
    const auto home = kit().state_dir() / ("provider-" + dev_);
    struct stat folder {};
    EXPECT_EQ(::stat((home / "state" / "vpn").c_str(), &folder), 0);
    for (const auto& [path, mode] :
         {std::pair{kit().state_dir(), 0711}, std::pair{home, 0711}, std::pair{home / "run", 0755},
          std::pair{home / "state", 0750}}) {
      fs::permissions(path, fs::perms(mode));
    }
    EXPECT_EQ(::chown((home / "state").c_str(), 0, folder.st_gid), 0);
    EXPECT_EQ(folder.st_gid, channel_->gid());
    // The command line as the member reaches it, wherever the build tree is.
    if (!cli_) {
      std::string why;
      cli_ = support::StagedProgram::stage(cli_program(), 65534, 65534, {}, &why);
      EXPECT_TRUE(cli_) << why;
    }
    if (cli_) std::replace(argv.begin(), argv.end(), cli_program(), cli_->path().string());
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534",
                               "--groups=" + std::to_string(channel_->gid())});
    return argv;
  }

  std::optional<support::TestGroup> channel_;
  std::optional<support::StagedProgram> cli_;
  std::optional<Kit> kit_;
  bool service_ = false;  // the SSO devices' channels are held as a service manager holds them
  std::vector<std::string> started_;  // besides "a", in the order started
  std::optional<support::Child> sign_in_;
  std::map<std::string, std::string> before_;
  std::string dev_ = "f";  // the device the commands run on
  std::string management_url_;
  std::string idp_url_;
};

TEST_F(E2eAuth, BrowserSignInAdmitsOnlyTheDevicesAccount) {
  ASSERT_NO_FATAL_FAILURE(start({"pkce"}));

  // An account with no device in the organisation: the provider signs it in, the service refuses.
  ASSERT_TRUE(idp_test("/test/login-as", {{"account", "mallory"}}));
  auto url = begin_sign_in();
  ASSERT_EQ(url.rfind(idp_url_ + "/auth?", 0), 0u) << url;
  browse(url);
  expect_refused("organization enrolment failed");
  EXPECT_TRUE(kit().wait_services_output("account mallory refused: no device of its own", 30s));

  ASSERT_TRUE(idp_test("/test/login-as", {{"account", "alice"}}));
  dev_ = "e";
  url = begin_sign_in();
  ASSERT_FALSE(url.empty());
  const auto page = browse(url);
  auto [status, answer] = end_sign_in();
  ASSERT_EQ(status, 0) << answer << "\nbrowser: " << page.output << kit().why("e");
  EXPECT_EQ(answer.value("ok", false), true) << answer;
  expect_connects();

  // Root's sign-in is over once its organisation is committed (the kit's core exports no resume
  // credential, so none is stored and none is anyone's): a member of the channel's group is told
  // whose the stored sign-in is, not that a sign-in is in progress, and the member's own attempt,
  // begun and cancelled, makes nothing the member's and leaves the profile as it was.
  constexpr uid_t kMember = 65534;
  // The organisation is committed once the device has connected, a moment after it connects.
  std::string listing;
  for (int i = 0; i < 600; ++i) {
    listing = member_message(kMember, R"({"type":"listMyTenants"})");
    if (listing.find("root's sign-in has completed") == std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(signed_in_user(), "");
  EXPECT_NE(listing.find("stored sign-in belongs to the device's setup users"), std::string::npos)
      << listing;
  const auto profile_before = profile();
  EXPECT_EQ(member_message(kMember, R"({"type":"beginSsoAuth","attemptId":"m1",)"
                                    R"("intent":"profileRegistration"})"),
            R"({"type":"ok"})");
  EXPECT_EQ(member_message(kMember, R"({"type":"cancelSso","attemptId":"m1"})"),
            R"({"type":"ok"})");
  EXPECT_EQ(signed_in_user(), "");
  EXPECT_EQ(member_message(kMember, R"({"type":"listMyTenants"})"), listing);
  EXPECT_EQ(profile(), profile_before);

  // Root signs in again and puts the completed sign-in to use by switching to the organisation
  // the device is enrolled in: the attempt is over there, and nothing of it refuses a member.
  const auto root_says = [&](const std::string& request) {
    return json::parse(member_message(0, request), nullptr, false);
  };
  const auto member_begins = [&](const std::string& attempt) {
    return member_message(kMember, R"({"type":"beginSsoAuth","attemptId":")" + attempt +
                                       R"(","intent":"profileRegistration"})");
  };
  const auto current = root_says(R"({"type":"currentTenant"})");
  ASSERT_TRUE(current.is_object() && current.contains("tenant")) << current;
  const std::string account = current["tenant"].value("accountId", "");
  const json ok = {{"type", "ok"}};
  ASSERT_EQ(root_says(R"({"type":"beginSsoAuth","attemptId":"r2","intent":"signIn"})"), ok);
  const auto state_of_r2 = [&] { return root_says(R"({"type":"getSsoStatus","attemptId":"r2"})"); };
  json state;
  for (int i = 0; i < 1800 && !state.contains("url"); ++i) {
    state = state_of_r2();
    if (!state.contains("url")) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(state.contains("url")) << state << kit().why("e");
  browse(state.value("url", ""));
  for (int i = 0; i < 1800 && state.value("type", "") != "ssoCompletion"; ++i) {
    state = state_of_r2();
    if (state.value("type", "") != "ssoCompletion") std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(state.value("type", ""), "ssoCompletion") << state << kit().why("e");
  const auto waiting = member_begins("m2");
  EXPECT_NE(waiting.find("root's sign-in has completed and waits for its organisation"),
            std::string::npos)
      << waiting;
  EXPECT_EQ(root_says(R"({"type":"switchTenant","accountId":")" + account + R"("})"), ok)
      << kit().why("e");
  EXPECT_EQ(member_begins("m3"), R"({"type":"ok"})");
  EXPECT_EQ(member_message(kMember, R"({"type":"cancelSso","attemptId":"m3"})"),
            R"({"type":"ok"})");
  finish();
}

// A member's program listening on the organisation's redirect port in e's namespace: root's
// browser sign-in answers on a loopback port of its own (the kit's provider takes any), with the
// organisation's host and path, and the device signs in and connects.
TEST_F(E2eAuth, AMembersProgramOnTheRedirectPortLeavesRootsSignInAnotherPort) {
  ASSERT_NO_FATAL_FAILURE(start({"pkce"}, false, {}, {"e"}));
  dev_ = "e";
  constexpr std::uint16_t kRedirectPort = 53180;  // the kit's
  auto holder = ns().spawn({ORVANE_TEST_PORT_HOLDER, "hold", "127.0.0.1",
                            std::to_string(kRedirectPort), "65534", "listen", "reuse", "v6only"});
  const auto held_by = std::chrono::steady_clock::now() + 30s;
  while (holder.output().find("READY") == std::string::npos && holder.running() &&
         std::chrono::steady_clock::now() < held_by)
    std::this_thread::sleep_for(20ms);
  ASSERT_NE(holder.output().find("READY"), std::string::npos) << holder.output();
  ASSERT_TRUE(idp_test("/test/login-as", {{"account", "alice"}}));
  const auto url = begin_sign_in();
  ASSERT_EQ(url.rfind(idp_url_ + "/auth?", 0), 0u) << url;
  const std::regex redirect("redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A([0-9]+)%2Fcallback&");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(url, found, redirect)) << url;
  EXPECT_NE(found[1].str(), std::to_string(kRedirectPort)) << url;
  const auto page = browse(url);
  auto [status, answer] = end_sign_in();
  ASSERT_EQ(status, 0) << answer << "\nbrowser: " << page.output << kit().why("e");
  EXPECT_TRUE(holder.running());
  expect_connects();
  finish();
}

// Two other local users, a member of the channel's group and a user outside it, hold 300
// connections to root's redirect port between them, idle after half a request line and opened
// again as soon as the listener gives one up: the browser's redirect is answered within a second
// and root's sign-in completes, the device connects.
TEST_F(E2eAuth, IdleConnectionsOfOtherUsersNeverHoldBackRootsBrowser) {
  ASSERT_NO_FATAL_FAILURE(start({"pkce"}, false, {}, {"e"}));
  dev_ = "e";
  ASSERT_TRUE(idp_test("/test/login-as", {{"account", "alice"}}));
  const auto url = begin_sign_in();
  const std::regex redirect("redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A([0-9]+)%2Fcallback&");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(url, found, redirect)) << url;
  const auto* channel = ::getgrnam("orvane");
  const auto member_group = std::to_string(channel ? channel->gr_gid : ::getegid());
  std::vector<support::Child> crowds;
  for (const auto& who : {std::vector<std::string>{"65534", "150", member_group},
                          std::vector<std::string>{"65533", "150"}}) {
    std::vector<std::string> argv = {ORVANE_TEST_PORT_HOLDER, "crowd", "127.0.0.1", found[1].str()};
    argv.insert(argv.end(), who.begin(), who.end());
    crowds.push_back(ns().spawn(argv));
  }
  // Each crowd is whole, and the listener has given up connections of each (it holds fewer).
  for (auto& crowd : crowds) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (crowd.output().find("renewed 100") == std::string::npos && crowd.running() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    ASSERT_NE(crowd.output().find("renewed 100"), std::string::npos) << crowd.output();
  }
  // The browser through the identity provider, up to the redirect it is sent to.
  const auto jar = (kit().state_dir() / "browser-cookies-e").string();
  const auto to_redirect =
      ns().run({"curl", "-sS", "-L", "--proto-redir", "=https", "--max-time", "60", "--cacert",
                ca(), "-b", jar, "-c", jar, "-o", "/dev/null", "-w", "%{url_effective}", url});
  // curl says it will not follow a redirect to http (on the error stream), then where it was.
  const auto prefix = "http://127.0.0.1:" + found[1].str() + "/callback?";
  const auto at = to_redirect.output.rfind(prefix);
  ASSERT_NE(at, std::string::npos) << to_redirect.output;
  const auto callback = to_redirect.output.substr(at, to_redirect.output.find('\n', at) - at);
  const auto answered = ns().run({"curl", "-sS", "--max-time", "30", "-w", "\n%{time_total}",
                                  callback});
  ASSERT_TRUE(answered.ok()) << answered.output;
  const auto last = answered.output.rfind('\n');
  EXPECT_EQ(answered.output.substr(0, last), "Authentication completed. You may close this window.");
  EXPECT_LT(std::stod(answered.output.substr(last + 1)), 1.0) << answered.output;
  std::cout << "the redirect was answered in " << answered.output.substr(last + 1) << " s\n";
  auto [status, answer] = end_sign_in();
  ASSERT_EQ(status, 0) << answer << kit().why("e");
  for (auto& crowd : crowds) EXPECT_TRUE(crowd.running()) << crowd.output();
  crowds.clear();
  expect_connects();
  finish();
}

// On a device whose channel is held as the service manager holds it: root signs it in and
// connects it; then a member of the channel's group signs it in again while it is connected. The
// member's sign-in stops the tunnel (which ends the provider), the next provider is started on
// the member's connection, and the sign-in completes against the organisation's identity
// provider; the member's `up` connects the device again, and nothing of the member's is written
// in the device's folders.
TEST_F(E2eAuth, AMembersSignInOnAConnectedDeviceCompletesAgainstTheIdentityProvider) {
  service_ = true;
  dev_ = "e";
  ASSERT_NO_FATAL_FAILURE(start({"pkce"}, false, {}, {"e"}, {}, {"--after-stop", "service"}));
  ASSERT_TRUE(idp_test("/test/login-as", {{"account", "alice"}}));
  auto url = begin_sign_in();
  ASSERT_FALSE(url.empty());
  auto page = browse(url);
  auto [status, answer] = end_sign_in();
  ASSERT_EQ(status, 0) << answer << "\nbrowser: " << page.output << kit().why("e");
  ASSERT_NO_FATAL_FAILURE(expect_connects());

  const auto home = kit().state_dir() / ("provider-e");
  const int restarts = kit().status("e").value("provider_restarts", 0);
  url = await_sign_in_url(as_member(orvane({"sign-in", "--json"})));
  ASSERT_EQ(url.rfind(idp_url_ + "/auth?", 0), 0u) << url;
  page = browse(url);
  std::tie(status, answer) = end_sign_in();
  ASSERT_EQ(status, 0) << answer << "\nbrowser: " << page.output << kit().why("e");
  EXPECT_EQ(answer.value("ok", false), true) << answer;
  EXPECT_GT(kit().status("e").value("provider_restarts", 0), restarts) << kit().why("e");

  auto up = ns().run(as_member(orvane({"up", "--json"})));
  EXPECT_TRUE(up.ok()) << up.output << kit().why("e");
  EXPECT_TRUE(kit().wait_status(
      "e", [](const json& s) { return Kit::connected_to(s, "100.64.0.1"); }, 120s))
      << kit().why("e");
  EXPECT_TRUE(kit().wait_ping("e", "100.64.0.1", 60s)) << kit().why("e");
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_NE(st.st_uid, 65534u) << entry.path();
  }
  finish();
}

// One device, e: an account the organisation refuses signs in twice, then the device's own
// account signs in and connects, without the provider being restarted by hand. A refusal leaves
// the device as a device that never signed in: nothing staged, `orvane up` asks for a sign-in.
TEST_F(E2eAuth, TheSameDeviceSignsInAfterARefusedSignIn) {
  ASSERT_NO_FATAL_FAILURE(start({"pkce"}, false, {}, {"e"}));
  dev_ = "e";
  const auto never = json_line(kit().status("e")["cli"].value("output", ""), "ok");
  ASSERT_EQ(never.value("state", ""), "signInRequired") << kit().why("e");

  const auto refused_once = [&] {
    ASSERT_TRUE(idp_test("/test/login-as", {{"account", "mallory"}}));
    const auto url = begin_sign_in();
    ASSERT_FALSE(url.empty());
    browse(url);
    expect_refused("organization enrolment failed");
    EXPECT_EQ(staged_enrolments(), std::vector<std::string>{});
  };
  // After `orvane down` the runner's own `orvane up`, and then the user's, answer as for a device
  // that never signed in.
  const auto down_and_up = [&] {
    const int restarts = kit().status("e").value("provider_restarts", 0);
    auto down = ns().run(orvane({"down", "--json"}));
    EXPECT_TRUE(down.ok()) << down.output;
    ASSERT_TRUE(kit().wait_status(
        "e", [&](const json& s) { return s.value("provider_restarts", 0) > restarts; }, 60s))
        << kit().why("e");
    wait_idle();
    EXPECT_EQ(json_line(kit().status("e")["cli"].value("output", ""), "ok"), never)
        << kit().why("e");
    auto up = ns().run(orvane({"up", "--json"}));
    EXPECT_EQ(up.status, 1) << up.output;
    EXPECT_EQ(json_line(up.output, "ok"), never) << up.output;
  };
  ASSERT_NO_FATAL_FAILURE(refused_once());
  ASSERT_NO_FATAL_FAILURE(down_and_up());
  // Again after the refusal (the provider as the refusal left it), then after a down and up.
  ASSERT_NO_FATAL_FAILURE(refused_once());
  ASSERT_NO_FATAL_FAILURE(refused_once());
  ASSERT_NO_FATAL_FAILURE(down_and_up());

  // The browser forgets mallory's session at the identity provider: alice signs in there afresh.
  fs::remove(kit().state_dir() / ("browser-cookies-" + dev_));
  ASSERT_TRUE(idp_test("/test/login-as", {{"account", "alice"}}));
  const auto url = begin_sign_in();
  ASSERT_FALSE(url.empty());
  const auto page = browse(url);
  auto [status, answer] = end_sign_in();
  ASSERT_EQ(status, 0) << answer << "\nbrowser: " << page.output << kit().why("e");
  EXPECT_EQ(staged_enrolments(), std::vector<std::string>{});
  expect_connects();
  finish();
}

TEST_F(E2eAuth, DeviceCodeSignInWaitsForTheUsersApproval) {
  ASSERT_NO_FATAL_FAILURE(start({"device"}));
  const std::regex code_in_url("[?&]user_code=([A-Za-z0-9-]+)");
  const auto user_code = [&](const std::string& url) {
    std::smatch m;
    return std::regex_search(url, m, code_in_url) ? m[1].str() : std::string();
  };

  const struct {
    const char* device;
    const char* test_call;
    const char* error;
  } refusals[] = {{"f", "/test/device/deny", "denied"}, {"g", "/test/device/expire", "expired"}};
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.test_call);
    dev_ = r.device;
    const auto url = begin_sign_in();
    const auto code = user_code(url);
    ASSERT_FALSE(code.empty()) << url;
    ASSERT_TRUE(idp_test(r.test_call, {{"user_code", code}}));
    expect_refused(r.error);
  }

  dev_ = "e";
  const auto url = begin_sign_in();
  const auto code = user_code(url);
  ASSERT_FALSE(code.empty()) << url;
  ASSERT_TRUE(idp_test("/test/device/approve", {{"user_code", code}, {"account", "alice"}}));
  auto [status, answer] = end_sign_in();
  ASSERT_EQ(status, 0) << answer << kit().why("e");
  expect_connects();
  finish();
}

}  // namespace
}  // namespace auth_cases
}  // namespace e2e

namespace e2e {
namespace auth_cases {
namespace {

// The organisation demands a second factor of alice: her browser sign-in is held until the
// command line proves the authenticator's code; a wrong code is refused and the hold kept.
TEST_F(E2eAuth, ASecondFactorHoldsTheSignInUntilTheCodeIsProved) {
  ASSERT_NO_FATAL_FAILURE(start({"pkce"}, true));
  auto doc = json::parse(*files::read_capped(kit().config_path(), 1 << 20));
  const std::string seed = doc["identity_provider"]["totp"].value("alice", "");
  ASSERT_FALSE(seed.empty());
  dev_ = "e";
  ASSERT_TRUE(idp_test("/test/login-as", {{"account", "alice"}}));
  const auto url = begin_sign_in();
  ASSERT_FALSE(url.empty());
  browse(url);
  auto [held, said] = end_sign_in();
  EXPECT_NE(held, 0) << said;
  EXPECT_TRUE(kit().wait_services_output("account alice held for its second factor", 30s));
  EXPECT_FALSE(registered("e"));

  const auto status = [&] {
    auto run = ns().run(orvane({"second-factor", "status", "--json"}));
    EXPECT_TRUE(run.ok()) << run.output;
    return json_line(run.output, "pending");
  };
  ASSERT_EQ(status().value("pending", false), true) << kit().why("e");
  // A member of the channel's group neither stops the provider, which would end root's held
  // sign-in, nor touches the hold.
  auto stopped = member_call(65534, 2 /* stop */, "userInitiated");
  ASSERT_FALSE(stopped) << kit().why("e");
  EXPECT_NE(stopped.error().description.find(
                "would end root's sign-in, which is held for its second factor"),
            std::string::npos)
      << stopped.error().description;
  const auto released = member_message(65534, R"({"type":"releaseSecondFactor","stepUpId":"1"})");
  EXPECT_NE(released.find("NotPermitted"), std::string::npos) << released;
  ASSERT_EQ(status().value("pending", false), true) << kit().why("e");
  // Held, the tunnel in sign-in mode carries nothing: `up` says what the device needs rather
  // than connected, to root (the second factor) and to a member (whose hold it is), who is also
  // told whose hold `second-factor status` finds.
  const auto held_up = ns().run(orvane({"up", "--json"}));
  EXPECT_EQ(held_up.status, 1) << held_up.output;
  EXPECT_EQ(json_line(held_up.output, "ok").value("state", ""), "secondFactorRequired")
      << held_up.output;
  EXPECT_NE(held_up.output.find("waits for its second factor"), std::string::npos)
      << held_up.output;
  const auto member_up = ns().run(as_member(orvane({"up", "--json"})));
  EXPECT_EQ(member_up.status, 1) << member_up.output;
  EXPECT_NE(member_up.output.find("root's sign-in is held for its second factor"),
            std::string::npos)
      << member_up.output;
  const auto member_status = ns().run(as_member(orvane({"second-factor", "status", "--json"})));
  EXPECT_EQ(member_status.status, 0) << member_status.output;
  const auto whose = json_line(member_status.output, "ok");
  EXPECT_EQ(whose.value("pending", false), true) << member_status.output;
  EXPECT_EQ(whose.value("yours", true), false) << member_status.output;
  EXPECT_NE(whose.value("whose", "").find("root's sign-in is held for its second factor"),
            std::string::npos)
      << member_status.output;
  ASSERT_EQ(status().value("pending", false), true) << kit().why("e");

  const auto code_file = kit().state_dir() / "code-e";
  const auto prove = [&](const std::string& code) {
    EXPECT_TRUE(files::write_atomic(code_file, code + "\n", 0600));
    auto run =
        ns().run(orvane({"second-factor", "prove", "--code-file", code_file.string(), "--json"}));
    fs::remove(code_file);
    return std::make_pair(run.status, json_line(run.output, "ok"));
  };
  // A code of none of the accepted time steps.
  const auto step =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count() /
                                 30);
  std::string wrong = "000000";
  for (int i = 0; i < 10; ++i) {
    bool accepted = false;
    for (std::uint64_t s = step - 2; s <= step + 2; ++s)
      accepted = accepted || mgmt_test::totp_code(seed, s) == wrong;
    if (!accepted) break;
    wrong = std::string(6, static_cast<char>('1' + i));
  }
  auto [refused, refusal] = prove(wrong);
  EXPECT_EQ(refused, 1) << refusal;
  EXPECT_EQ(refusal.value("outcome", ""), "codeInvalid") << refusal;
  EXPECT_EQ(status().value("pending", false), true);
  EXPECT_FALSE(registered("e"));

  auto [proved, proof] =
      prove(mgmt_test::totp_code(seed, std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                               .count() /
                                           30));
  ASSERT_EQ(proved, 0) << proof << kit().why("e");
  EXPECT_TRUE(kit().wait_services_output("account alice proved its second factor", 30s));
  expect_connects();
  finish();
}

}  // namespace
}  // namespace auth_cases
}  // namespace e2e

namespace e2e {
namespace auth_cases {
namespace {

// Alice belongs to two organisations: e signs in to the first, then moves to the second with
// `orvane tenant switch`, taking that organisation's address and peers; an organisation the
// account does not have is refused and changes nothing; switching back restores the first's.
TEST_F(E2eAuth, AnAccountInTwoOrganisationsSwitchesBetweenThem) {
  const std::string own_second = "100.64.1.8";   // e's address in the second organisation
  const std::string peer_second = "100.64.1.9";  // p, a device of the second organisation only
  ASSERT_NO_FATAL_FAILURE(
      start({"pkce"}, false,
            [&](json& doc) {
              doc["other_organisations"] = {{{"id", "org-2"}, {"name", "Second"}}};
              doc["setup_keys"].push_back({{"name", "laptop-h"},
                                           {"key", "00000000-0000-4000-8000-000000000011"},
                                           {"groups", {"staff"}}});
              doc["setup_keys"].push_back({{"name", "laptop-p"},
                                           {"key", "00000000-0000-4000-8000-000000000012"},
                                           {"groups", {"staff"}}});
              // h is alice's registration in the second organisation: e's machine takes it on a
              // switch.
              doc["devices"].push_back({{"name", "h"},
                                        {"setup_key", "laptop-h"},
                                        {"address", own_second},
                                        {"groups", {"staff"}},
                                        {"user", "alice"},
                                        {"organisation", "org-2"}});
              doc["devices"].push_back({{"name", "p"},
                                        {"setup_key", "laptop-p"},
                                        {"address", peer_second},
                                        {"groups", {"staff"}},
                                        {"organisation", "org-2"}});
            },
            {"e"}, {"p"}));
  dev_ = "e";
  ASSERT_TRUE(idp_test("/test/login-as", {{"account", "alice"}}));
  const auto url = begin_sign_in({"sign-in", "--tenant", "org-1", "--json"});
  ASSERT_FALSE(url.empty());
  const auto page = browse(url);
  auto [signed_in, answer] = end_sign_in();
  ASSERT_EQ(signed_in, 0) << answer << "\nbrowser: " << page.output << kit().why("e");
  expect_connects();
  EXPECT_FALSE(Kit::connected_to(kit().status("e"), peer_second));

  const auto tenants = [&] {
    auto run = ns().run(orvane({"tenant", "list", "--json"}));
    EXPECT_TRUE(run.ok()) << run.output;
    auto doc = json_line(run.output, "tenants");
    std::vector<std::string> ids;
    for (const auto& t : doc.value("tenants", json::array()))
      ids.push_back(t.value("accountId", ""));
    return std::make_pair(
        ids, doc.contains("currentTenant") ? doc["currentTenant"].value("accountId", "") : "");
  };
  auto [listed, current] = tenants();
  EXPECT_EQ(listed, (std::vector<std::string>{"org-1", "org-2"}));
  EXPECT_EQ(current, "org-1");

  auto moved = ns().run(orvane({"tenant", "switch", "org-2", "--json"}));
  ASSERT_TRUE(moved.ok()) << moved.output << kit().why("e");
  EXPECT_EQ(json_line(moved.output, "ok").value("accountId", ""), "org-2") << moved.output;
  EXPECT_TRUE(becomes_registered("h"));
  ASSERT_TRUE(kit().wait_status(
      "e",
      [&](const json& s) {
        return Kit::connected_to(s, peer_second) && s.value("address", "") == own_second + "/16";
      },
      120s))
      << kit().why("e");
  EXPECT_FALSE(Kit::connected_to(kit().status("e"), "100.64.0.1")) << kit().why("e");
  EXPECT_TRUE(kit().wait_ping("e", peer_second, 60s)) << kit().why("e");
  EXPECT_TRUE(kit().wait_ping("p", own_second, 60s)) << kit().why("p");
  EXPECT_TRUE(kit().wait_services_output("h signed in by SSO as alice", 30s));
  std::tie(listed, current) = tenants();
  EXPECT_EQ(current, "org-2");

  // An organisation the account does not have: refused by the command line, which checks the
  // listing first; nothing moves.
  const auto before = profile();
  auto refused = ns().run(orvane({"tenant", "switch", "org-9", "--json"}));
  EXPECT_EQ(refused.status, 1) << refused.output;
  const auto refusal = json_line(refused.output, "ok");
  EXPECT_EQ(refusal.value("ok", true), false) << refused.output;
  EXPECT_EQ(refusal.value("error", ""),
            "the account has no organisation org-9: see `orvane tenant list`")
      << refused.output;
  EXPECT_EQ(profile(), before);
  std::tie(listed, current) = tenants();
  EXPECT_EQ(current, "org-2");
  EXPECT_EQ(kit().status("e").value("address", ""), own_second + "/16");
  EXPECT_TRUE(kit().wait_ping("e", peer_second, 60s)) << kit().why("e");

  // Back to the first, already joined: its own address and peers again.
  auto back = ns().run(orvane({"tenant", "switch", "org-1", "--json"}));
  ASSERT_TRUE(back.ok()) << back.output << kit().why("e");
  ASSERT_TRUE(kit().wait_status(
      "e",
      [&](const json& s) {
        return Kit::connected_to(s, "100.64.0.1") &&
               s.value("address", "") == std::string(kSsoAddress) + "/16";
      },
      120s))
      << kit().why("e");
  EXPECT_FALSE(Kit::connected_to(kit().status("e"), peer_second)) << kit().why("e");
  EXPECT_TRUE(kit().wait_ping("e", "100.64.0.1", 60s)) << kit().why("e");
  std::tie(listed, current) = tenants();
  EXPECT_EQ(current, "org-1");
  finish();
}

// A member's sign-in that completes at the identity provider for an account whose organisation
// the member may not move the device into: its organisation step is refused, and the sign-in,
// which can never be stored, ends with the refusal. Another member's stop is taken at once, not
// refused until the completed sign-in's wait runs out.
TEST_F(E2eAuth, AMembersSignInRefusedAtItsOrganisationStepHoldsNobody) {
  service_ = true;
  dev_ = "e";
  ASSERT_NO_FATAL_FAILURE(start(
      {"pkce"}, false,
      [&](json& doc) {
        doc["other_organisations"] = {{{"id", "org-2"}, {"name", "Second"}}};
        doc["setup_keys"].push_back({{"name", "laptop-h"},
                                     {"key", "00000000-0000-4000-8000-000000000011"},
                                     {"groups", {"staff"}}});
        doc["devices"].push_back({{"name", "h"},
                                  {"setup_key", "laptop-h"},
                                  {"address", "100.64.1.8"},
                                  {"groups", {"staff"}},
                                  {"user", "alice"},
                                  {"organisation", "org-2"}});
      },
      {"e"}, {}, {"--after-stop", "service"}));
  ASSERT_TRUE(idp_test("/test/login-as", {{"account", "alice"}}));
  auto url = begin_sign_in({"sign-in", "--tenant", "org-1", "--json"});
  ASSERT_FALSE(url.empty());
  auto page = browse(url);
  auto [status, answer] = end_sign_in();
  ASSERT_EQ(status, 0) << answer << "\nbrowser: " << page.output << kit().why("e");
  ASSERT_NO_FATAL_FAILURE(expect_connects());

  url = await_sign_in_url(as_member(orvane({"sign-in", "--tenant", "org-2", "--json"})));
  ASSERT_EQ(url.rfind(idp_url_ + "/auth?", 0), 0u) << url;
  page = browse(url);
  std::tie(status, answer) = end_sign_in();
  EXPECT_EQ(status, 1) << answer << kit().why("e");
  EXPECT_NE(answer.value("error", "").find("move the device into another organisation"),
            std::string::npos)
      << answer;
  // The same with the application's own requests: the provider ends the sign-in with the
  // refusal, before it answers, whatever the member's program does next.
  constexpr uid_t kMember = 65534;
  const auto says = [&](const std::string& request) {
    return json::parse(member_message(kMember, request), nullptr, false);
  };
  ASSERT_EQ(says(R"({"type":"beginSsoAuth","attemptId":"m2","intent":"signIn"})"),
            (json{{"type", "ok"}}))
      << kit().why("e");
  const auto state_of_m2 = [&] { return says(R"({"type":"getSsoStatus","attemptId":"m2"})"); };
  json state;
  for (int i = 0; i < 1800 && !state.contains("url"); ++i) {
    state = state_of_m2();
    if (!state.contains("url")) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(state.contains("url")) << state << kit().why("e");
  browse(state.value("url", ""));
  for (int i = 0; i < 1800 && state.value("type", "") != "ssoCompletion"; ++i) {
    state = state_of_m2();
    if (state.value("type", "") != "ssoCompletion") std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(state.value("type", ""), "ssoCompletion") << state << kit().why("e");
  const auto listing = says(R"({"type":"listMyTenants"})");
  ASSERT_TRUE(listing.is_object() && listing.contains("selectionId")) << listing;
  auto held = member_call(65533, 2 /* stop */, "userInitiated");
  ASSERT_FALSE(held) << "the completed sign-in is the member's until its organisation step";
  const auto selected = says(R"({"type":"selectTenant","selectionId":")" +
                             listing.value("selectionId", "") + R"(","accountId":"org-2"})");
  EXPECT_EQ(selected.value("code", ""), "NotPermitted") << selected;
  // Ended with the refusal: the first stop is taken.
  auto stopped = member_call(65533, 2 /* stop */, "userInitiated");
  EXPECT_TRUE(stopped) << (stopped ? "" : stopped.error().description) << kit().why("e");
  finish();
}

// Root's `orvane sign-in`, round after round, while a member sends stops, begins and refused
// starts without pause on its whole share of the channel's connections: every round reaches the
// browser step and completes (the flood begins on a stopped tunnel and ends once the address is
// printed: a member may stop a tunnel no sign-in holds, as once root's sign-in is stored).
TEST_F(E2eAuth, RootsSignInCompletesWhileAMemberFloodsStopsStartsAndBegins) {
  service_ = true;
  dev_ = "e";
  ASSERT_NO_FATAL_FAILURE(start({"pkce"}, false, {}, {"e"}, {}, {"--after-stop", "service"}));
  ASSERT_TRUE(idp_test("/test/login-as", {{"account", "alice"}}));
  const auto home = kit().state_dir() / "provider-e";
  for (const auto& dir : {kit().state_dir(), home, home / "run"}) {
    fs::permissions(dir, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  }
  const auto* channel = ::getgrnam("orvane");
  const gid_t group = channel ? channel->gr_gid : ::getegid();
  namespace ipc = orvane::host::ipc;
  const auto frames =
      ipc::encode_frame(2, 1, "userInitiated") +
      ipc::encode_frame(
          3, 1, "\x01" R"({"type":"beginSsoAuth","attemptId":"m","intent":"profileRegistration"})") +
      ipc::encode_frame(1, 1,
                        orvane::host::encode_dictionary(
                            {{"setupKey", "00000000-0000-4000-8000-00000000000e"}}));
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Root's own stop first: a member may stop a tunnel no sign-in holds, and would end the
    // provider under root's next command.
    if (round > 0) {
      auto down = ns().run(orvane({"down", "--json"}));
      ASSERT_TRUE(down.ok()) << down.output << kit().why("e");
    }
    wait_idle();
    auto flood = ipc::support::flood_frames(home / "run" / "provider.sock", 65534, group, 8, frames);
    ASSERT_TRUE(flood.wait_ticks(1, 60s));
    const auto url = await_sign_in_url(orvane({"sign-in", "--json"}));
    flood.kill();
    ASSERT_EQ(url.rfind(idp_url_ + "/auth?", 0), 0u) << url << kit().why("e");
    const auto page = browse(url);
    auto [status, answer] = end_sign_in();
    ASSERT_EQ(status, 0) << answer << "\nbrowser: " << page.output << kit().why("e");
    EXPECT_EQ(answer.value("ok", false), true) << answer;
  }
  ASSERT_NO_FATAL_FAILURE(expect_connects());
  finish();
}

}  // namespace
}  // namespace auth_cases
}  // namespace e2e
