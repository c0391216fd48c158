/*
 * Converts DNS messages between wire bytes and Message. Parsing moves one offset, pos, through the
 * header, the questions and the three record sections in turn, so each step relies on the one
 * before having advanced it, and the first error ends the parse. Encoding runs through a Writer,
 * whose growing buffer doubles as the dictionary for name compression. The two size-limited
 * encoders build shortened messages and encode them afresh, because compression makes a record's
 * size depend on what precedes it.
 */
#include "lib/dns/message.h"

#include <algorithm>
#include <optional>

#include "lib/dns/wire.h"

namespace dns {

// Opcode and rcode are masked to four bits so that a larger value cannot spill into a neighbour:
// opcode 16 unmasked would set 0x8000, the QR bit.
std::uint16_t Header::flags() const {
  return static_cast<std::uint16_t>((qr ? 0x8000 : 0) | ((opcode & 0xF) << 11) |
                                    (aa ? 0x0400 : 0) | (tc ? 0x0200 : 0) | (rd ? 0x0100 : 0) |
                                    (ra ? 0x0080 : 0) | (z ? 0x0040 : 0) | (ad ? 0x0020 : 0) |
                                    (cd ? 0x0010 : 0) | (rcode & 0xF));
}

// The inverse of flags(): 0x8180 gives qr, rd and ra set, with opcode and rcode 0.
Header Header::from_flags(std::uint16_t id, std::uint16_t f) {
  Header h;
  h.id = id;
  h.qr = f & 0x8000;
  h.opcode = (f >> 11) & 0xF;
  h.aa = f & 0x0400;
  h.tc = f & 0x0200;
  h.rd = f & 0x0100;
  h.ra = f & 0x0080;
  h.z = f & 0x0040;
  h.ad = f & 0x0020;
  h.cd = f & 0x0010;
  h.rcode = f & 0xF;
  return h;
}

tl::expected<HeaderCounts, Error> peek_header(std::span<const std::uint8_t> b) {
  if (b.size() < kHeaderSize) return tl::unexpected(Error::Truncated);
  HeaderCounts h;
  h.header = Header::from_flags(wire::get16(b, 0), wire::get16(b, 2));
  h.qdcount = wire::get16(b, 4);
  h.ancount = wire::get16(b, 6);
  h.nscount = wire::get16(b, 8);
  h.arcount = wire::get16(b, 10);
  return h;
}

namespace {

// Leaves pos just past the record on success; after a failure pos may rest midway, so the caller
// must give up. On entry pos must not exceed b.size(), or the unsigned subtractions below would
// wrap.
tl::expected<Record, Error> read_record(std::span<const std::uint8_t> b, std::size_t& pos) {
  Record r;
  auto name = wire::read_name(b, pos);
  if (!name) return tl::unexpected(name.error());
  r.name = std::move(*name);
  // The fixed part is type 2, class 2, TTL 4 and data length 2 bytes.
  if (b.size() - pos < 10) return tl::unexpected(Error::Truncated);
  r.rtype = wire::get16(b, pos);
  r.rclass = wire::get16(b, pos + 2);
  r.ttl = wire::get32(b, pos + 4);
  std::size_t rdlength = wire::get16(b, pos + 8);
  pos += 10;
  if (b.size() - pos < rdlength) return tl::unexpected(Error::Truncated);
  // Takes the whole message rather than the data's own slice, since a compressed name inside
  // points back to an earlier offset of the message.
  auto rdata = wire::read_rdata(b, pos, rdlength, r.rtype);
  if (!rdata) return tl::unexpected(rdata.error());
  r.rdata = std::move(*rdata);
  // Advances by the length on the wire, not by r.rdata.size(), which can be larger once names are
  // expanded.
  pos += rdlength;
  return r;
}

tl::expected<void, Error> read_records(std::span<const std::uint8_t> b, std::size_t& pos,
                                       std::uint16_t count, std::vector<Record>& out) {
  // Each record takes at least 11 bytes; a count the input cannot hold fails before allocating.
  if (count > (b.size() - pos) / 11) return tl::unexpected(Error::Truncated);
  out.reserve(count);
  for (std::uint16_t i = 0; i < count; ++i) {
    auto r = read_record(b, pos);
    if (!r) return tl::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return {};
}

}  // namespace

tl::expected<Message, Error> Message::parse(std::span<const std::uint8_t> b) {
  auto h = peek_header(b);
  if (!h) return tl::unexpected(h.error());
  if (b.size() > kMaxMessageSize) return tl::unexpected(Error::MessageTooLong);
  Message m;
  m.header = h->header;
  std::size_t pos = kHeaderSize;
  // A question takes at least 5 bytes, 1 for a root name and 4 for type and class, so an inflated
  // count fails before reserve allocates for it.
  if (h->qdcount > (b.size() - pos) / 5) return tl::unexpected(Error::Truncated);
  m.questions.reserve(h->qdcount);
  for (std::uint16_t i = 0; i < h->qdcount; ++i) {
    auto name = wire::read_name(b, pos);
    if (!name) return tl::unexpected(name.error());
    if (b.size() - pos < 4) return tl::unexpected(Error::Truncated);
    m.questions.push_back({std::move(*name), wire::get16(b, pos), wire::get16(b, pos + 2)});
    pos += 4;
  }
  if (auto r = read_records(b, pos, h->ancount, m.answers); !r) return tl::unexpected(r.error());
  if (auto r = read_records(b, pos, h->nscount, m.authorities); !r)
    return tl::unexpected(r.error());
  if (auto r = read_records(b, pos, h->arcount, m.additionals); !r)
    return tl::unexpected(r.error());
  if (pos != b.size()) return tl::unexpected(Error::TrailingBytes);
  return m;
}

namespace {

struct Writer {
  // Compression pointers are indexes into this buffer, so it must start with the message header
  // and nothing may be inserted before bytes already written.
  std::vector<std::uint8_t> out;
  bool compress;
  // Offsets of names already written, for compression: (offset, index into `out`).
  std::vector<std::uint16_t> names;

