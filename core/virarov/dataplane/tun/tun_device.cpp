#include "core/virarov/dataplane/tun/tun_device.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "lib/async/thread_name.h"

namespace orvane::virarov::dataplane::tun::unix {

namespace {

// Linux packet information: two flag bytes, then the EtherType of the packet.
constexpr std::array<std::uint8_t, 4> kIpv4Header{0x00, 0x00, 0x08, 0x00};
constexpr std::array<std::uint8_t, 4> kIpv6Header{0x00, 0x00, 0x86, 0xDD};
// Idle buffers kept beyond a full inbound queue and one read batch.
constexpr std::size_t kPoolIdle = kTunInboundCapacity + kReadBatch;
// The longest virtio-net header a device may use (with the buffer count).
constexpr std::size_t kMaxVnetLen = 12;
constexpr std::array<std::uint8_t, kMaxVnetLen> kNoOffload{};

// The virtio-net header's length when `fd` is a TUN device opened with one; 0 otherwise (not a
// TUN device, or plain frames).
std::size_t vnet_header_len(int fd) {
  ifreq ifr{};
  if (::ioctl(fd, TUNGETIFF, &ifr) != 0 || !(ifr.ifr_flags & IFF_VNET_HDR)) return 0;
  int len = 0;
  if (::ioctl(fd, TUNGETVNETHDRSZ, &len) != 0) return kVnetHeaderLen;
  return std::size_t(std::clamp<int>(len, int(kVnetHeaderLen), int(kMaxVnetLen)));
}

}  // namespace

struct TunDevice::Shared {
  std::atomic<bool> stop_flag{false};
  std::atomic<ReaderState> state{ReaderState::NotStarted};
  // Readable once a stop is asked, so the reader never sleeps on a timeout.
  int stop_fd = -1;
  ~Shared() {
    if (stop_fd >= 0) ::close(stop_fd);
  }
};

TunError TunError::from_errno(int err) {
  return {Kind::Io, -1, {std::error_code(err, std::generic_category()),
                         std::error_code(err, std::generic_category()).message()},
          0, 0};
}

TunError TunError::closed() {
  return {Kind::Io, -1, {std::error_code(ENOTCONN, std::generic_category()), "tun closed"}, 0, 0};
}

std::string to_string(const TunError& error) {
  switch (error.kind) {
    case TunError::Kind::InvalidFd:
      return fmt::format("invalid tun fd {}", error.fd);
    case TunError::Kind::Io:
      return fmt::format("tun io: {}", error.io.text);
    case TunError::Kind::ShortWrite:
      return fmt::format("short tun write: {} of {} bytes", error.written, error.expected);
    case TunError::Kind::UnsupportedPacket:
      return "unsupported tun packet (empty or non-IP version)";
    case TunError::Kind::ReaderRunning:
      return "tun reader already running";
  }
  return "tun error";
}

std::string_view to_string(ReaderState state) {
  switch (state) {
    case ReaderState::NotStarted: return "not started";
    case ReaderState::Running: return "running";
    case ReaderState::Stopped: return "stopped";
    case ReaderState::EndedByError: return "ended by a read error";
    case ReaderState::EndedAtEof: return "ended at end of file";
    case ReaderState::EndedChannelClosed: return "ended: channel closed";
  }
  return "unknown";
}

namespace {

// Returns how the reader ended on its own, or Stopped after a stop request.
ReaderState read_frames(int fd, std::size_t vnet_len, int stop_fd,
                        const std::atomic<bool>& stop_flag, TunInboundSender& sender,
                        PacketPool& pool) {
  // Plain frames are read into one buffer and copied into a pooled one of their size; with
  // offloads a frame may be 64 KB, so it is read straight into the pooled buffer instead.
  std::vector<std::uint8_t> frame(vnet_len ? 0 : kMaxFrameLen);
  const std::size_t skip = kFrameHeaderLen + vnet_len;
  std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{stop_fd, POLLIN, 0}};
  while (!stop_flag.load()) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return ReaderState::EndedByError;
    }
    if (stop_flag.load() || (fds[1].revents & POLLIN)) break;
    if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
    for (std::size_t i = 0; i < kReadBatch && !stop_flag.load(); ++i) {
      TunInbound inbound{};
      if (vnet_len) inbound.packet = pool.acquire();
      const auto into = vnet_len ? inbound.packet.storage(kMaxFrameLen + vnet_len)
                                 : std::span<std::uint8_t>(frame);
      const auto n = ::read(fd, into.data(), into.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return ReaderState::EndedByError;
      }
      if (n == 0) return ReaderState::EndedAtEof;
      if (static_cast<std::size_t>(n) <= skip) {
        spdlog::debug("TUN read dropped: undersized utun frame");
        continue;
      }
      // The header is skipped unread: the data plane takes the family from the packet itself.
      if (vnet_len) {
        inbound.vnet = read_vnet_header(into.data() + kFrameHeaderLen);
        inbound.packet.show(skip, std::size_t(n) - skip);
      } else {
        inbound.packet = pool.acquire();
        inbound.packet.assign(into.subspan(skip, std::size_t(n) - skip));
      }
      auto sent = sender.try_send(inbound);
      if (!sent && sent.error() == TunSendError::Closed) return ReaderState::EndedChannelClosed;
      if (!sent) spdlog::debug("TUN ingress queue full; dropping packet (local flood?)");
    }
  }
  return ReaderState::Stopped;
}

}  // namespace

