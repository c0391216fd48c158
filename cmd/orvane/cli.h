// What every command of the command line shares: its options, how it answers (sentences on a
// terminal, one JSON document under --json, for failures too), the cleaning of text that came
// over the provider channel, and a session of the application library whose every wait is
// bounded by the command's time limit.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "app/auth_session/auth_session_coordinator.h"
#include "app/config/tenant_config.h"
#include "app/core_client/app_error.h"
#include "app/vpn/tunnel_core_client.h"
#include "app/vpn/vpn_manager.h"
#include "host/storage/host_roots.h"
#include "host/vpn/linux_vpn_service.h"

namespace orvane::cmd {

using Json = nlohmann::ordered_json;

// Exit codes: 0 done, 1 failed (the message says what and what to do), 2 wrong usage.
inline constexpr int kFailed = 1;
inline constexpr int kWrongUsage = 2;

// A command's parsed arguments. Flags that take a value are named by the command; any other
// flag is refused by name.
struct Args {
  bool json = false;
  bool help = false;
  std::optional<std::chrono::seconds> timeout;
  std::vector<std::pair<std::string, std::string>> values;  // --flag VALUE
  std::vector<std::string> positional;

  std::optional<std::string> value(std::string_view flag) const;
};

// Parses `args`; on a refusal writes the sentence to `error`.
std::optional<Args> parse_args(const std::vector<std::string>& args,
                               const std::vector<std::string_view>& value_flags,
                               std::string& error);

// Text that came from outside (the provider, a file) made safe for a terminal: control
// characters and escape sequences become '?', and it is cut at `max` bytes.
std::string clean(std::string_view text, std::size_t max = 4096);

// How a command answers.
class Output {
 public:
  explicit Output(bool json) : json_(json) {}
  bool json() const { return json_; }
  // A success: `text` on standard output, or the document.
  int done(const Json& document, const std::string& text) const;
  // A failure: "orvane: <sentence>" on standard error, or {"ok":false,"error":...} with `extra`.
  int fail(const std::string& sentence, Json extra = Json::object(), int code = kFailed) const;
  // A line of progress that is not the answer (standard error; nothing under --json).
  void note(const std::string& text) const;

 private:
  bool json_;
};

// The command's limit ran out while it waited.
struct TimedOut {
  std::chrono::seconds limit;
};

// The application library as a command uses it: the VPN service, the manager, the
// provider-backed core client and, when asked for, the sign-in coordinator, all on this thread.
class CommandSession {
 public:
  CommandSession(app::TenantConfig config, std::chrono::seconds limit, bool json,
                 bool coordinator = false);
  ~CommandSession();

  // Runs `operation` to its end; throws TimedOut when the command's limit passes first.
  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    auto out = std::make_shared<std::optional<T>>();
    boost::asio::co_spawn(
        io_,
        [out, op = std::move(operation)]() mutable -> boost::asio::awaitable<void> {
          out->emplace(co_await std::move(op));
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    runUntil([&out] { return out->has_value(); });
    return std::move(**out);
  }
  // Runs the loop until `done`; throws TimedOut when the limit passes first.
  void runUntil(const std::function<bool()>& done);
  // Throws TimedOut when the limit has passed.
  void checkDeadline() const;
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }
  std::chrono::seconds limit() const { return limit_; }

  const app::TenantConfig& config() const { return config_; }
  const host::HostRoots& roots() const { return roots_; }
  boost::asio::io_context& io() { return io_; }
  host::vpn::LinuxVpnService& service() { return *service_; }
  app::VPNManager& manager() { return *manager_; }
  std::shared_ptr<app::TunnelCoreClient> client() { return client_; }
  app::AuthSessionCoordinator* coordinator() { return coordinator_.get(); }
  // Where the looked-for provider program was searched, for a message.
  const std::vector<std::string>& providerSearch() const { return providerSearch_; }

 private:
  app::TenantConfig config_;
  host::HostRoots roots_;
  std::chrono::seconds limit_;
  std::chrono::steady_clock::time_point deadline_;
  boost::asio::io_context io_;
  std::vector<std::string> providerSearch_;
  std::shared_ptr<host::vpn::LinuxVpnService> service_;
  std::shared_ptr<app::VPNManager> manager_;
  std::shared_ptr<app::TunnelCoreClient> client_;
  std::shared_ptr<app::AuthSessionCoordinator> coordinator_;
  // Ends the process when a wait outside the loop (a launch, a connection) outlasts the limit.
  struct Watchdog;
  std::unique_ptr<Watchdog> watchdog_;
};

// The engine's redacted words as a person reads them: the management URL is named beside them,
// so "(endpoint withheld)" says nothing; keys and tokens never appear in them.
std::string plainWords(std::string text);

// A sentence of the service's own ("The VPN configuration ...") as the rest of a message.
std::string lowerFirst(std::string sentence);

// An application error as a person reads it: what failed and what to do next.
std::string explain(CommandSession& session, const app::AppError& error);

// How long a provider that holds the channel without answering is waited for before it is named:
// one that ends takes a moment to let the channel go.
inline constexpr std::chrono::milliseconds kHandOverWait{5000};

// The provider's state before a command relies on it: nullopt when it answers or no provider
// runs; otherwise the sentence of one that holds the channel without answering, of a channel
// this user may not use, or of one that refused this user because its channel is full.
// `state`, when given, takes the refusal's label ("notAnswering", "permissionDenied",
// "channelFull").
std::optional<std::string> providerUnreachable(CommandSession& session,
                                               std::string* state = nullptr);

// Loads the configuration as a command needs it; the failure's sentence otherwise.
std::optional<std::string> loadExisting(CommandSession& session, bool& configured);
std::optional<std::string> loadEnsuring(CommandSession& session);

// The command's default limit, changed by --timeout.
std::chrono::seconds limitOf(const Args& args, std::chrono::seconds fallback);

}  // namespace orvane::cmd
