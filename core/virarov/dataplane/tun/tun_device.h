// The virtual interface's descriptor as the platform hands it over: a Linux TUN device with
// packet information. Frames carry 4 bytes before the IP packet (flags, then the EtherType);
// the reader strips them and queues bare packets, the writer adds them. A device opened with a
// virtio-net header (offloads on) carries that header after those 4 bytes: the reader reads
// super-packets straight into pooled buffers and queues the header beside each, and the writer
// can hand the kernel a coalesced super-packet.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <thread>

#include <tl/expected.hpp>

#include "core/virarov/dataplane/tun/packet_pool.h"
#include "core/virarov/dataplane/tun/tun_inbound.h"

namespace orvane::virarov::dataplane::tun::unix {

inline constexpr std::size_t kFrameHeaderLen = 4;
inline constexpr std::size_t kMaxFrameLen = 65535 + kFrameHeaderLen;
// Frames taken per wake-up before the reader looks at the stop request again.
inline constexpr std::size_t kReadBatch = 64;
// Idle 64 KB buffers a device with offloads keeps for its reader.
inline constexpr std::size_t kOffloadPoolIdle = 256;
inline constexpr std::string_view kReaderThreadName = "virarov-tun-reader";

struct TunIoError {
  std::error_code code;
  std::string text;
};

struct TunError {
  enum class Kind { InvalidFd, Io, ShortWrite, UnsupportedPacket, ReaderRunning };
  Kind kind;
  std::int32_t fd = -1;      // InvalidFd
  TunIoError io;             // Io
  std::size_t written = 0;   // ShortWrite
  std::size_t expected = 0;  // ShortWrite

  static TunError invalid_fd(std::int32_t fd) { return {Kind::InvalidFd, fd, {}, 0, 0}; }
  static TunError from_errno(int err);
  static TunError closed();
  static TunError short_write(std::size_t written, std::size_t expected) {
    return {Kind::ShortWrite, -1, {}, written, expected};
  }
  static TunError unsupported() { return {Kind::UnsupportedPacket, -1, {}, 0, 0}; }
  static TunError reader_running() { return {Kind::ReaderRunning, -1, {}, 0, 0}; }
};
std::string to_string(const TunError& error);

// Why a reader is not running. The ended states are the reader's own end, which the
// data-plane loop must report as a network change.
enum class ReaderState { NotStarted, Running, Stopped, EndedByError, EndedAtEof, EndedChannelClosed };
std::string_view to_string(ReaderState state);
constexpr bool ended_by_itself(ReaderState s) {
  return s == ReaderState::EndedByError || s == ReaderState::EndedAtEof ||
         s == ReaderState::EndedChannelClosed;
}

class TunDevice {
 public:
  // Takes ownership of `fd` and makes it non-blocking. On failure the descriptor stays the
  // caller's. Packets are copied into buffers of `pool` (a fresh pool when none is given).
  static tl::expected<TunDevice, TunError> adopt(std::int32_t fd,
                                                 std::shared_ptr<PacketPool> pool = nullptr);

  TunDevice(TunDevice&& other) noexcept;
  TunDevice& operator=(TunDevice&& other) noexcept;
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;
  ~TunDevice();

  // Starts "virarov-tun-reader". The sender is consumed in every case.
  tl::expected<void, TunError> start_reader(TunInboundSender sender);
  // Stops and joins the reader; the descriptor stays open and a reader may start again.
  void stop_reader();
  // One frame per call, in one gathered write; safe beside the reader and other writers.
  tl::expected<void, TunError> write_packet(std::span<const std::uint8_t> packet) const;
  // The same with the virtio-net header `vnet`; only on a device with offloads.
  tl::expected<void, TunError> write_offloaded(const VnetHeader& vnet,
                                               std::span<const std::uint8_t> packet) const;
  // Whether frames carry a virtio-net header (the device was opened with IFF_VNET_HDR).
  bool offload() const { return vnet_len_ > 0; }
  // Stops the reader and closes the descriptor; later calls fail with "tun closed".
  void shutdown();

  ReaderState reader_state() const;
  std::int32_t fd() const { return fd_; }

 private:
  struct Shared;
  TunDevice(std::int32_t fd, std::shared_ptr<PacketPool> pool);
  tl::expected<void, TunError> write_frame(std::span<const std::uint8_t> vnet,
                                           std::span<const std::uint8_t> packet) const;

  std::int32_t fd_ = -1;
  std::size_t vnet_len_ = 0;
  std::shared_ptr<PacketPool> pool_;
  std::shared_ptr<Shared> shared_;
  std::thread reader_;
};

// Closes a descriptor that never became a device; negative descriptors are ignored.
void close_raw_on_failure(std::int32_t fd);

}  // namespace orvane::virarov::dataplane::tun::unix
