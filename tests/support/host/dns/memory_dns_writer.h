// An in-memory resolver-file writer: records what the tunnel asked for and can hold a write
// until the test releases it (to show a host that does not answer in time).
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "host/dns/resolv_conf_writer.h"

namespace support {

class MemoryDnsWriter final : public orvane::host::TunnelDnsWriter {
 public:
  tl::expected<void, orvane::host::DnsWriterError> recover() override;
  tl::expected<void, orvane::host::DnsWriterError> write(
      const orvane::host::ResolverSettings& settings) override;
  tl::expected<void, orvane::host::DnsWriterError> clear() override;

  // Writes block from now until release().
  void hold();
  void release();
  std::optional<orvane::host::ResolverSettings> current() const;
  int writes() const;
  int recoveries() const;

 private:
  mutable std::mutex lock_;
  std::condition_variable released_;
  bool held_ = false;
  std::optional<orvane::host::ResolverSettings> current_;
  int writes_ = 0;
  int recoveries_ = 0;
};

}  // namespace support
