#include "core/virarov/dataplane/tun/tun_device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "lib/async/thread_name.h"

namespace orvane::virarov::io::tun::unix {

namespace {

// Linux packet information: two flag bytes, then the EtherType of the packet.
constexpr std::array<std::uint8_t, 4> kIpv4Header{0x00, 0x00, 0x08, 0x00};
constexpr std::array<std::uint8_t, 4> kIpv6Header{0x00, 0x00, 0x86, 0xDD};
// Idle buffers kept beyond a full inbound queue and one read batch.
constexpr std::size_t kPoolIdle = kTunInboundCapacity + kReadBatch;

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
ReaderState read_frames(int fd, int stop_fd, const std::atomic<bool>& stop_flag,
                        TunInboundSender& sender, PacketPool& pool) {
  std::vector<std::uint8_t> frame(kMaxFrameLen);
  std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{stop_fd, POLLIN, 0}};
  while (!stop_flag.load()) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return ReaderState::EndedByError;
    }
    if (stop_flag.load() || (fds[1].revents & POLLIN)) break;
    if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
    for (std::size_t i = 0; i < kReadBatch && !stop_flag.load(); ++i) {
      const auto n = ::read(fd, frame.data(), frame.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return ReaderState::EndedByError;
      }
      if (n == 0) return ReaderState::EndedAtEof;
      if (static_cast<std::size_t>(n) <= kFrameHeaderLen) {
        spdlog::debug("TUN read dropped: undersized utun frame");
        continue;
      }
      // The header is skipped unread: the data plane takes the family from the packet itself.
      TunInbound inbound{pool.acquire()};
      inbound.packet.assign(std::span<const std::uint8_t>(frame.data() + kFrameHeaderLen,
                                                          n - kFrameHeaderLen));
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
  TunDevice device(fd, pool ? std::move(pool) : PacketPool::create(kPoolIdle));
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
      pool_(std::move(other.pool_)),
      shared_(std::move(other.shared_)),
      reader_(std::move(other.reader_)) {}

TunDevice& TunDevice::operator=(TunDevice&& other) noexcept {
  if (this != &other) {
    shutdown();
    fd_ = std::exchange(other.fd_, -1);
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
    reader_ = std::thread([shared = shared_, pool = pool_, fd = fd_,
                           sender = std::move(sender)]() mutable {
      async::set_thread_name(kReaderThreadName);
      // A duplicate of its own, so that closing the device never pulls the descriptor from
      // under a read in progress.
      const int dup_fd = ::dup(fd);
      const ReaderState end =
          read_frames(dup_fd >= 0 ? dup_fd : fd, shared->stop_fd, shared->stop_flag, sender, *pool);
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
  if (fd_ < 0) return tl::unexpected(TunError::closed());
  if (packet.empty()) return tl::unexpected(TunError::unsupported());
  const std::uint8_t version = packet[0] >> 4;
  const std::array<std::uint8_t, 4>* header = version == 4   ? &kIpv4Header
                                              : version == 6 ? &kIpv6Header
                                                             : nullptr;
  if (header == nullptr) return tl::unexpected(TunError::unsupported());
  const std::array<iovec, 2> iov{iovec{const_cast<std::uint8_t*>(header->data()), header->size()},
                                 iovec{const_cast<std::uint8_t*>(packet.data()), packet.size()}};
  const std::size_t expected = packet.size() + kFrameHeaderLen;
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

}  // namespace orvane::virarov::io::tun::unix
