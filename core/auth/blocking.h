// File and store calls of an operation run on the core's blocking pool, never on a runtime
// worker. The job holds the operation's claim until it ends, so that an aborted operation does
// not free the facade's flag while its write is still running.
#pragma once

#include <type_traits>
#include <utility>

#include "core/auth/auth_client.h"
#include "core/client/runtime/core_runtime.h"

namespace orvane::auth {

template <typename F>
auto blocking(OperationClaim claim, F body) -> Task<std::invoke_result_t<F&>> {
  auto job = [claim = std::move(claim), body = std::move(body)]() mutable { return body(); };
  auto task = runtime::spawn_blocking(std::move(job));
  co_return co_await std::move(task);
}

}  // namespace orvane::auth
