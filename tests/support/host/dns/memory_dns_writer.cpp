/*
 * Keeps the last settings written in memory, with counts of writes and recoveries, all under one
 * mutex. `hold` closes a gate that `write` waits at until `release` opens it; recovering and
 * clearing pass it freely.
 */
#include "tests/support/host/dns/memory_dns_writer.h"

namespace support {

using orvane::host::DnsWriterError;

tl::expected<void, DnsWriterError> MemoryDnsWriter::recover() {
  std::lock_guard guard(lock_);
  ++recoveries_;
  current_.reset();
  return {};
}

tl::expected<void, DnsWriterError> MemoryDnsWriter::write(
    const orvane::host::ResolverSettings& settings) {
  std::unique_lock guard(lock_);
  // Waiting gives up `lock_`, so `release` and the getters still work; a held write is neither
  // counted nor visible yet.
  released_.wait(guard, [&] { return !held_; });
  ++writes_;
  current_ = settings;
  return {};
}

tl::expected<void, DnsWriterError> MemoryDnsWriter::clear() {
  std::lock_guard guard(lock_);
  current_.reset();
  return {};
}

void MemoryDnsWriter::hold() {
  std::lock_guard guard(lock_);
  held_ = true;
}

void MemoryDnsWriter::release() {
  {
    std::lock_guard guard(lock_);
    held_ = false;
  }
  released_.notify_all();
}

std::optional<orvane::host::ResolverSettings> MemoryDnsWriter::current() const {
  std::lock_guard guard(lock_);
  return current_;
}

int MemoryDnsWriter::writes() const {
  std::lock_guard guard(lock_);
  return writes_;
}

int MemoryDnsWriter::recoveries() const {
  std::lock_guard guard(lock_);
  return recoveries_;
}

}  // namespace support
