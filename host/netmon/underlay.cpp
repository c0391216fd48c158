#include "host/netmon/underlay.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

namespace orvane::host {

std::optional<std::string> address_key(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  socklen_t length;
  if (address->sa_family == AF_INET)
    length = sizeof(sockaddr_in);
  else if (address->sa_family == AF_INET6)
    length = sizeof(sockaddr_in6);
  else
    return std::nullopt;
  char host[NI_MAXHOST] = {};
  if (::getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
    return std::nullopt;
  std::string text(host);
  if (auto scope = text.find('%'); scope != std::string::npos) text.resize(scope);
  if (address->sa_family == AF_INET6) {
    if (text == "::" || text == "::1") return std::nullopt;
    return "6:" + text;
  }
  if (text == "0.0.0.0" || text.rfind("127.", 0) == 0) return std::nullopt;
  return "4:" + text;
}

std::optional<InterfaceSnapshot> SystemInterfaceCensus::snapshot(const std::string& name,
                                                                 LinkKind kind) {
  if (kind != LinkKind::wifi && kind != LinkKind::cellular && kind != LinkKind::wired)
    return std::nullopt;
  if (name.empty() || name.size() >= IFNAMSIZ) return std::nullopt;
  for (const char* prefix : {"lo", "utun", "ipsec"})
    if (name.rfind(prefix, 0) == 0) return std::nullopt;
  unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) return std::nullopt;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  InterfaceSnapshot snapshot{name, index, kind, {}};
  bool matched = false, running = false, loopback = false;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr || name != entry->ifa_name) continue;
    matched = true;
    if ((entry->ifa_flags & IFF_LOOPBACK) != 0) loopback = true;
    if ((entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_RUNNING) != 0) running = true;
    if (auto key = address_key(entry->ifa_addr)) snapshot.addresses.insert(*key);
  }
  ::freeifaddrs(list);
  if (!matched || loopback || !running || snapshot.addresses.empty()) return std::nullopt;
  return snapshot;
}

bool mark_socket(int fd, std::uint32_t interface_index, std::uint32_t mark) {
  if (fd < 0 || interface_index == 0) return false;
  int type = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || length != sizeof type)
    return false;
  if (type != SOCK_STREAM && type != SOCK_DGRAM) return false;
  sockaddr_storage local{};
  socklen_t local_length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) return false;
  if (local.ss_family != AF_INET && local.ss_family != AF_INET6) return false;
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return false;
  std::uint32_t read_back = 0;
  socklen_t read_length = sizeof read_back;
  if (::getsockopt(fd, SOL_SOCKET, SO_MARK, &read_back, &read_length) != 0) return false;
  return read_length == sizeof read_back && read_back == mark;
}

}  // namespace orvane::host
