/*
 * Recycles packet storage between owners through a mutex-guarded free list. Acquiring moves an
 * idle vector into a buffer, which is filled by copying or through its raw storage, and destroying
 * or overwriting that buffer hands the vector back. Each acquired buffer shares ownership of its
 * pool, so the pool outlives them.
 */
#include "core/virarov/dataplane/tun/packet_pool.h"

#include <cstring>
#include <utility>

namespace orvane::virarov::dataplane {

PacketBuffer::PacketBuffer(PacketBuffer&& other) noexcept
    : bytes_(std::move(other.bytes_)),
      offset_(std::exchange(other.offset_, 0)),
      len_(std::exchange(other.len_, 0)),
      pool_(std::move(other.pool_)) {}

PacketBuffer& PacketBuffer::operator=(PacketBuffer&& other) noexcept {
  if (this != &other) {
    // Must come first: the old storage has to reach its own pool before pool_ is replaced.
    release();
    bytes_ = std::move(other.bytes_);
    offset_ = std::exchange(other.offset_, 0);
    len_ = std::exchange(other.len_, 0);
    pool_ = std::move(other.pool_);
  }
  return *this;
}

void PacketBuffer::assign(std::span<const std::uint8_t> bytes) {
  // Only grows: after 1500 bytes, a 40-byte packet leaves the vector at 1500 and len_ at 40.
  if (bytes_.size() < bytes.size()) bytes_.resize(bytes.size());
  if (!bytes.empty()) std::memcpy(bytes_.data(), bytes.data(), bytes.size());
  offset_ = 0;
  len_ = bytes.size();
}

std::span<std::uint8_t> PacketBuffer::storage(std::size_t len) {
  if (bytes_.size() < len) bytes_.resize(len);
  return bytes_;
}

void PacketBuffer::show(std::size_t offset, std::size_t len) {
  offset_ = offset;
  len_ = len;
}

PacketBuffer::~PacketBuffer() { release(); }

void PacketBuffer::release() {
  if (pool_) {
    auto pool = std::move(pool_);
    pool->give_back(std::move(bytes_));
  }
  bytes_ = {};
  offset_ = 0;
  len_ = 0;
}

std::shared_ptr<PacketPool> PacketPool::create(std::size_t max_free) {
  auto pool = std::shared_ptr<PacketPool>(new PacketPool(max_free));
  // give_back stays within this capacity, so its push_back never reallocates under the lock.
  pool->free_.reserve(max_free);
  return pool;
}

PacketBuffer PacketPool::acquire() {
  PacketBuffer buffer;
  {
    std::lock_guard lock(lock_);
    if (!free_.empty()) {
      buffer.bytes_ = std::move(free_.back());
      free_.pop_back();
    }
  }
  buffer.pool_ = shared_from_this();
  return buffer;
}

std::size_t PacketPool::idle() const {
  std::lock_guard lock(lock_);
  return free_.size();
}

void PacketPool::give_back(std::vector<std::uint8_t>&& bytes) {
  // Kept at its size, so that filling it again writes no zeros first.
  std::lock_guard lock(lock_);
  // When full, the vector stays unmoved with the releasing buffer.
  if (free_.size() < max_free_) free_.push_back(std::move(bytes));
}

}  // namespace orvane::virarov::dataplane
