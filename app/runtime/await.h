// Awaiting an operation in two statements, the form every coroutine of the app layer uses.
//
// GCC 12 destroys some temporaries of a co_await expression twice: an argument built inside
// `co_await f(...)` (a lambda, a std::function, a copied record) lives across the suspension and
// is destroyed again when the frame resumes. So the operation is first built in a statement of its
// own, where those temporaries end before anything suspends, and only the named operation is
// awaited:
//
//   ORVANE_AWAIT(auto saved, save(configuration));      // auto saved = co_await save(...);
//   ORVANE_AWAIT_DISCARD(async::sleep_for(clock, step));  // co_await async::sleep_for(...);
//
// Each expands to two statements, so it stands only where a declaration may.
#pragma once

#include <utility>

#define ORVANE_AWAIT_JOIN_(a, b) a##b
#define ORVANE_AWAIT_NAME_(line) ORVANE_AWAIT_JOIN_(orvane_awaiting_, line)

#define ORVANE_AWAIT(declaration, ...)               \
  auto ORVANE_AWAIT_NAME_(__LINE__) = (__VA_ARGS__); \
  declaration = co_await std::move(ORVANE_AWAIT_NAME_(__LINE__))

#define ORVANE_AWAIT_DISCARD(...)                    \
  auto ORVANE_AWAIT_NAME_(__LINE__) = (__VA_ARGS__); \
  (void)co_await std::move(ORVANE_AWAIT_NAME_(__LINE__))
