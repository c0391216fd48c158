// Lookups abandoned at random moments must close each of their sockets exactly once. This test
// program replaces close() for the whole process, so it is a program of its own: every close
// is counted before it reaches the C library, and a close of a number that is not open (the
// trace of a second close) is seen wherever it happens.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/grpc_transport/protected_dns.h"
#include "lib/async/task.h"
#include "tests/core/grpc_transport/test_util.h"

namespace {

using CloseFn = int (*)(int);

struct CloseLedger {
  std::atomic<bool> armed{false};
  std::atomic<int> bad_closes{0};
  std::mutex mutex;
  std::set<int> protected_open;  // sockets shown to the protector and not yet closed
  int protected_closes = 0;
};

CloseLedger& ledger() {
  static auto* l = new CloseLedger();
  return *l;
}

CloseFn real_close() {
  static const auto fn = reinterpret_cast<CloseFn>(::dlsym(RTLD_NEXT, "close"));
  return fn;
}

}  // namespace

extern "C" int close(int fd) {
  auto& l = ledger();
  if (l.armed.load()) {
    std::lock_guard lock(l.mutex);
    if (l.protected_open.erase(fd) != 0) ++l.protected_closes;
  }
  const int saved = errno;
  const int result = real_close()(fd);
  if (result != 0 && errno == EBADF && fd >= 0 && l.armed.load()) l.bad_closes.fetch_add(1);
  if (result == 0) errno = saved;
  return result;
}

namespace orvane::grpc_transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class LedgerProtector final : public SocketProtector {
 public:
  tl::expected<void, ProtectError> protect(int fd) override {
    auto& l = ledger();
    std::lock_guard lock(l.mutex);
    l.protected_open.insert(fd);
    ++protected_count;
    return {};
  }
  int protected_count = 0;  // under the ledger's lock
};

std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

TEST(ProtectedDnsCloseTest, AbandonedLookupsCloseEachSocketExactlyOnce) {
  ASSERT_NE(real_close(), nullptr);
  transport_test::Runtime runtime(4);
  auto protector = std::make_shared<LedgerProtector>();
  // Nothing answers on the loopback's port 53 here (or, where something does, lookups finish
  // early): either way the lookups hold open sockets while they wait.
  auto resolver =
      ProtectedResolver::from_name_servers({asio::ip::make_address("127.0.0.1")}, protector);
  ASSERT_TRUE(resolver);
  ledger().armed = true;
  // The runtime's reactor opens its descriptors on first use: count after one lookup.
  auto warm_up = async::spawn(runtime.io().get_executor(), resolver->resolve("warm.example", 443));
  std::this_thread::sleep_for(2ms);
  warm_up.abort();
  (void)warm_up.join_blocking();
  const auto before = open_descriptors();

  std::mt19937 random(2024);
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<async::Task<tl::expected<std::vector<Endpoint>, ProtectedDnsError>>> lookups;
    for (int i = 0; i < 3; ++i) {
      lookups.push_back(async::spawn(runtime.io().get_executor(),
                                     resolver->resolve("host" + std::to_string(i) + ".example",
                                                       443)));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    for (auto& lookup : lookups) lookup.abort();
    for (auto& lookup : lookups) (void)lookup.join_blocking();
  }
  ledger().armed = false;

  int protected_count = 0;
  int protected_closes = 0;
  std::size_t still_open = 0;
  {
    std::lock_guard lock(ledger().mutex);
    protected_count = protector->protected_count;
    protected_closes = ledger().protected_closes;
    still_open = ledger().protected_open.size();
  }
  EXPECT_GT(protected_count, 0);
  EXPECT_EQ(still_open, 0u);
  EXPECT_EQ(protected_closes, protected_count);
  EXPECT_EQ(ledger().bad_closes.load(), 0) << "a descriptor was closed twice";
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace orvane::grpc_transport
