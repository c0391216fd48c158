/*
 * Turns the record data of DNS messages into uncompressed bytes, and converts those bytes to and
 * from typed values. Data from a message goes through read_rdata, which checks the layout of its
 * type and expands compressed names with read_name, so the result can be read without the message
 * around it. The builders write the same uncompressed form, and the typed readers parse it with
 * name_in, which accepts no pointers. Those readers check the record's type first and accept only
 * data that the value uses up exactly.
 */
#include "lib/dns/rdata.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "lib/dns/wire.h"

namespace dns {

namespace wire {

// Collects the labels in `w` while `p` walks the message and follows pointers. `pos` ends just
// past the name's own bytes: after the final zero, or after the first pointer, since what a
// pointer leads to belongs to another place. When an error is returned `pos` may already have
// moved, so it is no place to go on from.
tl::expected<Name, Error> read_name(std::span<const std::uint8_t> b, std::size_t& pos) {
  std::string w;
  std::size_t p = pos;
  bool jumped = false;
  // Every pointer must land before everything read so far for this name, so reading always
  // ends and no pointer can lead forward or back into the name itself.
  std::size_t lowest = pos;
  while (true) {
    if (p >= b.size()) return tl::unexpected(Error::Truncated);
    std::uint8_t len = b[p];
    if (len == 0) {
      w.push_back(0);
      if (!jumped) pos = p + 1;
      break;
    }
    if ((len & 0xC0) == 0xC0) {
      if (p + 1 >= b.size()) return tl::unexpected(Error::Truncated);
      // The low six bits of the first byte and the whole second byte give the offset from the
      // start of the message: bytes C0 1D lead to 29. An offset inside the message header is
      // refused too.
      std::size_t target = ((len & 0x3F) << 8) | b[p + 1];
      if (target < kHeaderSize || target >= lowest) return tl::unexpected(Error::BadPointer);
      if (!jumped) pos = p + 2;
      jumped = true;
      lowest = target;
      p = target;
      continue;
    }
    // Both bits set was handled above, so this catches 01 and 10, and from here on `len` is at
    // most 63.
    if (len & 0xC0) return tl::unexpected(Error::BadLabelType);
    if (b.size() - p - 1 < len) return tl::unexpected(Error::Truncated);
    // Room is kept for the final zero: with 190 bytes collected, a 63-byte label makes 190 + 1 +
    // 63 + 1 = 255 and passes; with 191 it is refused.
    if (w.size() + 1 + len + 1 > kMaxNameLength) return tl::unexpected(Error::NameTooLong);
    w.append(reinterpret_cast<const char*>(&b[p]), 1 + len);
    p += 1 + len;
  }
  return Name::from_wire(w);
}

// Walks the layout of `rtype` in the small steps below, copying fixed fields and writing names out
// in full, so the result can be longer than `len`. The caller must make sure that [pos, pos + len)
// lies inside `b`, because the plain copies are checked only against `end`. Types with no layout
// here come back byte for byte.
tl::expected<std::string, Error> read_rdata(std::span<const std::uint8_t> b, std::size_t pos,
                                            std::size_t len, std::uint16_t rtype) {
  const std::size_t end = pos + len;
  auto raw = [&] { return std::string(reinterpret_cast<const char*>(&b[pos]), len); };
  auto name_at = [&](std::size_t& p, std::string& out) -> tl::expected<void, Error> {
    // read_name is given the whole message, since a pointer may lead outside this record. Whether
    // the name's own bytes stay within `end` can therefore only be checked afterwards.
    auto n = read_name(b, p);
    if (!n) return tl::unexpected(n.error());
    if (p > end) return tl::unexpected(Error::BadRdata);
    out += n->wire();
    return {};
  };
  std::string out;
  std::size_t p = pos;
  bool ok = true;
  // The steps of a type's layout; each does nothing once one has failed.
  const auto fixed = [&](std::size_t n) {
    if (!ok || end - p < n) {
      ok = false;
      return;
    }
    out.append(reinterpret_cast<const char*>(&b[p]), n);
    p += n;
  };
  const auto character_string = [&] {
    if (ok && p >= end) ok = false;
    // The length byte is copied together with its text, so a length of 5 takes 6 bytes.
    if (ok) fixed(1 + std::size_t{b[p]});
  };
  // Keeps the precise error of a bad name; the other failed steps end as BadRdata.
  std::optional<Error> failed;
  const auto name = [&] {
    if (!ok) return;
    if (auto r = name_at(p, out); !r) {
      ok = false;
      failed = r.error();
    }
  };
  const auto rest = [&] { fixed(end - p); };
  switch (rtype) {
    case type::kA:
      if (len != 4) return tl::unexpected(Error::BadRdata);
      return raw();
    case type::kAaaa:
      if (len != 16) return tl::unexpected(Error::BadRdata);
      return raw();
    case type::kNs:
    case type::kMd:
    case type::kMf:
    case type::kCname:
    case type::kMb:
    case type::kMg:
    case type::kMr:
    case type::kPtr:
      name();
      break;
    case type::kMinfo:
    case type::kRp:
      name();
      name();
      break;
    case type::kMx:
    case type::kAfsdb:
    case type::kRt:
    case type::kKx:
      fixed(2);
      name();
      break;
    case type::kPx:
      fixed(2);
      name();
      name();
      break;
    case type::kSoa:
      name();
      name();
      // The two names vary in length, so the five 32-bit numbers must be exactly what is left: 5 *
      // 4 = 20 bytes.
      if (ok && end - p != 20) ok = false;
      fixed(20);
      break;
    case type::kSrv:
      fixed(6);
      name();
      break;
    case type::kNaptr:
      fixed(4);
      character_string();
      character_string();
      character_string();
      name();
      break;
    case type::kSig:
      fixed(18);
      name();
      rest();
      break;
    case type::kNxt:
      name();
      rest();
      break;
    case type::kTxt:
      // TXT data holds no names, so its strings are only walked to see that the last one stops
      // exactly at `end`, and the bytes are returned unchanged. At least one string is required,
      // even if it is empty.
      if (len == 0) return tl::unexpected(Error::BadRdata);
      while (p < end) {
        p += 1 + b[p];
        if (p > end) return tl::unexpected(Error::BadRdata);
      }
      return raw();
    default:
      return raw();
  }
  if (!ok) return tl::unexpected(failed.value_or(Error::BadRdata));
  // Bytes left over after the last field are refused as well.
  if (p != end) return tl::unexpected(Error::BadRdata);
  return out;
}

}  // namespace wire

namespace {

// High byte first, whatever the machine's own order: 0x1234 becomes 12 34.
std::string be16(std::uint16_t v) {
  return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}
std::string be32(std::uint32_t v) {
  return be16(static_cast<std::uint16_t>(v >> 16)) + be16(static_cast<std::uint16_t>(v));
}

Record make(Name owner, std::uint16_t t, std::uint32_t ttl, std::string rdata) {
  return Record{std::move(owner), t, cls::kIn, ttl, std::move(rdata)};
}

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A name at the start of uncompressed data, with no pointers allowed.
tl::expected<Name, Error> name_in(const std::string& data, std::size_t& pos) {
  std::size_t start = pos;
  while (true) {
    if (pos >= data.size()) return tl::unexpected(Error::BadRdata);
    auto len = static_cast<std::uint8_t>(data[pos]);
    if (len & 0xC0) return tl::unexpected(Error::BadRdata);
    // This may step beyond the data when a label is cut short; the check at the top of the next
    // round then refuses it.
    pos += 1 + len;
    if (len == 0) break;
  }
  if (pos > data.size()) return tl::unexpected(Error::BadRdata);
  return Name::from_wire(std::string_view(data).substr(start, pos - start));
}

}  // namespace

Record a_record(Name owner, std::uint32_t ttl, Ipv4 a) {
  return make(std::move(owner), type::kA, ttl, std::string(a.begin(), a.end()));
}
Record aaaa_record(Name owner, std::uint32_t ttl, const Ipv6& a) {
  return make(std::move(owner), type::kAaaa, ttl, std::string(a.begin(), a.end()));
}
Record cname_record(Name owner, std::uint32_t ttl, const Name& target) {
  return make(std::move(owner), type::kCname, ttl, target.wire());
}
Record ns_record(Name owner, std::uint32_t ttl, const Name& host) {
  return make(std::move(owner), type::kNs, ttl, host.wire());
}
Record ptr_record(Name owner, std::uint32_t ttl, const Name& target) {
  return make(std::move(owner), type::kPtr, ttl, target.wire());
}
Record mx_record(Name owner, std::uint32_t ttl, const Mx& mx) {
  return make(std::move(owner), type::kMx, ttl, be16(mx.preference) + mx.exchange.wire());
}
Record srv_record(Name owner, std::uint32_t ttl, const Srv& s) {
  return make(std::move(owner), type::kSrv, ttl,
              be16(s.priority) + be16(s.weight) + be16(s.port) + s.target.wire());
}
Record soa_record(Name owner, std::uint32_t ttl, const Soa& s) {
  return make(std::move(owner), type::kSoa, ttl,
              s.mname.wire() + s.rname.wire() + be32(s.serial) + be32(s.refresh) +
                  be32(s.retry) + be32(s.expire) + be32(s.minimum));
}
// A string of 300 bytes becomes two, of 255 and 45. The loop tests at its end so that an empty
// string still writes its zero length byte.
Record txt_record(Name owner, std::uint32_t ttl, const std::vector<std::string>& strings) {
  std::string data;
  for (const auto& s : strings) {
    std::size_t i = 0;
    do {
      std::size_t n = std::min<std::size_t>(255, s.size() - i);
      data.push_back(static_cast<char>(n));
      data.append(s, i, n);
      i += n;
    } while (i < s.size());
  }
  // An empty list is written as one empty string, because read_rdata and read_txt refuse TXT data
  // of no bytes.
  if (data.empty()) data.push_back(0);
  return make(std::move(owner), type::kTxt, ttl, std::move(data));
}
// OPT puts other meanings into the common fields: the class holds the UDP size and the TTL holds
// flags, 0x8000 being the "DNSSEC OK" bit. It cannot go through `make`, which sets class IN.
Record opt_record(std::uint16_t udp_size, bool dnssec_ok) {
  return Record{Name(), type::kOpt, udp_size, dnssec_ok ? 0x8000u : 0u, {}};
}

tl::expected<Ipv4, Error> read_a(const Record& r) {
  if (r.rtype != type::kA || r.rdata.size() != 4) return tl::unexpected(Error::BadRdata);
  Ipv4 a;
  std::memcpy(a.data(), r.rdata.data(), 4);
  return a;
}
tl::expected<Ipv6, Error> read_aaaa(const Record& r) {
  if (r.rtype != type::kAaaa || r.rdata.size() != 16) return tl::unexpected(Error::BadRdata);
  Ipv6 a;
  std::memcpy(a.data(), r.rdata.data(), 16);
  return a;
}
tl::expected<Name, Error> read_name_data(const Record& r) {
  if (r.rtype != type::kCname && r.rtype != type::kNs && r.rtype != type::kPtr)
    return tl::unexpected(Error::BadRdata);
  std::size_t pos = 0;
  auto n = name_in(r.rdata, pos);
  // name_in stops after the final zero, so it is this comparison that refuses trailing bytes.
  if (!n || pos != r.rdata.size()) return tl::unexpected(Error::BadRdata);
  return n;
}
tl::expected<Soa, Error> read_soa(const Record& r) {
  if (r.rtype != type::kSoa) return tl::unexpected(Error::BadRdata);
  std::size_t pos = 0;
  auto m = name_in(r.rdata, pos);
  if (!m) return tl::unexpected(m.error());
  auto rn = name_in(r.rdata, pos);
  if (!rn || r.rdata.size() - pos != 20) return tl::unexpected(Error::BadRdata);
  auto b = bytes(r.rdata);
  return Soa{std::move(*m), std::move(*rn), wire::get32(b, pos), wire::get32(b, pos + 4),
             wire::get32(b, pos + 8), wire::get32(b, pos + 12), wire::get32(b, pos + 16)};
}
tl::expected<Mx, Error> read_mx(const Record& r) {
  // Two bytes of preference and at least the single zero byte of the root name.
  if (r.rtype != type::kMx || r.rdata.size() < 3) return tl::unexpected(Error::BadRdata);
  std::size_t pos = 2;
  auto n = name_in(r.rdata, pos);
  if (!n || pos != r.rdata.size()) return tl::unexpected(Error::BadRdata);
  return Mx{wire::get16(bytes(r.rdata), 0), std::move(*n)};
}
tl::expected<Srv, Error> read_srv(const Record& r) {
  // Three 16-bit fields and at least the root name: 6 + 1 = 7 bytes.
  if (r.rtype != type::kSrv || r.rdata.size() < 7) return tl::unexpected(Error::BadRdata);
  std::size_t pos = 6;
  auto n = name_in(r.rdata, pos);
  if (!n || pos != r.rdata.size()) return tl::unexpected(Error::BadRdata);
  auto b = bytes(r.rdata);
  return Srv{wire::get16(b, 0), wire::get16(b, 2), wire::get16(b, 4), std::move(*n)};
}
// Strings come back as they are stored: a text that txt_record split in two gives two entries, and
// joining them is left to the caller.
tl::expected<std::vector<std::string>, Error> read_txt(const Record& r) {
  if (r.rtype != type::kTxt || r.rdata.empty()) return tl::unexpected(Error::BadRdata);
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < r.rdata.size()) {
    std::size_t n = static_cast<std::uint8_t>(r.rdata[pos]);
    // `pos` is below the size here, so the subtraction cannot wrap. Without this check substr
    // would quietly return a shortened string.
    if (r.rdata.size() - pos - 1 < n) return tl::unexpected(Error::BadRdata);
    out.push_back(r.rdata.substr(pos + 1, n));
    pos += 1 + n;
  }
  return out;
}

// read_a doubles as the filter: records of other types, and A records whose data is not four
// bytes, are skipped without an error.
std::vector<Ipv4> a_addresses(const std::vector<Record>& records) {
  std::vector<Ipv4> out;
  for (const auto& r : records)
    if (auto a = read_a(r)) out.push_back(*a);
  return out;
}

}  // namespace dns
