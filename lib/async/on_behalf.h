// Whom the work running on this thread is done for: the local user whose request it serves, so
// that what the work causes (its log lines) is that user's, whichever component does it. Set by a
// scope on the thread; work begun under it keeps it across its hops when it runs on an executor
// from `on_behalf_executor` (a coroutine keeps it at every resumption) and across `async::hop`,
// which carries the current one to the hop's body. Long-lived work a request merely starts (a
// session, say) is spawned on plain executors and is nobody's.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

namespace async {

// The uid the thread's work is done for, if any.
std::optional<std::uint32_t> on_behalf_of();

// Sets whom the thread's work is for (none: nobody's) until it ends, then restores what was.
class OnBehalfScope {
 public:
  explicit OnBehalfScope(std::optional<std::uint32_t> uid);
  ~OnBehalfScope();
  OnBehalfScope(const OnBehalfScope&) = delete;
  OnBehalfScope& operator=(const OnBehalfScope&) = delete;

 private:
  std::optional<std::uint32_t> previous_;
};

// An executor that runs each of its handlers on behalf of `uid`.
class OnBehalfExecutor {
 public:
  OnBehalfExecutor(boost::asio::any_io_executor inner, std::uint32_t uid)
      : inner_(std::move(inner)), uid_(uid) {}

  template <typename Function>
  void execute(Function&& f) const {
    inner_.execute([uid = uid_, f = std::forward<Function>(f)]() mutable {
      OnBehalfScope scope(uid);
      std::move(f)();
    });
  }
  template <typename Property>
  auto query(const Property& p) const
      -> decltype(boost::asio::query(std::declval<const boost::asio::any_io_executor&>(), p)) {
    return boost::asio::query(inner_, p);
  }
  template <typename Property, typename = decltype(boost::asio::require(
                                   std::declval<const boost::asio::any_io_executor&>(),
                                   std::declval<const Property&>()))>
  OnBehalfExecutor require(const Property& p) const {
    return OnBehalfExecutor(boost::asio::require(inner_, p), uid_);
  }
  template <typename Property, typename = decltype(boost::asio::prefer(
                                   std::declval<const boost::asio::any_io_executor&>(),
                                   std::declval<const Property&>()))>
  OnBehalfExecutor prefer(const Property& p) const {
    return OnBehalfExecutor(boost::asio::prefer(inner_, p), uid_);
  }
  friend bool operator==(const OnBehalfExecutor& a, const OnBehalfExecutor& b) noexcept {
    return a.uid_ == b.uid_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const OnBehalfExecutor& a, const OnBehalfExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  boost::asio::any_io_executor inner_;
  std::uint32_t uid_;
};

// `inner` for work done on behalf of `uid`.
boost::asio::any_io_executor on_behalf_executor(boost::asio::any_io_executor inner,
                                                std::uint32_t uid);
// `inner` for work done on behalf of whomever the current thread's work is for (`inner` itself
// when nobody).
boost::asio::any_io_executor on_behalf_executor(boost::asio::any_io_executor inner);

}  // namespace async
