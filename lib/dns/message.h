// DNS messages (RFC 1035 header, questions and resource records). Parsing is strict: every
// field is checked against the input, compression pointers must point backwards into earlier
// names (so loops cannot occur), labels are at most 63 bytes and names at most 255, and no byte
// may follow the last record. Unknown operation codes, types and classes are kept as numbers;
// an EDNS OPT record stays an ordinary additional record. Names inside the record data of every
// type a sender may have compressed (those of RFC 1035, and RP, AFSDB, RT, SIG, PX, NXT, SRV,
// NAPTR and KX, which some senders compress too) are expanded on reading, so every record's data
// stands on its own and can be written into any other message; other types' data is kept as
// received. On writing, only the types of RFC 1035 have their data's names compressed again: a
// reader may take any other type's data as opaque bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "lib/dns/error.h"
#include "lib/dns/name.h"

namespace dns {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kMaxMessageSize = 65535;

namespace type {
inline constexpr std::uint16_t kA = 1;
inline constexpr std::uint16_t kNs = 2;
inline constexpr std::uint16_t kMd = 3;
inline constexpr std::uint16_t kMf = 4;
inline constexpr std::uint16_t kCname = 5;
inline constexpr std::uint16_t kSoa = 6;
inline constexpr std::uint16_t kMb = 7;
inline constexpr std::uint16_t kMg = 8;
inline constexpr std::uint16_t kMr = 9;
inline constexpr std::uint16_t kPtr = 12;
inline constexpr std::uint16_t kMinfo = 14;
inline constexpr std::uint16_t kMx = 15;
inline constexpr std::uint16_t kTxt = 16;
inline constexpr std::uint16_t kRp = 17;
inline constexpr std::uint16_t kAfsdb = 18;
inline constexpr std::uint16_t kRt = 21;
inline constexpr std::uint16_t kSig = 24;
inline constexpr std::uint16_t kPx = 26;
inline constexpr std::uint16_t kAaaa = 28;
inline constexpr std::uint16_t kNxt = 30;
inline constexpr std::uint16_t kSrv = 33;
inline constexpr std::uint16_t kNaptr = 35;
inline constexpr std::uint16_t kKx = 36;
inline constexpr std::uint16_t kOpt = 41;
inline constexpr std::uint16_t kAny = 255;
}  // namespace type

namespace cls {
inline constexpr std::uint16_t kIn = 1;
}  // namespace cls

namespace opcode {
inline constexpr std::uint8_t kQuery = 0;
}  // namespace opcode

namespace rcode {
inline constexpr std::uint8_t kNoError = 0;
inline constexpr std::uint8_t kFormErr = 1;
inline constexpr std::uint8_t kServFail = 2;
inline constexpr std::uint8_t kNxDomain = 3;
inline constexpr std::uint8_t kNotImp = 4;
inline constexpr std::uint8_t kRefused = 5;
}  // namespace rcode

struct Header {
  std::uint16_t id = 0;
  bool qr = false;  // a response
  std::uint8_t opcode = 0;  // 4 bits
  bool aa = false;
  bool tc = false;
  bool rd = false;
  bool ra = false;
  bool z = false;  // the reserved bit, kept as received
  bool ad = false;
  bool cd = false;
  std::uint8_t rcode = 0;  // 4 bits

  std::uint16_t flags() const;
  static Header from_flags(std::uint16_t id, std::uint16_t flags);
};

struct Question {
  Name name;
  std::uint16_t qtype = type::kA;
  std::uint16_t qclass = cls::kIn;

  // Names ignoring ASCII case, type and class by value.
  friend bool operator==(const Question&, const Question&) = default;
};

struct Record {
  Name name;
  std::uint16_t rtype = 0;
  std::uint16_t rclass = cls::kIn;
  std::uint32_t ttl = 0;
  // Uncompressed record data.
  std::string rdata;

  friend bool operator==(const Record&, const Record&) = default;
};

struct Message {
  Header header;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  static tl::expected<Message, Error> parse(std::span<const std::uint8_t> bytes);

  // Wire form. With `compress`, owner and question names reuse earlier names through pointers.
  tl::expected<std::vector<std::uint8_t>, Error> encode(bool compress = true) const;
  // As encode, but when the message exceeds `limit` bytes, records are dropped from the end
  // (additional, then authority, then answer) until it fits and TC is set, as a UDP server does
  // for an answer that does not fit its datagram. The question is always kept.
  tl::expected<std::vector<std::uint8_t>, Error> encode_limited(std::size_t limit,
                                                                bool compress = true) const;
  // Compressed, and sized to a receiver's `limit` as a server answers (RFC 2181 section 9): when
  // the whole message does not fit, additional records leave from the end first, without TC;
  // only when the answer or authority section must be cut too is TC set, and then no additional
  // record but the EDNS OPT record stays. The OPT record is kept whenever it fits.
  tl::expected<std::vector<std::uint8_t>, Error> encode_to_fit(std::size_t limit) const;

  // The single question, when there is exactly one.
  const Question* single_question() const {
    return questions.size() == 1 ? &questions.front() : nullptr;
  }
  // The EDNS OPT record among the additional records, if any.
  const Record* opt() const;

  // A query: the given id, QR 0, opcode QUERY, RD as given, one question.
  static Message query(std::uint16_t id, Name name, std::uint16_t qtype,
                       std::uint16_t qclass = cls::kIn, bool rd = true);
  // A response to `request`: id, opcode, RD and CD copied, QR 1, AA, TC, RA and AD clear, the
  // given response code, the request's questions copied, no records.
  static Message response_to(const Message& request, std::uint8_t rcode = rcode::kNoError);
  // The answer without records that a server gives when it cannot or will not answer: id and
  // opcode given, QR 1, every other flag clear, the response code, the question.
  static Message error_response(std::uint16_t id, std::uint8_t opcode, const Question& question,
                                std::uint8_t rcode);
};

// Reads only the header of a message: cheap checks (QR, TC, counts) before a full parse.
struct HeaderCounts {
  Header header;
  std::uint16_t qdcount = 0;
  std::uint16_t ancount = 0;
  std::uint16_t nscount = 0;
  std::uint16_t arcount = 0;
};
tl::expected<HeaderCounts, Error> peek_header(std::span<const std::uint8_t> bytes);

}  // namespace dns
