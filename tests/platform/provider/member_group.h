// The group these tests' members belong to and the channel's group they reach the provider by: a
// real group of the test program's own, never root's (a member with gid 0 could reach what only
// root's group may, and hide a refusal the test means to see).
#pragma once

#include <grp.h>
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

// Without root no group can be made and no member can be run: the tests that run members skip,
// and the rest use this user's own group, as a channel made without root has.
inline gid_t member_gid() { return ::geteuid() == 0 ? member_group().gid() : ::getegid(); }
inline std::string member_group_name() {
  if (::geteuid() == 0) return member_group().name();
  const auto* g = ::getgrgid(::getegid());
  return g ? g->gr_name : std::to_string(::getegid());
}

}  // namespace provider_test