  void u16(std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }

  // Whether the uncompressed suffix at `suffix` equals the name that starts at offset `at` in
  // the output (which may itself be compressed). Matching is exact, so case is preserved.
  bool same_name_at(std::string_view suffix, std::size_t at) const {
    // i walks the suffix and at walks the output, following pointers as they come. Pointers lead
    // only to names completed earlier, so the walk ends.
    std::size_t i = 0;
    while (true) {
      std::uint8_t len = out[at];
      if ((len & 0xC0) == 0xC0) {
        at = ((len & 0x3F) << 8) | out[at + 1];
        continue;
      }
      // Comparing lengths first keeps both label reads in bounds, and two zero lengths mean both
      // names ended together.
      if (static_cast<std::uint8_t>(suffix[i]) != len) return false;
      if (len == 0) return true;
      if (std::string_view(suffix).substr(i + 1, len) !=
          std::string_view(reinterpret_cast<const char*>(&out[at + 1]), len))
        return false;
      i += 1 + len;
      at += 1 + len;
    }
  }

  void name(const Name& n) {
    const std::string& w = n.wire();
    // Suffixes of this name become targets only once it is complete: a pointer into a name
    // still being written would lead back into that name.
    std::uint16_t fresh[128];
    // A 255-byte name holds at most 127 labels, each at least 2 bytes plus the final zero, so
    // fresh cannot overflow.
    std::size_t nfresh = 0;
    std::size_t i = 0;
    bool pointer = false;
    while (w[i] != 0) {
      std::string_view suffix = std::string_view(w).substr(i);
      if (compress) {
        for (std::uint16_t at : names) {
          if (same_name_at(suffix, at)) {
            u16(static_cast<std::uint16_t>(0xC000 | at));
            pointer = true;
            break;
          }
        }
        if (pointer) break;
        // A pointer has 14 bits for its offset, so a label starting at 0x4000 or later can never
        // be a target.
        if (out.size() < 0x4000) fresh[nfresh++] = static_cast<std::uint16_t>(out.size());
      }
      std::size_t len = static_cast<std::uint8_t>(w[i]);
      out.insert(out.end(), w.begin() + i, w.begin() + i + 1 + len);
      i += 1 + len;
    }
    // A pointer ends a name by itself; only a name written out in full needs the zero byte.
    if (!pointer) out.push_back(0);
    names.insert(names.end(), fresh, fresh + nfresh);
  }

