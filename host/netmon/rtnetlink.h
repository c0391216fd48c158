// A small rtnetlink client: request messages built attribute by attribute, sent in batches with
// one acknowledgement each, and dumps walked message by message. Every receive is bounded by a
// time limit, so a wedged kernel answer never blocks a caller for good.
#pragma once

#include <net/if.h>  // before the kernel headers, which then leave its names alone
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace orvane::host::rtnl {

// A failed netlink step: which step, and the errno it ended with (never input text).
struct Error {
  std::string step;
  int sys_errno = 0;
  std::string message() const;
};

class Message {
 public:
  Message(std::uint16_t type, std::uint16_t flags);

  // Appends the fixed header of the message family (ifinfomsg, rtmsg, ...), zeroed.
  template <typename T>
  T& header() {
    auto offset = append(nullptr, sizeof(T));
    return *reinterpret_cast<T*>(bytes_.data() + offset);
  }
  void put(std::uint16_t type, const void* data, std::size_t size);
  void put_u32(std::uint16_t type, std::uint32_t value) { put(type, &value, sizeof value); }
  void put_string(std::uint16_t type, std::string_view value);
  // Nested attributes: begin returns a token that end closes.
  std::size_t begin_nested(std::uint16_t type);
  void end_nested(std::size_t token);

  std::uint16_t type() const;
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  void set_sequence(std::uint32_t seq);

 private:
  std::size_t append(const void* data, std::size_t size);
  std::vector<std::uint8_t> bytes_;
};

class Socket {
 public:
  // A route socket in the calling thread's network namespace, subscribed to `groups`
  // (RTMGRP_* bits; 0 for requests only).
  static tl::expected<Socket, Error> open(std::uint32_t groups = 0, int receive_timeout_ms = 5000);
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  int fd() const { return fd_; }

  // Sends every message with an acknowledgement request and collects each one's result: 0 or
  // the errno the kernel answered for it. Only transport failures are an Error.
  tl::expected<std::vector<int>, Error> transact(std::vector<Message>& messages);
  // One request, its errno (0 on success) folded into the result.
  tl::expected<void, Error> request(Message message, std::string_view step);
  // A dump request; `each` sees every answer message until the end of the dump.
  tl::expected<void, Error> dump(Message message, const std::function<void(const nlmsghdr&)>& each);
  // Reads what is waiting (multicast notifications); false when nothing was read.
  tl::expected<bool, Error> drain(const std::function<void(const nlmsghdr&)>& each);

 private:
  explicit Socket(int fd) : fd_(fd) {}
  tl::expected<std::size_t, Error> receive(std::vector<std::uint8_t>& buffer, int flags);
  int fd_ = -1;
  std::uint32_t next_seq_ = 1;
};

// Walks the attributes that follow a fixed header of `header_size` bytes in `message`.
void for_each_attribute(const nlmsghdr& message, std::size_t header_size,
                        const std::function<void(const rtattr&)>& each);
// Walks the attributes nested inside `attribute`.
void for_each_nested(const rtattr& attribute, const std::function<void(const rtattr&)>& each);
std::span<const std::uint8_t> payload(const rtattr& attribute);
std::string string_payload(const rtattr& attribute);
std::uint32_t u32_payload(const rtattr& attribute);

}  // namespace orvane::host::rtnl