tl::expected<TunDevice, TunError> TunDevice::adopt(std::int32_t fd,
                                                   std::shared_ptr<PacketPool> pool) {
  if (fd < 0) return tl::unexpected(TunError::invalid_fd(fd));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return tl::unexpected(TunError::from_errno(errno));
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return tl::unexpected(TunError::from_errno(errno));
  }
  const std::size_t vnet_len = vnet_header_len(fd);
  TunDevice device(fd, pool           ? std::move(pool)
                       : vnet_len > 0 ? PacketPool::create(kOffloadPoolIdle)
                                      : PacketPool::create(kPoolIdle));
  device.vnet_len_ = vnet_len;
  device.shared_->stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (device.shared_->stop_fd < 0) {
    const int err = errno;
    device.fd_ = -1;  // stays the caller's
    return tl::unexpected(TunError::from_errno(err));
  }
  return device;
}

TunDevice::TunDevice(std::int32_t fd, std::shared_ptr<PacketPool> pool)
    : fd_(fd), pool_(std::move(pool)), shared_(std::make_shared<Shared>()) {}

TunDevice::TunDevice(TunDevice&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      vnet_len_(other.vnet_len_),
      pool_(std::move(other.pool_)),
      shared_(std::move(other.shared_)),
      reader_(std::move(other.reader_)) {}

TunDevice& TunDevice::operator=(TunDevice&& other) noexcept {
  if (this != &other) {
    shutdown();
    fd_ = std::exchange(other.fd_, -1);
    vnet_len_ = other.vnet_len_;
    pool_ = std::move(other.pool_);
    shared_ = std::move(other.shared_);
    reader_ = std::move(other.reader_);
  }
  return *this;
}

TunDevice::~TunDevice() { shutdown(); }

tl::expected<void, TunError> TunDevice::start_reader(TunInboundSender sender) {
  if (reader_.joinable()) return tl::unexpected(TunError::reader_running());
  if (fd_ < 0 || !shared_) return tl::unexpected(TunError::closed());
  shared_->stop_flag.store(false);
  std::uint64_t pending = 0;
  [[maybe_unused]] auto drained = ::read(shared_->stop_fd, &pending, sizeof pending);
  shared_->state.store(ReaderState::Running);
  // The default logger is made on its first use; making it here, before the thread exists, keeps
  // the reader's one log line from being that first use, racing another thread's.
  spdlog::default_logger_raw();
  try {
    reader_ = std::thread([shared = shared_, pool = pool_, fd = fd_, vnet_len = vnet_len_,
                           sender = std::move(sender)]() mutable {
      async::set_thread_name(kReaderThreadName);
      // A duplicate of its own, so that closing the device never pulls the descriptor from
      // under a read in progress.
      const int dup_fd = ::dup(fd);
      const ReaderState end = read_frames(dup_fd >= 0 ? dup_fd : fd, vnet_len, shared->stop_fd,
                                          shared->stop_flag, sender, *pool);
      if (dup_fd >= 0) ::close(dup_fd);
      shared->state.store(end);
      if (ended_by_itself(end)) {
        spdlog::debug("TUN reader ended: {}", to_string(end));
        // The data-plane loop learns of it at once rather than on a timer.
        sender.wake();
      }
    });
  } catch (const std::system_error& e) {
    shared_->state.store(ReaderState::Stopped);
    return tl::unexpected(TunError::from_errno(e.code().value()));
  }
  return {};
}

void TunDevice::stop_reader() {
  if (!shared_) return;
  shared_->stop_flag.store(true);
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(shared_->stop_fd, &one, sizeof one);
  if (reader_.joinable()) reader_.join();
}

tl::expected<void, TunError> TunDevice::write_packet(std::span<const std::uint8_t> packet) const {
  if (!offload()) return write_frame({}, packet);
  return write_frame(std::span(kNoOffload).first(vnet_len_), packet);
}

tl::expected<void, TunError> TunDevice::write_offloaded(
    const VnetHeader& vnet, std::span<const std::uint8_t> packet) const {
  if (!offload()) return tl::unexpected(TunError::unsupported());
  std::array<std::uint8_t, kMaxVnetLen> header{};
  write_vnet_header(vnet, header.data());
  return write_frame(std::span(header).first(vnet_len_), packet);
}

tl::expected<void, TunError> TunDevice::write_frame(std::span<const std::uint8_t> vnet,
                                                    std::span<const std::uint8_t> packet) const {
  if (fd_ < 0) return tl::unexpected(TunError::closed());
  if (packet.empty()) return tl::unexpected(TunError::unsupported());
  const std::uint8_t version = packet[0] >> 4;
  const std::array<std::uint8_t, 4>* header = version == 4   ? &kIpv4Header
                                              : version == 6 ? &kIpv6Header
                                                             : nullptr;
  if (header == nullptr) return tl::unexpected(TunError::unsupported());
  const std::array<iovec, 3> iov{iovec{const_cast<std::uint8_t*>(header->data()), header->size()},
                                 iovec{const_cast<std::uint8_t*>(vnet.data()), vnet.size()},
                                 iovec{const_cast<std::uint8_t*>(packet.data()), packet.size()}};
  const std::size_t expected = packet.size() + kFrameHeaderLen + vnet.size();
  ssize_t n;
  do {
    n = ::writev(fd_, iov.data(), iov.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return tl::unexpected(TunError::from_errno(errno));
  if (static_cast<std::size_t>(n) != expected) {
    return tl::unexpected(TunError::short_write(static_cast<std::size_t>(n), expected));
  }
  return {};
}

void TunDevice::shutdown() {
  stop_reader();
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0) ::close(fd);
}

ReaderState TunDevice::reader_state() const {
  return shared_ ? shared_->state.load() : ReaderState::NotStarted;
}

void close_raw_on_failure(std::int32_t fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace orvane::virarov::dataplane::tun::unix
