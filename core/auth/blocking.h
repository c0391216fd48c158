// File and store calls of an operation run on the core's blocking pool, never on a runtime
// worker. The job holds the operation's claim until it ends, so that an aborted operation does
// not free the facade's flag while its write is still running.
#pragma once

#include <type_traits>
#include <utility>

#include "core/auth/auth_client.h"
#include "core/runtime/core_runtime.h"

namespace orvane::auth {

// The claim goes with the job's end, before the awaiting task resumes, so a finished operation
// never leaves the flag taken behind it.
template <typename F>
auto blocking(OperationClaim claim, F body) -> Task<std::invoke_result_t<F&>> {
  auto job = [claim = std::move(claim), body = std::move(body)]() mutable {
    auto result = body();
    claim.reset();
    return result;
  };
  return runtime::spawn_blocking(std::move(job));
}

}  // namespace orvane::auth
