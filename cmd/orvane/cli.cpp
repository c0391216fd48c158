#include "cmd/orvane/cli.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "app/runtime/continuous_clock.h"
#include "cmd/orvane/provider_paths.h"
#include "host/notify/notifier.h"
#include "host/storage/containers.h"
#include "host/vpn/configuration_files.h"
#include "lib/utf8/utf8.h"

namespace orvane::cmd {

using namespace std::chrono_literals;

std::optional<std::string> Args::value(std::string_view flag) const {
  for (const auto& [name, value] : values) {
    if (name == flag) return value;
  }
  return std::nullopt;
}

std::optional<Args> parse_args(const std::vector<std::string>& args,
                               const std::vector<std::string_view>& value_flags,
                               std::string& error) {
  Args out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--json") {
      out.json = true;
    } else if (arg == "--help" || arg == "-h") {
      out.help = true;
    } else if (arg == "--timeout") {
      if (i + 1 == args.size()) return error = "--timeout needs a number of seconds", std::nullopt;
      const std::string& text = args[++i];
      char* end = nullptr;
      const long seconds = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || seconds < 1 || seconds > 3600) {
        return error = "--timeout takes a whole number of seconds from 1 to 3600, not \"" +
                       clean(text, 64) + "\"",
               std::nullopt;
      }
      out.timeout = std::chrono::seconds(seconds);
    } else if (arg.starts_with("-") && arg.size() > 1) {
      bool known = false;
      for (auto flag : value_flags) known = known || arg == flag;
      if (!known) return error = "unknown option " + clean(arg, 64), std::nullopt;
      if (i + 1 == args.size()) return error = clean(arg, 64) + " needs a value", std::nullopt;
      // A file's name is bytes, as the system has it; every other value is text.
      if (!arg.ends_with("-file") && !utf8::is_valid(args[i + 1])) {
        return error = "the value of " + arg + " is not UTF-8 text", std::nullopt;
      }
      out.values.emplace_back(arg, args[++i]);
    } else if (!utf8::is_valid(arg)) {
      return error = "the argument \"" + clean(utf8::make_valid(arg), 64) + "\" is not UTF-8 text",
             std::nullopt;
    } else {
      out.positional.push_back(arg);
    }
  }
  return out;
}

