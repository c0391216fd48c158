// The session orchestrator over the scripted core, with the host's effects recorded.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <sstream>

#include "lib/async/manual_clock.h"
#include "lib/async/runtime.h"
#include "lib/log/log.h"
#include "platform/orchestrator/orchestrator.h"
#include "tests/support/scripted_core/scripted_core_objects.h"
#include "tests/support/temp_dir.h"

namespace orvane::provider {

using testing::ScriptedCoreFactory;
using testing::ScriptedOp;

// The start completion as the operating system receives it.
struct Completion {
  // Guards `calls` and `error`, since the gate may be answered on a thread of the runtime while
  // the test waits.
  std::mutex mutex;
  std::condition_variable cv;
  int calls = 0;
  std::optional<host::ipc::Error> error;

  std::shared_ptr<StartCompletionGate> gate() {
    // The callback holds a plain pointer to this object, so the Completion must outlive the gate's
    // use.
    return std::make_shared<StartCompletionGate>([this](std::optional<host::ipc::Error> e) {
      std::lock_guard guard(mutex);
      // A count and not a flag, so that a test can show a start was completed exactly once.
      ++calls;
      error = std::move(e);
      cv.notify_all();
    });
  }
  bool waitAnswered() {
    std::unique_lock lock(mutex);
    // Waits in real time, not on the manual clock. The predicate also covers an answer that came
    // before the wait began; false means 30 s passed without one.
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return calls > 0; });
  }
  int answered() {
    std::lock_guard guard(mutex);
    return calls;
  }
};

class OrchestratorTest : public ::testing::Test {
 public:
  // Declared first and therefore destroyed last, after the orchestrator that runs on its executor.
  async::Runtime runtime{"orvane-provider", 2};
  ::support::TempDir dir;
  std::shared_ptr<ScriptedCoreFactory> core = std::make_shared<ScriptedCoreFactory>();
  std::shared_ptr<NetworkSettingsEffectLedger> ledger = std::make_shared<NetworkSettingsEffectLedger>();
  // This operation and the next start out with a successful answer, so a plain start needs no
  // scripting.
  ScriptedOp<std::monostate, Error> underlay{std::monostate{}};
  ScriptedOp<std::vector<std::string>, Error> constructionDns{std::vector<std::string>{"198.18.0.53"}};
  std::atomic<int> facts{0};
  std::atomic<int> cancels{0};
  std::atomic<int> exits{0};
  Completion completion;
  // Built from `completion`, which must stay declared above it. A derived fixture may put its own
  // gate here before a start.
  std::shared_ptr<StartCompletionGate> gate = completion.gate();
  std::shared_ptr<Orchestrator> orchestrator;
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  std::function<void(Orchestrator::Options&)> customize;
  // Guards `applied`, `applyFailure` and `admission` inside the hooks.
  std::mutex hostMutex;
  std::vector<api::TunnelConfig> applied;
  std::optional<Error> applyFailure;
  std::optional<int> tunFd;
  std::function<bool(std::int32_t)> protect = [](std::int32_t) { return true; };
  SsoAdmissionState admission = SsoAdmissionState::makeActive({});

  // Fills the options with recording hooks first and builds the orchestrator last. Most hooks read
  // the fixture's fields when called, so a test can change `tunFd`, `protect` or `applyFailure`
  // after this.
  void SetUp() override {
    // The scripted tenant store stands for one made on disk: a look at the organisations opens
    // only a store whose folder is there.
    std::filesystem::create_directories(dir.path() / "tenants");
    Orchestrator::Options options;
    options.pool = runtime.executor();
    options.core = core;
    options.ledger = ledger;
    options.defaultManagementUrl = "https://mgmt.default.test";
    auto& hooks = options.hooks;
    hooks.containerDirectory = [path = dir.path()]() -> CoreResult<std::filesystem::path> { return path; };
    hooks.prepareDatapathUnderlay = [this]() -> boost::asio::awaitable<CoreResult<void>> {
      auto calling = underlay.callAsync();
      auto r = co_await std::move(calling);
      if (!r) co_return tl::unexpected(r.error());
      co_return CoreResult<void>{};
    };
    hooks.constructionDNS = [this](std::optional<double>) -> boost::asio::awaitable<CoreResult<std::vector<std::string>>> {
      auto calling = constructionDns.callAsync();
      co_return co_await std::move(calling);
    };
    hooks.postFacts = [this] { ++facts; };
    hooks.cancelTunnelWithError = [this](const Error&) { ++cancels; };
    hooks.exitProcess = [this] { ++exits; };
    hooks.applyTunnelSettings = [this](const api::TunnelConfig& config) -> CoreResult<void> {
      std::lock_guard guard(hostMutex);
      // Recorded before the failure is looked at, so `applied` counts attempts, including those
      // that then fail.
      applied.push_back(config);
      if (applyFailure) return tl::unexpected(*applyFailure);
      return {};
    };
    hooks.tunnelDescriptor = [this]() -> std::optional<int> { return tunFd; };
    hooks.protectDatapathSocket = [this](std::int32_t fd) { return protect(fd); };
    hooks.protectAuthSocket = [this](std::int32_t fd) { return protect(fd); };
    hooks.admissionState = [this] {
      std::lock_guard guard(hostMutex);
      return admission;
    };
    options.clock = clock;
    options.appVersion = "1.2.3";
    options.providerBuild = "45";
    options.socketAddress = "org.orvane.desktop.tunnel";
    // Runs after the defaults are set, so a derived fixture can replace any of them, and before
    // the options are moved away.
    if (customize) customize(options);
    orchestrator = Orchestrator::make(std::move(options));
  }
  void TearDown() override {
    // Releases a run still waiting in the core.
    if (orchestrator) runtime.block_on(orchestrator->stopSession());
  }

  void writeLegacyConfig() { std::ofstream(dir.path() / "orvane.cfg") << "{}"; }
  void reconnect() {
    // Hands over the gate before the start runs, so that its outcome has somewhere to go.
    orchestrator->beginStart(gate);
    runtime.block_on(orchestrator->reconnect(""));
  }
  void setupKeyStart() {
    orchestrator->beginStart(gate);
    runtime.block_on(orchestrator->start("https://mgmt.example.test", "planted-setup-key", "laptop"));
  }
  std::shared_ptr<orvane::testing::ScriptedClient> runningClient() {
    // A fatal assertion cannot be used in a function that returns a value, so a wrong count is
    // recorded here and callers check for null themselves.
    EXPECT_EQ(core->clients().size(), 1u);
    return core->clients().empty() ? nullptr : core->clients().front();
  }
};

// Every log line of the process while it lives.
class CapturedLog {
 public:
  CapturedLog() {
    // The sink writes into `text_` by reference, so `text_` is declared before it and outlives it
    // as a member.
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(text_);
    logging::Options options;
    options.to_stdout = false;
    options.to_syslog = false;
    options.level = logging::Level::Trace;
    options.extra_sinks = {sink_};
    logging::init(options);
  }
  // Sets logging up again with default options while `text_` still exists.
  ~CapturedLog() { logging::init({}); }
  std::string text() {
    sink_->flush();
    std::lock_guard guard(mutex_);
    return text_.str();
  }

 private:
  std::mutex mutex_;
  std::ostringstream text_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// The return converts the CoreError into the general Error that the scripted operations take.
inline Error coreFailure(std::string code, std::string message) { return CoreError{std::move(code), std::move(message)}; }

}  // namespace orvane::provider
