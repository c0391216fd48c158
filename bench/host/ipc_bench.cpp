// 1 KiB request and reply over the provider channel, beside a bare socketpair echo measured in
// the same run. Reports p50 and p99 per round trip; the channel's budget is p50 at most 20 µs
// above the bare echo. Also counts the serving thread's wake-ups over an idle second (expect 0).
#include <grp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "host/ipc/client.h"
#include "host/ipc/server.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace orvane::host::ipc;
using Clock = std::chrono::steady_clock;
// The body alone; the bare echo adds kHeaderSize to it, so that its messages are as long as a
// framed request.
constexpr std::size_t kPayload = 1024;

// Sorts the caller's samples in place and picks by index: of 1,000 samples, p50 is element 500 and
// p99 element 990. With no samples it sets no counters.
void report(benchmark::State& state, std::vector<double>& ns) {
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  state.counters["p50_us"] = ns[ns.size() / 2] / 1000.0;
  state.counters["p99_us"] = ns[ns.size() * 99 / 100] / 1000.0;
}

// A stream socket may move fewer bytes than asked, so this loops until all n are through. An error
// or an end of stream gives false, and that is what ends the echo thread.
bool full(int fd, char* buf, std::size_t n, bool write) {
  std::size_t at = 0;
  while (at < n) {
    auto r = write ? ::write(fd, buf + at, n - at) : ::read(fd, buf + at, n - at);
    if (r <= 0) return false;
    at += static_cast<std::size_t>(r);
  }
  return true;
}

void BM_SocketpairEcho(benchmark::State& state) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  std::thread echo([fd = fds[1]] {
    std::vector<char> buf(kHeaderSize + kPayload);
    while (full(fd, buf.data(), buf.size(), false) && full(fd, buf.data(), buf.size(), true)) {
    }
  });
  std::vector<char> buf(kHeaderSize + kPayload, 'x');
  std::vector<double> ns;
  for (auto _ : state) {
    auto t0 = Clock::now();
    full(fds[0], buf.data(), buf.size(), true);
    full(fds[0], buf.data(), buf.size(), false);
    ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
  }
  ::shutdown(fds[0], SHUT_RDWR);
  // The shutdown before this turns the echo's blocked read into an end of stream; without it the
  // join would never return. The descriptors are closed only once the thread has stopped using
  // them.
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
  report(state, ns);
}
BENCHMARK(BM_SocketpairEcho)->UseRealTime()->MinTime(1.0);

// Adds the voluntary and the nonvoluntary count, since both lines contain the searched text: 12
// and 3 give 15. A status file that cannot be opened gives 0.
std::uint64_t context_switches(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  std::uint64_t total = 0;
  while (std::getline(in, line)) {
    if (line.find("ctxt_switches") != std::string::npos) {
      total += std::stoull(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

void BM_ChannelRoundTrip(benchmark::State& state) {
  support::TempDir dir("orvane-ipc-bench");
  ServerOptions options;
  options.path = dir / "provider.sock";
  options.group = ::getgrgid(::getegid())->gr_name;
  std::atomic<pid_t> serving{0};
  auto server = Server::start(options, [&](Request r, Reply reply) {
    // Only the handler's own thread can tell its id, so the first request notes it for the idle
    // count; 0 means none has been served.
    if (!serving) serving = ::gettid();
    reply.send(r.kind, std::move(r.payload));
  });
  auto client = Client::connect(options.path);
  if (!server || !client) return state.SkipWithError("channel setup failed");
  std::string payload(kPayload, 'x');
  std::vector<double> ns;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto reply = (*client)->call(1, payload, std::chrono::seconds(10));
    ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    // A failed call leaves before the report, so its time never reaches the percentiles.
    if (!reply) return state.SkipWithError("call failed");
  }
  report(state, ns);
  // Idle: nothing in flight, no partial frame; the serving thread should not run at all.
  auto before = context_switches(serving);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The difference of two readings taken after the loop, so switches made during the round trips
  // cancel out.
  state.counters["idle_wakeups"] = static_cast<double>(context_switches(serving) - before);
}
BENCHMARK(BM_ChannelRoundTrip)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
