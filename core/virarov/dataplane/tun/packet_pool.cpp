#include "core/virarov/dataplane/tun/packet_pool.h"

#include <utility>

namespace orvane::virarov::io {

PacketBuffer& PacketBuffer::operator=(PacketBuffer&& other) noexcept {
  if (this != &other) {
    release();
    bytes_ = std::move(other.bytes_);
    pool_ = std::move(other.pool_);
  }
  return *this;
}

PacketBuffer::~PacketBuffer() { release(); }

void PacketBuffer::release() {
  if (pool_) {
    auto pool = std::move(pool_);
    pool->give_back(std::move(bytes_));
  }
  bytes_ = {};
}

std::shared_ptr<PacketPool> PacketPool::create(std::size_t max_free) {
  auto pool = std::shared_ptr<PacketPool>(new PacketPool(max_free));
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
  bytes.clear();
  std::lock_guard lock(lock_);
  if (free_.size() < max_free_) free_.push_back(std::move(bytes));
}

}  // namespace orvane::virarov::io
