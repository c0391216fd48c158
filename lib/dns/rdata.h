// Building and reading the record data of common types. Readers take a record's data as it is
// held by `Record` (uncompressed) and refuse data that does not fit the type.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "lib/dns/error.h"
#include "lib/dns/message.h"
#include "lib/dns/name.h"

namespace dns {

using Ipv4 = std::array<std::uint8_t, 4>;
using Ipv6 = std::array<std::uint8_t, 16>;

struct Soa {
  Name mname;
  Name rname;
  std::uint32_t serial = 0;
  std::uint32_t refresh = 0;
  std::uint32_t retry = 0;
  std::uint32_t expire = 0;
  std::uint32_t minimum = 0;
};

struct Mx {
  std::uint16_t preference = 0;
  Name exchange;
};

struct Srv {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  Name target;
};

// Records of each type, class IN.
Record a_record(Name owner, std::uint32_t ttl, Ipv4 address);
Record aaaa_record(Name owner, std::uint32_t ttl, const Ipv6& address);
Record cname_record(Name owner, std::uint32_t ttl, const Name& target);
Record ns_record(Name owner, std::uint32_t ttl, const Name& host);
Record ptr_record(Name owner, std::uint32_t ttl, const Name& target);
Record mx_record(Name owner, std::uint32_t ttl, const Mx& mx);
Record srv_record(Name owner, std::uint32_t ttl, const Srv& srv);
Record soa_record(Name owner, std::uint32_t ttl, const Soa& soa);
// Each string at most 255 bytes; longer text is split into several strings.
Record txt_record(Name owner, std::uint32_t ttl, const std::vector<std::string>& strings);
// An EDNS OPT record announcing `udp_size`, with no options.
Record opt_record(std::uint16_t udp_size, bool dnssec_ok = false);

tl::expected<Ipv4, Error> read_a(const Record& r);
tl::expected<Ipv6, Error> read_aaaa(const Record& r);
// The target of CNAME, NS or PTR data.
tl::expected<Name, Error> read_name_data(const Record& r);
tl::expected<Soa, Error> read_soa(const Record& r);
tl::expected<Mx, Error> read_mx(const Record& r);
tl::expected<Srv, Error> read_srv(const Record& r);
tl::expected<std::vector<std::string>, Error> read_txt(const Record& r);

// The addresses of the A records of `records`, in order; owner names play no part.
std::vector<Ipv4> a_addresses(const std::vector<Record>& records);

}  // namespace dns