int Output::done(const Json& document, const std::string& text) const {
  if (json_) {
    std::printf("%s\n", document.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
  } else if (!text.empty()) {
    std::printf("%s\n", text.c_str());
  }
  std::fflush(stdout);
  return 0;
}

int Output::fail(const std::string& sentence, Json extra, int code) const {
  if (json_) {
    Json document{{"ok", false}, {"error", sentence}};
    for (auto& [key, value] : extra.items()) document[key] = value;
    std::printf("%s\n", document.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    std::fflush(stdout);
  } else {
    std::fprintf(stderr, "orvane: %s\n", sentence.c_str());
  }
  return code;
}

void Output::note(const std::string& text) const {
  if (!json_) std::fprintf(stderr, "%s\n", text.c_str());
}

struct CommandSession::Watchdog {
  Watchdog(std::chrono::steady_clock::time_point deadline, std::chrono::seconds limit, bool json)
      : thread([this, deadline, limit, json] {
          std::unique_lock lock(mutex);
          // A grace beyond the limit: the loop's own check answers first when it can.
          if (cv.wait_until(lock, deadline + 5s, [this] { return ended; })) return;
          const std::string sentence = "no answer from the provider within " +
                                       std::to_string(limit.count()) +
                                       " s; try again, or give more time with --timeout SECONDS";
          if (json) {
            std::printf("%s\n", Json{{"ok", false}, {"error", sentence}}.dump().c_str());
            std::fflush(stdout);
          } else {
            std::fprintf(stderr, "orvane: %s\n", sentence.c_str());
          }
          ::_exit(kFailed);
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    cv.notify_all();
    thread.join();
  }
  std::mutex mutex;
  std::condition_variable cv;
  bool ended = false;
  std::thread thread;
};

CommandSession::CommandSession(app::TenantConfig config, std::chrono::seconds limit, bool json,
                               bool coordinator)
    : config_(std::move(config)),
      roots_(host::HostRoots::from_environment()),
      limit_(limit),
      deadline_(std::chrono::steady_clock::now() + limit) {
  auto programs = provider_programs(config_);
  providerSearch_ = programs.searched;
  if (!programs.refusal.empty()) providerSearch_ = {programs.refusal};
  host::vpn::LinuxVpnServiceOptions options;
  options.providers = std::move(programs.commands);
  service_ = std::make_shared<host::vpn::LinuxVpnService>(
      roots_, std::move(options), std::make_shared<host::notify::FileNotifier>(roots_));
  manager_ = app::VPNManager::create(io_.get_executor(), service_, app::ContinuousClock::shared(),
                                     config_);
  // A hand-over between providers is never the user's to see: a read it cut off is asked of the
  // next provider before anything is reported.
  manager_->setRepeatsReadsAfterHandOver(true);
  client_ = std::make_shared<app::TunnelCoreClient>(manager_);
  if (coordinator) {
    auto defaults = host::storage::UserDefaults::standard(roots_, ::getuid(), config_.bundleIDBase);
    if (defaults) {
      // One second between the attempts of a sign-out's On-Demand switch-off.
      coordinator_ = app::AuthSessionCoordinator::make(io_.get_executor(), *defaults, 1s);
      coordinator_->setVpnManager(manager_);
      manager_->setSessionValidator(coordinator_);
    }
  }
  watchdog_ = std::make_unique<Watchdog>(deadline_, limit_, json);
}

CommandSession::~CommandSession() {
  coordinator_.reset();
  client_.reset();
  manager_.reset();
  io_.restart();
  io_.poll();
  // The service shuts its channel down before it joins its threads: nothing waits on a
  // provider that does not answer.
  service_.reset();
  watchdog_.reset();
}

void CommandSession::checkDeadline() const {
  if (std::chrono::steady_clock::now() >= deadline_) throw TimedOut{limit_};
}

void CommandSession::runUntil(const std::function<bool()>& done) {
  while (!done()) {
    checkDeadline();
    io_.restart();
    io_.run_one_until(deadline_);
  }
}

namespace {

std::string configurationList(CommandSession& s) {
  auto files = s.service().configuration_files();
  std::string out;
  if (!files) return out;
  for (const auto& file : *files) {
    const auto* protocol = file.configuration ? file.configuration->providerProtocol() : nullptr;
    if (protocol && protocol->providerBundleIdentifier != s.manager().providerBundleIdentifier()) {
      continue;
    }
    out += (out.empty() ? "" : ", ") + file.path.string();
  }
  return out;
}

}  // namespace

std::string plainWords(std::string text) {
  static const std::pair<std::string_view, std::string_view> kWords[] = {
      {"transport connect failed (endpoint withheld)",
       "the connection was refused or could not be made"},
      {"failed to resolve (endpoint withheld)", "its name did not resolve"},
      {"no addresses resolved (endpoint withheld)", "its name resolved to no address"},
      {" (endpoint withheld)", ""},
  };
  for (const auto& [from, to] : kWords) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

std::string lowerFirst(std::string sentence) {
  if (sentence.size() > 1 && sentence[0] >= 'A' && sentence[0] <= 'Z' && sentence[1] >= 'a' &&
      sentence[1] <= 'z') {
    sentence[0] = static_cast<char>(sentence[0] - 'A' + 'a');
  }
  if (!sentence.empty() && sentence.back() == '.') sentence.pop_back();
  return sentence;
}

std::string explain(CommandSession& s, const app::AppError& error) {
  if (const auto* vpn = std::get_if<app::VPNManagerError>(&error)) {
    switch (*vpn) {
      case app::VPNManagerError::ambiguousConfiguration:
        return "more than one Orvane VPN configuration is saved (" + configurationList(s) +
               "): keep one, removing the others with `orvane config remove ID` (see `orvane "
               "config list`)";
      case app::VPNManagerError::stopTimeout:
        return "the tunnel did not stop within " +
               std::to_string(app::VPNManager::stopWait.count()) +
               " s: the provider may be busy; see its log " +
               (s.roots().state / "log" / "provider.log").string() + " and try `orvane down` again";
      case app::VPNManagerError::settleTimeout:
        return "the tunnel did not come up in time; see `orvane status` and the provider's log " +
               (s.roots().state / "log" / "provider.log").string();
      case app::VPNManagerError::tunnelNotRunning:
        return "the tunnel is not running: start it with `orvane up`";
      case app::VPNManagerError::notConfigured:
      case app::VPNManagerError::managerNotLoaded:
        return "this device has no VPN configuration yet: run `orvane up --setup-key-file FILE` "
               "or `orvane sign-in`";
      default:
        break;
    }
  }
  if (const auto* platform = std::get_if<app::PlatformError>(&error)) {
    if (auto it = platform->user_info.find("reason");
        it != platform->user_info.end() && it->second == "noProgram") {
      std::string where;
      for (const auto& path : s.providerSearch()) where += (where.empty() ? "" : ", ") + path;
      if (!s.providerSearch().empty() &&
          s.providerSearch()[0].starts_with("the provider program")) {
        return s.providerSearch()[0];
      }
      return "no provider program beside orvane (looked in " + where + ")";
    }
    if (platform->domain == host::ipc::kDomain) {
      return "the provider closed its channel or did not answer (" +
             clean(platform->description, 200) + "); see its log " +
             (s.roots().state / "log" / "provider.log").string();
    }
  }
  if (std::holds_alternative<app::ProviderMessageReplyTimeout>(error)) {
    return "the provider did not answer in time; see its log " +
           (s.roots().state / "log" / "provider.log").string();
  }
  return lowerFirst(plainWords(clean(app::describe(error), 1000)));
}

std::optional<std::string> providerUnreachable(CommandSession& s, std::string* state) {
  auto probe = s.service().probe();
  // A provider that ends (its tunnel stopped, or told to end) holds the lock without answering
  // until it is gone, and the next one, if any, answers: that is a hand-over, not a fault. Only
  // one that answers nothing for the whole wait is named as not answering.
  for (int round = 0; round < 3 && probe.kind == host::vpn::ProviderProbe::Kind::notAnswering;
       ++round) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        s.deadline() - std::chrono::steady_clock::now() - std::chrono::seconds(1));
    const bool gone = s.service().wait_provider_gone(
        std::clamp<std::chrono::milliseconds>(left, std::chrono::milliseconds(0), kHandOverWait));
    probe = s.service().probe();
    if (!gone) break;
  }
  // A channel this user may not use says nothing of the tunnel: never "disconnected".
  if (probe.kind == host::vpn::ProviderProbe::Kind::refused && probe.refusal) {
    if (state) *state = "permissionDenied";
    return lowerFirst(probe.refusal->description);
  }
  if (probe.kind == host::vpn::ProviderProbe::Kind::full) {
    if (state) *state = "channelFull";
    return lowerFirst(s.service().channel_full_error(probe).description);
  }
  if (probe.kind != host::vpn::ProviderProbe::Kind::notAnswering) return std::nullopt;
  if (state) *state = "notAnswering";
  return lowerFirst(s.service().not_answering_error(probe.pid).description);
}

std::optional<std::string> loadExisting(CommandSession& s, bool& configured) {
  auto loaded = s.run(s.manager().loadExistingTunnelPreference());
  if (!loaded) return explain(s, loaded.error());
  configured = *loaded;
  return std::nullopt;
}

std::optional<std::string> loadEnsuring(CommandSession& s) {
  // Two commands that find no configuration must not both create one: the folder is held from
  // the listing to the save.
  const bool held = s.service().hold_configurations();
  auto loaded = s.run(s.manager().loadTunnelPreference());
  if (held) s.service().release_configurations();
  if (!loaded) return explain(s, loaded.error());
  return std::nullopt;
}

std::chrono::seconds limitOf(const Args& args, std::chrono::seconds fallback) {
  return args.timeout.value_or(fallback);
}

}  // namespace orvane::cmd
