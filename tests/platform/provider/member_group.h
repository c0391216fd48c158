// The group these tests' members belong to and the channel's group they reach the provider by: a
// real group of the test program's own, never root's (a member with gid 0 could reach what only
// root's group may, and hide a refusal the test means to see).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "tests/support/other_user.h"

namespace provider_test {

inline const support::TestGroup& member_group() {
  // Made once per test program and removed as it exits; a forked child that exits through
  // `exit` leaves it to the process that made it.
  struct Held {
    pid_t owner = ::getpid();
    std::optional<support::TestGroup>* group = new std::optional<support::TestGroup>();
    Held() {
      std::string why;
      *group = support::TestGroup::make("orvt-prov", &why);
      if (!*group) {
        std::fprintf(stderr, "cannot make the members' group: %s (run these tests as root)\n",
                     why.c_str());
        std::abort();
      }
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      if (::getpid() == owner) delete group;
    }
  };
  static Held held;
  return **held.group;
}

inline gid_t member_gid() { return member_group().gid(); }
inline std::string member_group_name() { return member_group().name(); }

}  // namespace provider_test
