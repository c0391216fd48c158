/*
 * Prepares, replaces and stops the protectors that sign-in and datapath sockets are bound through,
 * and decides whether a socket may still be bound. Preparation picks or makes a protector under
 * the lock of refs_, waits for it outside that lock, then checks that the slot still holds it
 * before reporting success. Successful sign-in preparations and invalidations move a counter on,
 * so a socket asking with an older number is refused. An invalidation travels from the protector's
 * callback through a forwarder to the strand, and there to the listener. Preparation failures are
 * remembered so that a start can later be completed with the original one.
 */
#include "platform/orchestrator/underlay.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <limits>

#include "lib/log/log.h"
#include "platform/orchestrator/support.h"

namespace orvane::provider {
namespace asio = boost::asio;

namespace {

constexpr double kUnderlayPrepareLimit = 30.0;
constexpr std::size_t kRememberedNetworkFailures = 8;

bool dead(ExitUnderlayPhase phase) {
  return phase == ExitUnderlayPhase::invalidated || phase == ExitUnderlayPhase::stopped;
}

// Lets the invalidation handler be attached once the protector exists.
struct InvalidationForwarder {
  std::mutex lock;
  std::function<void()> onFire;
  // Copies the handler under the lock but calls it after release, so the handler may reach this
  // object again without deadlock. With no handler attached it does nothing.
  void fire() {
    std::function<void()> f;
    {
      std::lock_guard guard(lock);
      f = onFire;
    }
    if (f) f();
  }
};

}  // namespace

Underlay::Underlay(Options options, std::weak_ptr<Listener> listener)
    : options_(std::move(options)), listener_(std::move(listener)) {}

std::uint64_t Underlay::authGeneration() {
  return refs_.with([](UnderlayRefs& r) { return r.authGeneration; });
}

// The callback has to exist before the protector it must name, so it holds a forwarder that gets
// its handler afterwards. The handler keeps weak references only; a strong one could keep the
// protector alive through its own callback.
std::shared_ptr<ExitUnderlayProtector> Underlay::makeProtector(bool datapath) {
  auto forwarder = std::make_shared<InvalidationForwarder>();
  auto protector =
      ExitUnderlayProtector::make(options_.protector(), [forwarder] { forwarder->fire(); });
  std::weak_ptr<ExitUnderlayProtector> weakProtector = protector;
  std::weak_ptr<Listener> weakListener = listener_;
  auto strand = options_.strand;
  std::lock_guard guard(forwarder->lock);
  forwarder->onFire = [weakProtector, weakListener, strand, datapath] {
    auto source = weakProtector.lock();
    if (!source) return;
    if (!weakListener.lock()) return;
    // Captures nothing and takes its state as parameters: the coroutine outlives this lambda
    // object, so captures would dangle, while parameters live in the coroutine frame. The listener
    // is locked again because it may die before the strand runs this.
    auto task = [](std::weak_ptr<Listener> weak, std::shared_ptr<ExitUnderlayProtector> source,
                   bool datapath) -> asio::awaitable<void> {
      auto listener = weak.lock();
      if (!listener) co_return;
      if (datapath) {
        auto handling = listener->datapathUnderlayInvalidated(std::move(source));
        co_await std::move(handling);
      } else {
        auto handling = listener->authUnderlayInvalidated(std::move(source));
        co_await std::move(handling);
      }
    };
    asio::co_spawn(strand, task(weakListener, std::move(source), datapath), asio::detached);
  };
  return protector;
}

// The sign-in keeps its protector until it dies (one still preparing is awaited again); the
// datapath takes a fresh one unless its protector is prepared. The replaced one is stopped.
asio::awaitable<CoreResult<std::shared_ptr<ExitUnderlayProtector>>> Underlay::preparedProtector(
    bool datapath) {
  std::shared_ptr<ExitUnderlayProtector> replaced;
  auto protector = refs_.with([&](UnderlayRefs& r) {
    auto& slot = datapath ? r.datapathProtector : r.authProtector;
    // A sign-in protector in the middle of preparing is not dead and is kept, while a datapath one
    // in the same state is not prepared yet and is replaced.
    const bool stale = !slot || (datapath ? !slot->isPrepared() : dead(slot->phase()));
    if (stale) replaced = std::exchange(slot, makeProtector(datapath));
    return slot;
  });
  // Stopped only after the new one is in the slot and the lock of refs_ is released.
  if (replaced) replaced->stop();
  auto preparing = protector->ensurePrepared(kUnderlayPrepareLimit);
  auto prepared = co_await std::move(preparing);
  if (!prepared) {
    if (prepared.error() == ExitUnderlayProtectorError::timeout) {
      logging::logger("CoreAdapter")
          ->error("{} underlay prepare timed out facts={}", datapath ? "datapath" : "auth",
                  describe(protector->lastFacts()));
    }
    // Converts the failure and records it too, so startErrorObject can find it again from the
    // returned error.
    co_return tl::unexpected(networkFailure(prepared.error()));
  }
  co_return protector;
}

asio::awaitable<CoreResult<void>> Underlay::prepareAuth() {
  auto self = shared_from_this();
  if (stopped_) co_return tl::unexpected(Error{CoreAdapterError::noActiveSession()});
  std::shared_ptr<ExitUnderlayProtector> protector;
  if (options_.protector) {
    auto preparing = preparedProtector(false);
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return tl::unexpected(prepared.error());
    protector = std::move(*prepared);
  } else if (options_.prepareAuth) {
    auto preparing = options_.prepareAuth();
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return tl::unexpected(prepared.error());
  }
  // Tested a second time because stop() may have run on the strand while the preparation was
  // suspended.
  if (stopped_) co_return tl::unexpected(Error{CoreAdapterError::noActiveSession()});
  // Fails if the slot changed hands during the wait or the counter is at its maximum; both reach
  // the caller as the same configuration error. With hooks instead of protectors both pointers are
  // null and match. Moving from 4 to 5 makes sockets that still carry 4 stale.
  bool advanced = refs_.with([&](UnderlayRefs& r) {
    if (r.authProtector != protector ||
        r.authGeneration == std::numeric_limits<std::uint64_t>::max())
      return false;
    ++r.authGeneration;
    return true;
  });
  if (!advanced) co_return tl::unexpected(configuration("auth underlay generation overflow"));
  co_return CoreResult<void>{};
}

asio::awaitable<CoreResult<void>> Underlay::prepareDatapath() {
  auto self = shared_from_this();
  if (!options_.protector) {
    if (!options_.prepareDatapath) co_return CoreResult<void>{};
    auto preparing = options_.prepareDatapath();
    co_return co_await std::move(preparing);
  }
  auto preparing = preparedProtector(true);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return tl::unexpected(prepared.error());
  // The wait may have let another call replace the slot, and success must speak for the protector
  // that sockets will be bound through.
  bool same = refs_.with([&](UnderlayRefs& r) { return r.datapathProtector == *prepared; });
  if (!same) co_return tl::unexpected(configuration("datapath underlay replaced during prepare"));
  co_return CoreResult<void>{};
}

bool Underlay::protectAuth(std::int32_t fd, std::uint64_t generation) {
  if (options_.protector) {
    // A sign-in socket is owned by its generation alone: no datapath session is asked.
    struct NoDatapath final : TunnelOwnership {
      bool whileOwner(const std::string&, const std::function<void()>&) override { return false; }
      ConfigureCall beginConfigureCall() override { return {}; }
      void recordAppliedTunnelDNS(const std::vector<std::string>&, const std::string&) override {}
      void storeDeviceAddressLocked(const std::string&) override {}
    } none;
    return provider::protectSocket(
        refs_, fd, UnderlayProtectOwner{UnderlayProtectOwner::Auth{generation}}, none);
  }
  // Generation 0 is never current. The test runs before and after the hook: if a socket of
  // generation 3 is being bound while the counter moves to 4, the answer is false even though the
  // hook succeeded.
  auto current = [&] { return generation != 0 && authGeneration() == generation; };
  if (!current() || !options_.protectAuthSocket) return false;
  bool bound = options_.protectAuthSocket(fd);
  return bound && current();
}

bool Underlay::protectDatapath(std::int32_t fd, const std::string& session,
                               TunnelOwnership& ownership) {
  return provider::protectSocket(
      refs_, fd, UnderlayProtectOwner{UnderlayProtectOwner::Datapath{session}}, ownership);
}

// The counter moves on under the lock before the source is stopped, so older sockets are already
// refused by then. A late notice about a protector no longer in the slot changes nothing and
// returns false. The fresh protector is only put in place here; prepareAuth prepares it.
bool Underlay::replaceInvalidatedAuth(const std::shared_ptr<ExitUnderlayProtector>& source) {
  if (stopped_) return false;
  bool current = refs_.with([&](UnderlayRefs& r) {
    if (r.authProtector != source) return false;
    if (r.authGeneration != std::numeric_limits<std::uint64_t>::max()) ++r.authGeneration;
    return true;
  });
  if (!current) return false;
  source->stop();
  auto fresh = makeProtector(false);
  refs_.with([&](UnderlayRefs& r) { r.authProtector = fresh; });
  return true;
}

bool Underlay::isDatapathProtector(const std::shared_ptr<ExitUnderlayProtector>& source) {
  return refs_.with([&](UnderlayRefs& r) { return r.datapathProtector == source; });
}

// Overwrites the slot without comparing it with the source, which isDatapathProtector can test
// beforehand. The source must not be null.
void Underlay::replaceDatapathProtector(const std::shared_ptr<ExitUnderlayProtector>& source) {
  auto fresh = makeProtector(true);
  refs_.with([&](UnderlayRefs& r) { r.datapathProtector = fresh; });
  source->stop();
}

std::shared_ptr<ExitUnderlayProtector> Underlay::datapathProtector() {
  return refs_.with([](UnderlayRefs& r) { return r.datapathProtector; });
}

Error Underlay::networkFailure(StartFailure failure) {
  Error error = std::holds_alternative<HostDNSError>(failure)
                    ? toProviderError(std::get<HostDNSError>(failure))
                : std::holds_alternative<ExitUnderlayProtectorError>(failure)
                    ? toProviderError(std::get<ExitUnderlayProtectorError>(failure))
                    : std::get<Error>(failure);
  std::lock_guard guard(failureLock_);
  // Keeps the record bounded: a ninth failure drops the oldest of the eight.
  if (failures_.size() == kRememberedNetworkFailures) failures_.erase(failures_.begin());
  failures_.emplace_back(error, std::move(failure));
  return error;
}

host::ipc::Error Underlay::startErrorObject(const Error& error) const {
  std::lock_guard guard(failureLock_);
  // Searches from the newest, so when equal errors were recorded twice the latest failure supplies
  // the object. An error not on record is wrapped as it is.
  for (auto it = failures_.rbegin(); it != failures_.rend(); ++it)
    if (it->first == error) return startGateNSError(it->second);
  return startGateNSError(StartFailure{error});
}

bool Underlay::completeStart(const std::shared_ptr<StartCompletionGate>& gate,
                             const Error& error) const {
  if (!gate) return false;
  return gate->completeWithError(startErrorObject(error));
}

// Sets the flag first, so a sign-in preparation that resumes later gives up. The references are
// copied out under the lock and stopped outside it; the slots keep their stopped protectors.
void Underlay::stop() {
  stopped_ = true;
  std::shared_ptr<ExitUnderlayProtector> auth;
  std::shared_ptr<ExitUnderlayProtector> datapath;
  refs_.with([&](UnderlayRefs& r) {
    if (r.authGeneration != std::numeric_limits<std::uint64_t>::max()) ++r.authGeneration;
    auth = r.authProtector;
    datapath = r.datapathProtector;
  });
  if (auth) auth->stop();
  if (datapath) datapath->stop();
}

}  // namespace orvane::provider
