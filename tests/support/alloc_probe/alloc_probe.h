// Allocation figures for cost tests: what a piece of work allocates, counted rather than timed, so
// that a loaded machine cannot change the verdict. Linking this library replaces the program's
// global operator new and delete (malloc underneath), except in a sanitised build, whose run time
// owns them: there nothing is counted, and `counting()` is false.
#pragma once

#include <cstddef>
#include <string_view>

namespace support::alloc_probe {

// False in a sanitised build: the figures below stay zero, and tests skip what they bound.
bool counting();

// What the calling thread allocated since the scope began.
class Scope {
 public:
  Scope();
  std::size_t count() const;
  std::size_t bytes() const;
  std::size_t largest() const;

 private:
  std::size_t count_;
  std::size_t bytes_;
};

// The largest single allocation made, from now on, on threads whose full name (async's
// set_thread_name) starts with `prefix`: the runtime that does the work, and not a server in the
// same program. Allocations below 4 KiB are not looked at.
void watch_threads(std::string_view prefix);
std::size_t largest_on_watched_threads();

}  // namespace support::alloc_probe
