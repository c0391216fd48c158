// The scripted core the provider's tests run against: the selection client of a live session,
// a prepared sign-in restore, and the restore hooks, each operation a ScriptedOp.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/provider/core/errors.h"
#include "platform/provider/core/selection_gate.h"
#include "platform/provider/core/sso_restore.h"
#include "tests/support/scripted_core/scripted_op.h"

namespace orvane::testing {

using provider::Error;

// Gives tests the core's side of network selection and of restoring a sign-in. The selection
// client logs a change before asking its scripted operation, so the log shows calls that fail or
// hang too. ScriptedRestoreHooks builds hooks that read its own fields: prepare hands out one
// shared ScriptedPreparedRestore, whose counters then show whether the restore was committed or
// aborted.
inline Error coreError(std::string caseName, std::string message = "scripted") {
  return provider::CoreError{std::move(caseName), std::move(message)};
}

class ScriptedSelectionClient final : public provider::ProviderSelectionClient {
 public:
  using Receipt = contract::SelectionReceiptDTO;
  ScriptedOp<Receipt, Error> select{Receipt::clean()};
  ScriptedOp<Receipt, Error> deselect{Receipt::clean()};
  ScriptedOp<Receipt, Error> deselectAll{Receipt::clean()};
  ScriptedOp<std::vector<provider::NetworkInfo>, Error> list{std::vector<provider::NetworkInfo>{}};

  // append carries meaning for "select" alone; the two deselect calls log it as false.
  struct Call {
    std::string op;
    std::vector<std::string> ids;
    bool append = false;
  };
  std::vector<Call> log() const {
    std::lock_guard guard(mutex_);
    return log_;
  }

  tl::expected<Receipt, Error> selectNetworks(const std::vector<std::string>& ids, bool append) override {
    record({"select", ids, append});
    return select.call();
  }
  tl::expected<Receipt, Error> deselectNetworks(const std::vector<std::string>& ids) override {
    record({"deselect", ids, false});
    return deselect.call();
  }
  tl::expected<Receipt, Error> deselectAllNetworks() override {
    record({"deselectAll", {}, false});
    return deselectAll.call();
  }
  // Not logged, so log() holds selection changes only.
  tl::expected<std::vector<provider::NetworkInfo>, Error> networks() override { return list.call(); }

 private:
  void record(Call call) {
    std::lock_guard guard(mutex_);
    log_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<Call> log_;
};

class ScriptedPreparedRestore final : public provider::SsoPreparedRestore {
 public:
  explicit ScriptedPreparedRestore(std::vector<std::uint8_t> replacement) : replacement_(std::move(replacement)) {}
  std::vector<std::uint8_t> replacementCredentialBytes() override { return replacement_; }
  tl::expected<void, Error> commit() override {
    // Counted before the error check, so commits also includes failed tries.
    ++commits;
    if (commitError) return tl::unexpected(*commitError);
    return {};
  }
  void abort() override { ++aborts; }

  // Stays set after use: each commit fails until the test clears it.
  std::optional<Error> commitError;
  std::atomic<int> commits{0};
  std::atomic<int> aborts{0};

 private:
  std::vector<std::uint8_t> replacement_;
};

// The orchestrator's restore hooks over scripted operations.
struct ScriptedRestoreHooks {
  ScriptedOp<std::shared_ptr<provider::SsoPreparedRestore>, Error> prepare{
      std::shared_ptr<provider::SsoPreparedRestore>{}, Error{provider::Cancelled{}}};
  // The object that prepare answers with, kept here so a test can read its counters or set
  // commitError.
  std::shared_ptr<ScriptedPreparedRestore> prepared;
  std::atomic<bool> ownerCurrent{true};
  std::mutex admissionMutex;
  provider::SsoAdmissionState admission;
  // Guarded by admissionMutex, like admission.
  std::vector<std::vector<std::uint8_t>> prepareInputs;

  explicit ScriptedRestoreHooks(provider::SsoAdmissionState current,
                                std::vector<std::uint8_t> replacement = {'n', 'e', 'x', 't'})
      : prepared(std::make_shared<ScriptedPreparedRestore>(std::move(replacement))), admission(std::move(current)) {
    // Replaces the null restore that prepare was built with, so hooks succeed unless a test
    // scripts otherwise.
    prepare.answer(prepared);
  }
  void setAdmission(provider::SsoAdmissionState next) {
    std::lock_guard guard(admissionMutex);
    admission = std::move(next);
  }

  // The lambdas capture this, so the object must outlive the returned hooks and any coroutine they
  // started.
  provider::SsoRestoreHooks hooks() {
    provider::SsoRestoreHooks h;
    h.prepare = [this](std::vector<std::uint8_t> bytes)
        -> boost::asio::awaitable<tl::expected<std::shared_ptr<provider::SsoPreparedRestore>, Error>> {
      {
        // Unlocked before the co_await: a hanging prepare must not keep the mutex, or setAdmission
        // and admissionStillCurrent would block with it.
        std::lock_guard guard(admissionMutex);
        prepareInputs.push_back(bytes);
      }
      auto calling = prepare.callAsync();
      co_return co_await std::move(calling);
    };
    h.ownerStillCurrent = [this]() -> boost::asio::awaitable<bool> { co_return ownerCurrent.load(); };
    h.admissionStillCurrent = [this]() -> boost::asio::awaitable<provider::SsoAdmissionState> {
      std::lock_guard guard(admissionMutex);
      co_return admission;
    };
    return h;
  }
};

}  // namespace orvane::testing
