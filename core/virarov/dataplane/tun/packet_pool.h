// Reusable packet buffers, so that a flow's packets cost no allocation once the pool is warm:
// a buffer goes back to its pool when the last owner drops it, keeping its storage. A buffer's
// packet is a window on that storage, so a read can land in it behind a header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace orvane::virarov::dataplane {

class PacketPool;

class PacketBuffer {
 public:
  PacketBuffer() = default;
  PacketBuffer(PacketBuffer&& other) noexcept;
  PacketBuffer& operator=(PacketBuffer&& other) noexcept;
  PacketBuffer(const PacketBuffer&) = delete;
  PacketBuffer& operator=(const PacketBuffer&) = delete;
  ~PacketBuffer();

  std::span<const std::uint8_t> bytes() const { return {bytes_.data() + offset_, len_}; }
  std::span<std::uint8_t> bytes() { return {bytes_.data() + offset_, len_}; }
  const std::uint8_t* data() const { return bytes_.data() + offset_; }
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  // Replaces the contents; allocates only when the buffer never held this many bytes.
  void assign(std::span<const std::uint8_t> bytes);
  // The whole storage, at least `len` bytes, for a read to fill; then `show` the packet in it.
  std::span<std::uint8_t> storage(std::size_t len);
  void show(std::size_t offset, std::size_t len);

 private:
  friend class PacketPool;
  void release();

  std::vector<std::uint8_t> bytes_;
  std::size_t offset_ = 0;
  std::size_t len_ = 0;
  std::shared_ptr<PacketPool> pool_;
};

class PacketPool : public std::enable_shared_from_this<PacketPool> {
 public:
  // Keeps at most `max_free` idle buffers; more are freed when they come back.
  static std::shared_ptr<PacketPool> create(std::size_t max_free);

  // An empty buffer, reused when one is idle.
  PacketBuffer acquire();
  std::size_t idle() const;

 private:
  friend class PacketBuffer;
  explicit PacketPool(std::size_t max_free) : max_free_(max_free) {}
  void give_back(std::vector<std::uint8_t>&& bytes);

  const std::size_t max_free_;
  mutable std::mutex lock_;
  std::vector<std::vector<std::uint8_t>> free_;
};

}  // namespace orvane::virarov::dataplane
