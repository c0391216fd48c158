/*
 * Ties each socket class to a hit counter and a catalogue row, both found by the enum's numeric
 * value. Wrapped hooks raise the counters at run time, while the check walks the two tables by
 * index and throws at the first row that breaks a rule. The two paths are independent: the check
 * reads the tables alone, not the counters. A new class therefore needs its enumerator, the count,
 * a name and a row in both tables, all in the same order.
 */
#include "core/virarov/dataplane/udp/protect_audit.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace orvane::virarov::dataplane::protect_audit {

std::string_view to_string(SocketClass c) {
  switch (c) {
    case SocketClass::MgmtGrpc: return "MgmtGrpc";
    case SocketClass::SignalGrpc: return "SignalGrpc";
    case SocketClass::RelayWsHome: return "RelayWsHome";
    case SocketClass::RelayWsForeign: return "RelayWsForeign";
    case SocketClass::IceSharedUdp: return "IceSharedUdp";
    case SocketClass::IcePunch: return "IcePunch";
    case SocketClass::IceTurnAlloc: return "IceTurnAlloc";
    case SocketClass::DnsProbe: return "DnsProbe";
    case SocketClass::ExplicitResolverDns: return "ExplicitResolverDns";
    case SocketClass::DnsForwarderUdp: return "DnsForwarderUdp";
    case SocketClass::DnsForwarderTcp: return "DnsForwarderTcp";
    case SocketClass::IceTurnStream: return "IceTurnStream";
  }
  // Reached only by a value outside the enumerators, such as one cast from a number.
  return "SocketClass";
}

// The class value is the array index and is not range-checked, so it must be below
// kSocketClassCount.
std::uint64_t SocketProtectAudit::hits(SocketClass c) const {
  return hits_[static_cast<std::size_t>(c)].load();
}

ProtectHook SocketProtectAudit::wrap_hook(std::shared_ptr<SocketProtectAudit> audit,
                                          SocketClass c, ProtectHook inner) {
  // The returned hook shares ownership of the audit, so the counters live as long as any hook made
  // for them. A null audit would fail only at the first accepted socket, not here.
  return [audit = std::move(audit), c, inner = std::move(inner)](int fd) {
    const bool accepted = inner(fd);
    // Refusals are not counted: three calls with one refusal add 2. The atomic add lets hooks on
    // different threads share a counter.
    if (accepted) audit->hits_[static_cast<std::size_t>(c)].fetch_add(1);
    return accepted;
  };
}

using enum SocketClass;
using enum ProtectPosture;

// Must follow the enum's order. An entry forgotten at the end becomes value 0, MgmtGrpc, which the
// order check rejects.
const std::array<SocketClass, kSocketClassCount> kAllSocketClasses{
    MgmtGrpc,       SignalGrpc,   RelayWsHome, RelayWsForeign, IceSharedUdp, IcePunch, IceTurnAlloc, DnsProbe, ExplicitResolverDns,
    DnsForwarderUdp, DnsForwarderTcp, IceTurnStream};

// Row i is checked as the class with value i, so rows must keep the enum's order too. A row left
// out at the end has an empty protect_site and fails the check.
const std::array<SocketCatalogueEntry, kSocketClassCount> kSocketCatalogue{{
    {MgmtGrpc, "grpc_transport protected channel connect", "protect hook before connect",
     "the name is resolved beforehand through the protected resolver", BeforeUse, true},
    {SignalGrpc, "grpc_transport protected channel connect", "protect hook before connect",
     "same path as management", BeforeUse, true},
    {RelayWsHome, "relay_client home connection dial", "protect hook before connect",
     "a missing hook is refused", BeforeUse, true},
    {RelayWsForeign, "relay_client foreign connection dial", "protect hook before connect",
     "dials only pre-resolved, authorised relay addresses", BeforeUse, true},
    {IceSharedUdp, "peer::socket::bind_shared_udp", "protect hook right after bind",
     "a refusal closes the socket", BeforeUse, true},
    {IcePunch, "WireGuard-port punch on the shared UDP socket", "the shared UDP socket's hook",
     "no socket of its own", BeforeUse, true},
    {IceTurnAlloc, "TURN allocation socket per URL", "protect hook after bind, before first send",
     "a refusal fails the allocation", BeforeUse, true},
    {DnsProbe, "not opened", "must be protected when added", "no probe socket exists", None, false},
    {ExplicitResolverDns, "session protected name resolver",
     "protect hook between bind and use (UDP), before connect (TCP)", "a refusal sends nothing",
     BeforeUse, true},
    {DnsForwarderUdp, "protected DNS exchange UDP socket",
     "protect hook after bind, before connect or send", "one socket per exchange", BeforeUse, true},
    {DnsForwarderTcp, "protected DNS exchange TCP fallback", "protect hook before connect",
     "used after a truncated answer", BeforeUse, true},
    {IceTurnStream, "TURN stream per TCP or TLS URL",
     "protect hook before the non-blocking connect", "a refusal fails the allocation", BeforeUse,
     true},
}};

void assert_all_sockets_protected() {
  assert_all_sockets_protected(kAllSocketClasses, kSocketCatalogue);
}

void assert_all_sockets_protected(
    const std::array<SocketClass, kSocketClassCount>& all,
    const std::array<SocketCatalogueEntry, kSocketClassCount>& catalogue) {
  for (std::size_t i = 0; i < kSocketClassCount; ++i) {
    const auto cls = static_cast<SocketClass>(i);
    const auto name = to_string(cls);
    if (all[i] != cls) throw std::logic_error(fmt::format("SocketClass::ALL out of order for {}", name));
    const auto& entry = catalogue[i];
    // Applies to classes that are not opened as well, which is why DnsProbe still carries a text
    // here.
    if (entry.protect_site.empty()) {
      throw std::logic_error(fmt::format("socket class {} has empty protect_site", name));
    }
    if (entry.opened) {
      if (entry.posture == None) {
        throw std::logic_error(fmt::format(
            "socket class {} is opened in MVP but has no protect posture — routing-loop hole",
            name));
      }
      if (entry.open_site.find("TODO") != std::string_view::npos) {
        throw std::logic_error(fmt::format("MVP socket {} still TODO", name));
      }
    }
    // No built-in row uses this posture; the rule serves catalogues passed in by a caller.
    if (entry.posture == ResolveDeferred) {
      std::string notes(entry.notes);
      // Lower-casing makes the search ignore case: "Resolved later" passes because it contains
      // "resolve". The lambda takes unsigned char because tolower is undefined for negative values
      // other than EOF.
      std::transform(notes.begin(), notes.end(), notes.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      if (notes.find("resolve") == std::string::npos &&
          notes.find("deferral") == std::string::npos) {
        throw std::logic_error(fmt::format(
            "resolve-deferred class {} must document the deferral in its notes", name));
      }
    }
  }
}

}  // namespace orvane::virarov::dataplane::protect_audit
