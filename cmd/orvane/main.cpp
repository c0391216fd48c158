// The command line of the client. Until the provider can bring a tunnel up, its main job is a
// self-check that runs the parts that exist, end to end and in memory, and says so plainly.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "app/config/tenant_config.h"
#include <spdlog/sinks/stdout_sinks.h>

#include "app/log/app_group_log.h"
#include "cmd/orvane/self_check.h"
#include "lib/log/log.h"

namespace {

constexpr const char* kUsage =
    "usage: orvane [self-check | version | help | provider ... | status | up | down | tenant ... | sign-in | sign-out | second-factor ...]\n"
    "  self-check  run the built parts of the client in memory and report each step\n"
    "  version     print the version\n"
    "  provider    talk to the provider process (orvane provider help)\n"
    "  status, up, down, tenant list, tenant switch ID  drive the tunnel (--json)\n"
    "  sign-in [--tenant ACCOUNT], sign-out             sign in through the browser, or out\n"
    "  second-factor status|prove --code-file F|cancel  the second factor a held sign-in waits for\n";

}  // namespace

namespace orvane::cmd {
int run_provider_command(int argc, char** argv);
int run_app_command(int argc, char** argv);
int run_signin_command(int argc, char** argv);
}

int main(int argc, char** argv) {
  // What the libraries log goes to standard error: standard output carries the commands' answers
  // alone, so `--json` output stays one readable document.
  {
    logging::Options options;
    options.subsystem = "orvane";
    options.to_stdout = false;
    options.to_syslog = false;
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    sink->set_pattern("%Y-%m-%dT%H:%M:%S.%f%z %l [%n] %v");
    options.extra_sinks.push_back(std::move(sink));
    logging::init(std::move(options));
  }
  // The application's log file mirrors what this process logs, in its app group's container
  // (nothing is written when the group has no container for this user).
  if (auto config = orvane::app::TenantConfig::fromMainBundle()) {
    orvane::app::AppGroupLogWriter::shared().configure(config->appGroupID(),
                                                       orvane::app::OrvaneLogProcess::app);
  }
  const std::string_view command = argc > 1 ? argv[1] : "self-check";
  if (command == "provider") return orvane::cmd::run_provider_command(argc - 2, argv + 2);
  if (int status = orvane::cmd::run_app_command(argc, argv); status >= 0) return status;
  if (int status = orvane::cmd::run_signin_command(argc, argv); status >= 0) return status;
  if (argc > 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (command == "self-check") return orvane::cmd::run_self_check() ? 0 : 1;
  if (command == "version") {
    std::printf("orvane %s\n", ORVANE_VERSION);
    return 0;
  }
  if (command == "help" || command == "--help" || command == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::fputs(kUsage, stderr);
  return 2;
}
