#include "lib/async/select.h"

#include <random>

namespace async::detail {

std::size_t random_index(std::size_t count) {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, count - 1)(generator);
}

}  // namespace async::detail
