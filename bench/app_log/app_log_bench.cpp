// Shared log file appends beside a bare write(2) of the same lines to a descriptor kept open.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/log/app_group_log.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orvane::app::AppGroupLogWriter;
using orvane::app::OrvaneLogLevel;
using orvane::app::OrvaneLogProcess;

namespace {

// Both the bare and the writer runs log this same text, so their figures differ by the path taken
// and not by the payload.
const std::string kMessage(100, 'm');

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void report(const char* name, std::size_t lines, Clock::duration took, std::vector<double> lat) {
  const double secs = std::chrono::duration<double>(took).count();
  std::printf("%-34s %10.0f lines/s  p50 %6.2f us  p99 %6.2f us  max %8.2f us\n", name,
              static_cast<double>(lines) / secs, percentile(lat, 0.5), percentile(lat, 0.99),
              percentile(lat, 1.0));
}

void bare(const fs::path& dir, int threads, int per_thread) {
  const auto file = dir / "bare.log";
  // O_APPEND makes each write land at the current end of the file, so threads sharing this
  // descriptor do not overwrite each other. O_TRUNC drops what an earlier run left.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC, 0644);
  // Comes to 139 bytes: 38 before the message, 100 of message and the newline.
  const std::string line = "2025-01-31T23:59:59.123Z\tINFO\t[Bench]\t" + kMessage + "\n";
  // Sized before any thread starts and never resized afterwards. Each thread touches only its own
  // inner vector, so no lock distorts the timings.
  std::vector<std::vector<double>> lat(threads);
  const auto start = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      // Reserving up front keeps reallocation out of the measured loop.
      lat[t].reserve(per_thread);
      for (int i = 0; i < per_thread; ++i) {
        const auto a = Clock::now();
        if (::write(fd, line.data(), line.size()) < 0) std::abort();
        lat[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
      }
    });
  }
  for (auto& th : ts) th.join();
  // Spans thread creation up to the last join, so lines/s is the combined rate of all threads,
  // while the percentiles describe single calls.
  const auto took = Clock::now() - start;
  ::close(fd);
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  report(threads == 1 ? "bare write, 1 thread" : "bare write, 8 threads", all.size(), took, all);
}

void writer(const fs::path& dir, int threads, int per_thread, std::int64_t limit,
            const char* name) {
  // Starts from an empty folder, so files left by the previous run cannot bring a rotation
  // forward.
  fs::remove_all(dir / "Logs");
  AppGroupLogWriter w;
  w.configure("bench", OrvaneLogProcess::app, limit, dir / "Logs");
  std::vector<std::vector<double>> lat(threads);
  const auto start = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    // The index t is copied because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before the function returns.
    ts.emplace_back([&, t] {
      lat[t].reserve(per_thread);
      for (int i = 0; i < per_thread; ++i) {
        const auto a = Clock::now();
        w.append(OrvaneLogLevel::info, "Bench", kMessage);
        lat[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
      }
    });
  }
  for (auto& th : ts) th.join();
  const auto took = Clock::now() - start;
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  report(name, all.size(), took, all);
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("orvane-log-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  bare(dir, 1, 50'000);
  // The limit of 1LL << 40 is 1 TiB. 50,000 messages of 100 bytes are about 5 MB of text, so this
  // run never comes near a rotation.
  writer(dir, 1, 50'000, 1LL << 40, "writer, 1 thread, no rotation");
  writer(dir, 1, 100'000, AppGroupLogWriter::defaultMaxFileBytes, "writer, 1 thread, 1.5 MiB rotations");
  bare(dir, 8, 10'000);
  writer(dir, 8, 10'000, 1LL << 40, "writer, 8 threads, no rotation");
  // Each append here rotates: the cost of one rotating append.
  writer(dir, 1, 2'000, 1024, "writer, rotating every 7 lines");
  fs::remove_all(dir);
}