  // The names of the data of the RFC 1035 types that hold them, written compressed; false
  // (nothing written) when the data does not have its type's layout.
  bool compressed_rdata(const Record& r) {
    // The defaults describe data that is exactly one name; the switch adjusts them for the other
    // layouts. All checks come before the first write, so that a false return leaves out untouched
    // and record() can write the data verbatim.
    std::size_t names_first = 0;  // bytes before the first name
    std::size_t name_count = 1;
    std::size_t fixed_after = 0;  // bytes after the last name
    switch (r.rtype) {
      case type::kNs:
      case type::kMd:
      case type::kMf:
      case type::kCname:
      case type::kMb:
      case type::kMg:
      case type::kMr:
      case type::kPtr:
        break;
      case type::kMinfo:
        name_count = 2;
        break;
      case type::kMx:
        names_first = 2;
        break;
      case type::kSoa:
        name_count = 2;
        fixed_after = 20;
        break;
      default:
        return false;
    }
    const std::string& d = r.rdata;
    if (d.size() < names_first) return false;
    std::vector<Name> parts;
    std::size_t at = names_first;
    for (std::size_t i = 0; i < name_count; ++i) {
      const std::size_t start = at;
      while (true) {
        if (at >= d.size()) return false;
        const auto len = static_cast<std::uint8_t>(d[at]);
        if (len > kMaxLabelLength) return false;
        at += 1 + len;
        if (len == 0) break;
      }
      // The walk above bounds single labels only; from_wire also refuses a name that is too long
      // in total.
      auto n = Name::from_wire(std::string_view(d).substr(start, at - start));
      if (!n) return false;
      parts.push_back(std::move(*n));
    }
    // at cannot be past d.size() here, because the walk stops right after a zero byte it has read,
    // so the subtraction does not wrap.
    if (d.size() - at != fixed_after) return false;
    // The compressed length is known only after writing, so two zero bytes hold its place and are
    // filled in below. MX data whose name shrinks to a pointer gets length 4: 2 bytes of
    // preference and 2 of pointer.
    const std::size_t length_at = out.size();
    u16(0);
    out.insert(out.end(), d.begin(), d.begin() + static_cast<long>(names_first));
    for (const auto& n : parts) name(n);
    out.insert(out.end(), d.begin() + static_cast<long>(at), d.end());
    const std::size_t length = out.size() - length_at - 2;
    out[length_at] = static_cast<std::uint8_t>(length >> 8);
    out[length_at + 1] = static_cast<std::uint8_t>(length);
    return true;
  }

