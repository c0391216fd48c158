/*
 * Keeps the current uid in a thread-local value, which scopes replace and restore and the
 * one-argument `on_behalf_executor` captures.
 */
#include "lib/async/on_behalf.h"

namespace async {

namespace {
thread_local std::optional<std::uint32_t> current;
}  // namespace

std::optional<std::uint32_t> on_behalf_of() {
  return current;
}

OnBehalfScope::OnBehalfScope(std::optional<std::uint32_t> uid) : previous_(current) {
  current = uid;
}

OnBehalfScope::~OnBehalfScope() {
  // Scopes must end in reverse order on their own thread, or a stale uid is restored.
  current = previous_;
}

static_assert(boost::asio::execution::is_executor<OnBehalfExecutor>::value);

boost::asio::any_io_executor on_behalf_executor(boost::asio::any_io_executor inner,
                                                std::uint32_t uid) {
  return OnBehalfExecutor(std::move(inner), uid);
}

boost::asio::any_io_executor on_behalf_executor(boost::asio::any_io_executor inner) {
  // Read now, not when a handler runs, so the calling thread's uid counts.
  if (!current) return inner;
  return OnBehalfExecutor(std::move(inner), *current);
}

}  // namespace async
