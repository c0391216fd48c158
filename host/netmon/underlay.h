// The physical interface the core's sockets leave through: a census of one interface (its index
// and usable addresses, compared before each protection to notice a changed underlay) and the
// protection itself, which marks a socket so the tunnel's routing rule passes it by and it takes
// the main table's route. Marking instead of binding to the device keeps loopback resolvers
// reachable.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <sys/socket.h>

#include "host/netmon/link_facts.h"

namespace orvane::host {

struct InterfaceSnapshot {
  std::string name;
  std::uint32_t index = 0;
  LinkKind kind = LinkKind::other;
  std::set<std::string> addresses;  // address keys, see address_key
  friend bool operator==(const InterfaceSnapshot&, const InterfaceSnapshot&) = default;
};

// "4:" or "6:" followed by the numeric address without scope; none for unspecified, loopback
// and non-IP addresses.
std::optional<std::string> address_key(const sockaddr* address);

class InterfaceCensus {
 public:
  virtual ~InterfaceCensus() = default;
  // The interface as it is now, or none when it is not a usable running underlay of `kind`.
  virtual std::optional<InterfaceSnapshot> snapshot(const std::string& name, LinkKind kind) = 0;
};

// The kernel's view through one route socket, opened in the namespace of the thread that first
// asks; only the named link and its own addresses are fetched, which keeps a census well under
// the cost of a full interface listing.
class SystemInterfaceCensus final : public InterfaceCensus {
 public:
  SystemInterfaceCensus();
  ~SystemInterfaceCensus() override;
  std::optional<InterfaceSnapshot> snapshot(const std::string& name, LinkKind kind) override;

 private:
  std::mutex lock_;
  std::unique_ptr<rtnl::Socket> socket_;
};

// Marks a stream or datagram IPv4/IPv6 socket with `mark` (SO_MARK, which needs CAP_NET_ADMIN)
// and reads it back; true only when the socket now carries exactly that mark. A negative
// descriptor, another socket type or family, or an interface index of 0 gives false.
bool mark_socket(int fd, std::uint32_t interface_index, std::uint32_t mark);

}  // namespace orvane::host