  tl::expected<void, Error> record(const Record& r) {
    if (r.rdata.size() > 0xFFFF) return tl::unexpected(Error::RdataTooLong);
    name(r.name);
    u16(r.rtype);
    u16(r.rclass);
    u32(r.ttl);
    // Compression never makes data longer, so its length still fits 16 bits.
    if (compress && compressed_rdata(r)) return {};
    u16(static_cast<std::uint16_t>(r.rdata.size()));
    out.insert(out.end(), r.rdata.begin(), r.rdata.end());
    return {};
  }
};

}  // namespace

tl::expected<std::vector<std::uint8_t>, Error> Message::encode(bool compress) const {
  // The header's counts are 16 bits wide, so a larger section would be written with a wrapped
  // count.
  for (auto n : {questions.size(), answers.size(), authorities.size(), additionals.size()})
    if (n > 0xFFFF) return tl::unexpected(Error::TooManyRecords);
  Writer w{{}, compress, {}};
  w.out.reserve(512);
  w.u16(header.id);
  w.u16(header.flags());
  w.u16(static_cast<std::uint16_t>(questions.size()));
  w.u16(static_cast<std::uint16_t>(answers.size()));
  w.u16(static_cast<std::uint16_t>(authorities.size()));
  w.u16(static_cast<std::uint16_t>(additionals.size()));
  for (const auto& q : questions) {
    w.name(q.name);
    w.u16(q.qtype);
    w.u16(q.qclass);
  }
  for (const auto* section : {&answers, &authorities, &additionals})
    for (const auto& r : *section) {
      if (auto ok = w.record(r); !ok) return tl::unexpected(ok.error());
      // Checked after each record so that the buffer stops growing soon after the limit is passed;
      // the check after the loop covers a message with questions but no records.
      if (w.out.size() > kMaxMessageSize) return tl::unexpected(Error::MessageTooLong);
    }
  if (w.out.size() > kMaxMessageSize) return tl::unexpected(Error::MessageTooLong);
  return std::move(w.out);
}

// Drops one record at a time and encodes again after each, so the cost grows with the number
// dropped. An OPT record gets no special treatment here and leaves with the other additional
// records, unlike in encode_to_fit.
tl::expected<std::vector<std::uint8_t>, Error> Message::encode_limited(std::size_t limit,
                                                                       bool compress) const {
  auto full = encode(compress);
  // Only a message that is too long goes on to be cut; other errors are returned as they are.
  if (full || full.error() != Error::MessageTooLong) {
    if (!full || full->size() <= limit) return full;
  }
  Message cut = *this;
  cut.header.tc = true;
  for (auto* section : {&cut.additionals, &cut.authorities, &cut.answers}) {
    while (!section->empty()) {
      // Dropping comes before encoding because the complete message is already known not to fit,
      // and setting TC does not change its size.
      section->pop_back();
      auto e = cut.encode(compress);
      if (e && e->size() <= limit) return e;
    }
  }
  // With all records gone only the header and questions remain, and if even they exceed the limit
  // the result is an error.
  auto e = cut.encode(compress);
  if (e && e->size() > limit) return tl::unexpected(Error::MessageTooLong);
  return e;
}

tl::expected<std::vector<std::uint8_t>, Error> Message::encode_to_fit(std::size_t limit) const {
  auto full = encode(true);
  if (full && full->size() <= limit) return full;
  if (!full && full.error() != Error::MessageTooLong) return full;
  // Records in the order they leave: additional ones (but OPT) from the end, then authority and
  // answer ones from the end. Keeping a prefix of this order keeps a prefix of the message, so
  // its size grows with the prefix and the longest that fits is found by halving.
  const Record* opt_record = opt();
  // Holds pointers into this message's own sections, which stay valid because nothing here
  // modifies them.
  std::vector<const Record*> order;
  for (const auto* section : {&answers, &authorities, &additionals})
    for (const auto& r : *section)
      if (&r != opt_record) order.push_back(&r);
  const std::size_t required = answers.size() + authorities.size();
  // Builds and encodes the message with the first kept records of order, put back into their
  // sections by index, and the OPT record last if wanted.
  const auto with = [&](std::size_t kept, bool keep_opt) {
    Message cut;
    cut.header = header;
    // With 2 answers, 1 authority and 3 additional records, required is 3: keeping 4 loses only
    // additional records and leaves TC as it was, while keeping 2 sets it.
    cut.header.tc = header.tc || kept < required;
    cut.questions = questions;
    for (std::size_t i = 0; i < kept; ++i) {
      auto& section = i < answers.size() ? cut.answers
                      : i < required      ? cut.authorities
                                          : cut.additionals;
      section.push_back(*order[i]);
    }
    if (keep_opt && opt_record) cut.additionals.push_back(*opt_record);
    return cut.encode(true);
  };
  // The first pass reserves room for OPT. The second, without it, runs only when the header,
  // questions and OPT alone exceed the limit.
  for (const bool keep_opt : {true, false}) {
    if (!keep_opt && !opt_record) break;
    auto none = with(0, keep_opt);
    if (!none) return none;
    if (none->size() > limit) continue;
    // Keeping 0 records is already known to fit, so the search starts at 1; mid is then at least 1
    // and high = mid - 1 cannot wrap below zero.
    std::size_t low = 1;
    std::size_t high = order.size();
    std::optional<std::vector<std::uint8_t>> best = std::move(*none);
    while (low <= high) {
      const std::size_t mid = low + (high - low) / 2;
      auto e = with(mid, keep_opt);
      // A failed encoding counts as too large and steers the search to fewer records.
      if (e && e->size() <= limit) {
        best = std::move(*e);
        low = mid + 1;
      } else {
        high = mid - 1;
      }
    }
    return std::move(*best);
  }
  return tl::unexpected(Error::MessageTooLong);
}

// Returns the first OPT record. The pointer leads into additionals, so changing that vector can
// invalidate it; encode_to_fit compares it by address, so a second OPT record is treated there as
// an ordinary one.
const Record* Message::opt() const {
  for (const auto& r : additionals)
    if (r.rtype == type::kOpt) return &r;
  return nullptr;
}

Message Message::query(std::uint16_t id, Name name, std::uint16_t qtype, std::uint16_t qclass,
                       bool rd) {
  Message m;
  m.header.id = id;
  m.header.rd = rd;
  m.questions.push_back({std::move(name), qtype, qclass});
  return m;
}

Message Message::response_to(const Message& request, std::uint8_t rc) {
  Message m;
  m.header.id = request.header.id;
  m.header.opcode = request.header.opcode;
  m.header.qr = true;
  m.header.rd = request.header.rd;
  m.header.cd = request.header.cd;
  // The header field holds four bits, so higher bits of rc are dropped.
  m.header.rcode = rc & 0xF;
  m.questions = request.questions;
  return m;
}

Message Message::error_response(std::uint16_t id, std::uint8_t op, const Question& question,
                                std::uint8_t rc) {
  Message m;
  m.header.id = id;
  m.header.qr = true;
  m.header.opcode = op & 0xF;
  m.header.rcode = rc & 0xF;
  m.questions.push_back(question);
  return m;
}

}  // namespace dns
