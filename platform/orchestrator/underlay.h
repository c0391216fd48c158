// The physical underlay the core's sockets are bound to: one protector for the sign-in owner and
// one for the datapath, the sign-in generation their sockets belong to, and the start failures
// met on the way (kept so a cancel can still give the operating system its own error object).
//
// Its state is strand-only but for the protector references (the underlay box's lock, taken
// inside the session references where both are held) and the failure record (a leaf lock), which
// the core's callback threads read. A protector the host invalidates is handed to the listener on
// the strand; the underlay never calls into the objects that use it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/orchestrator/core_seam.h"
#include "platform/orchestrator/network/adapter_records.h"
#include "platform/orchestrator/network/error_mapping.h"
#include "platform/orchestrator/network/tunnel_configuration.h"
#include "platform/provider/start_gate.h"

namespace orvane::provider {

class Underlay : public std::enable_shared_from_this<Underlay> {
 public:
  // Hears, on the strand, of a protector the host invalidated.
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual boost::asio::awaitable<void> authUnderlayInvalidated(
        std::shared_ptr<ExitUnderlayProtector> source) = 0;
    virtual boost::asio::awaitable<void> datapathUnderlayInvalidated(
        std::shared_ptr<ExitUnderlayProtector> source) = 0;
  };
  struct Options {
    boost::asio::any_io_executor strand;
    // Options of a fresh protector; absent: the hooks below stand in and nothing is replaced.
    std::function<ExitUnderlayProtector::Options()> protector;
    std::function<boost::asio::awaitable<CoreResult<void>>()> prepareAuth;
    std::function<boost::asio::awaitable<CoreResult<void>>()> prepareDatapath;
    std::function<bool(std::int32_t)> protectAuthSocket;
  };

  Underlay(Options options, std::weak_ptr<Listener> listener);

  bool ownsProtectors() const { return static_cast<bool>(options_.protector); }
  std::uint64_t authGeneration();

  // Prepares the sign-in protector and moves the sign-in generation on: sockets of older sign-in
  // clients are refused from here on.
  boost::asio::awaitable<CoreResult<void>> prepareAuth();
  boost::asio::awaitable<CoreResult<void>> prepareDatapath();

  // The core's callback threads.
  bool protectAuth(std::int32_t fd, std::uint64_t generation);
  // Only when the underlay owns protectors; `ownership` tests the datapath session.
  bool protectDatapath(std::int32_t fd, const std::string& session, TunnelOwnership& ownership);

  // Invalidation (strand). True when `source` was the current sign-in protector: it is stopped,
  // replaced by a fresh one, and the sign-in generation moved on.
  bool replaceInvalidatedAuth(const std::shared_ptr<ExitUnderlayProtector>& source);
  bool isDatapathProtector(const std::shared_ptr<ExitUnderlayProtector>& source);
  // Puts a fresh datapath protector in place of `source` and stops it.
  void replaceDatapathProtector(const std::shared_ptr<ExitUnderlayProtector>& source);
  std::shared_ptr<ExitUnderlayProtector> datapathProtector();

  // The provider's form of a network-side failure, remembered with the failure itself.
  Error networkFailure(StartFailure failure);
  host::ipc::Error startErrorObject(const Error& error) const;
  bool completeStart(const std::shared_ptr<StartCompletionGate>& gate, const Error& error) const;

  // Stops both protectors for good; no preparation succeeds afterwards.
  void stop();
  bool stopped() const { return stopped_; }

 private:
  std::shared_ptr<ExitUnderlayProtector> makeProtector(bool datapath);
  boost::asio::awaitable<CoreResult<std::shared_ptr<ExitUnderlayProtector>>> preparedProtector(
      bool datapath);

  Options options_;
  std::weak_ptr<Listener> listener_;
  UnderlayRefsBox refs_;
  bool stopped_ = false;  // strand only
  mutable std::mutex failureLock_;
  std::vector<std::pair<Error, StartFailure>> failures_;
};

}  // namespace orvane::provider
