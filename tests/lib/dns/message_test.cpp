/*
 * Tests how DNS messages are built, encoded, parsed and cut to a size limit. One group of tests
 * encodes a sample answer and compares the parsed result with it; another feeds the parser
 * hand-written bytes, where offsets matter because compression pointers count from the start of
 * the message. The typed readers are tried on parsed records, picked by their position in the
 * sample, so the order in which it is built is part of the tests. The last tests follow names
 * inside record data through expansion and compression, and check what is dropped when a message
 * does not fit.
 */
#include "lib/dns/message.h"

#include <gtest/gtest.h>

#include "lib/dns/rdata.h"

namespace {

using dns::Error;
using dns::Message;
using dns::Name;
using Bytes = std::vector<std::uint8_t>;

// Dereferences without a check, so the text must be a valid name.
Name N(const char* t) { return *Name::from_text(t); }

// Builds a response with several record types in all three record sections. TypedReaders picks
// records by index, such as answers[4] for the TXT record and authorities[1] for the SOA, so new
// records belong at the end of a section.
Message sample_answer() {
  // The capital E differs from the owner name of the first answer on purpose: the round trip test
  // needs two spellings of one suffix.
  Message q = Message::query(0x1234, N("www.Example.com"), dns::type::kA);
  q.header.cd = true;
  Message m = Message::response_to(q);
  m.header.aa = true;
  m.answers.push_back(dns::cname_record(N("www.example.com"), 300, N("web.example.com")));
  m.answers.push_back(dns::a_record(N("web.example.com"), 300, {192, 0, 2, 1}));
  m.answers.push_back(dns::a_record(N("web.example.com"), 300, {192, 0, 2, 2}));
  m.answers.push_back(dns::aaaa_record(N("web.example.com"), 60, {0x20, 0x01, 0x0d, 0xb8}));
  // A TXT string has a one-byte length, so 300 bytes cannot be stored as one string and must be
  // split.
  m.answers.push_back(dns::txt_record(N("web.example.com"), 60, {"v=1", std::string(300, 'x')}));
  m.answers.push_back(dns::mx_record(N("example.com"), 60, {10, N("mail.example.com")}));
  m.answers.push_back(dns::srv_record(N("_sip._udp.example.com"), 60, {1, 2, 5060, N("sip.example.com")}));
  m.answers.push_back(dns::ptr_record(N("1.2.0.192.in-addr.arpa"), 60, N("web.example.com")));
  m.authorities.push_back(dns::ns_record(N("example.com"), 3600, N("ns1.example.com")));
  m.authorities.push_back(dns::soa_record(
      N("example.com"), 3600, {N("ns1.example.com"), N("hostmaster.example.com"), 7, 1, 2, 3, 4}));
  m.additionals.push_back(dns::opt_record(1232, true));
  return m;
}

// Puts a 12-byte header before the body, so the body starts at offset 12 and the pointer 0xC0 0x0C
// reaches its first name. The flags 0x0100 set RD. Just the low byte of each count is written, so
// counts must stay below 256.
Bytes with_header(std::uint16_t qd, std::uint16_t an, Bytes body) {
  Bytes b = {0x00, 0x01, 0x01, 0x00, 0, static_cast<std::uint8_t>(qd), 0,
             static_cast<std::uint8_t>(an), 0, 0, 0, 0};
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

TEST(DnsMessage, RoundTripsCompressedAndPlain) {
  Message m = sample_answer();
  auto packed = m.encode(true);
  auto plain = m.encode(false);
  ASSERT_TRUE(packed && plain);
  // Shows that compression took place; the comparisons below would pass without it.
  EXPECT_LT(packed->size(), plain->size());
  for (const Bytes* b : {&*packed, &*plain}) {
    auto back = Message::parse(*b);
    ASSERT_TRUE(back) << dns::to_text(back.error());
    EXPECT_EQ(back->header.flags(), m.header.flags());
    EXPECT_EQ(back->questions, m.questions);
    EXPECT_EQ(back->answers, m.answers);
    EXPECT_EQ(back->authorities, m.authorities);
    EXPECT_EQ(back->additionals, m.additionals);
  }
  // Case of owner names survives compression (no reuse of a differently cased suffix).
  auto back = Message::parse(*packed);
  // Comparing two Names ignores ASCII case, so a changed spelling has to be looked for in the
  // text.
  EXPECT_EQ(back->questions[0].name.to_text(), "www.Example.com.");
  EXPECT_EQ(back->answers[0].name.to_text(), "www.example.com.");
}

TEST(DnsMessage, TypedReaders) {
  // Reads from a parsed copy, so the readers work on record data that went through compression and
  // expansion.
  Message m = *Message::parse(*sample_answer().encode());
  EXPECT_EQ(dns::read_name_data(m.answers[0])->to_text(), "web.example.com.");
  EXPECT_EQ(*dns::read_a(m.answers[1]), (dns::Ipv4{192, 0, 2, 1}));
  EXPECT_EQ((*dns::read_aaaa(m.answers[3]))[1], 0x01);
  auto txt = *dns::read_txt(m.answers[4]);
  ASSERT_EQ(txt.size(), 3u);  // 300 bytes are split into 255 + 45
  EXPECT_EQ(txt[0], "v=1");
  EXPECT_EQ(txt[1].size() + txt[2].size(), 300u);
  EXPECT_EQ(dns::read_mx(m.answers[5])->exchange.to_text(), "mail.example.com.");
  EXPECT_EQ(dns::read_srv(m.answers[6])->port, 5060);
  auto soa = *dns::read_soa(m.authorities[1]);
  EXPECT_EQ(soa.rname.to_text(), "hostmaster.example.com.");
  EXPECT_EQ(soa.serial, 7u);
  EXPECT_EQ(soa.minimum, 4u);
  ASSERT_NE(m.opt(), nullptr);
  EXPECT_EQ(m.opt()->rclass, 1232);
  // A CNAME chain followed by A records yields the A addresses in order.
  auto addrs = dns::a_addresses(m.answers);
  // The CNAME, AAAA and later records in the section add nothing to the list.
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_EQ(addrs[1], (dns::Ipv4{192, 0, 2, 2}));
  // Readers refuse a record of another type.
  EXPECT_FALSE(dns::read_a(m.answers[0]));
  EXPECT_FALSE(dns::read_soa(m.answers[1]));
}

TEST(DnsMessage, UnknownOpcodeTypeAndClassAreKept) {
  Message m = Message::query(7, N("x.test"), 0xFF00, 0x1234);
  m.header.opcode = 9;
  m.header.z = true;
  // The length is given explicitly so that the string holds exactly these three bytes. The last
  // two would be a pointer to offset 12 if they were read as part of a name.
  m.answers.push_back({N("x.test"), 0xFF00, 0x1234, 5, std::string("\x01\xC0\x0C", 3)});
  auto back = Message::parse(*m.encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->header.opcode, 9);
  EXPECT_TRUE(back->header.z);
  EXPECT_EQ(back->questions[0].qtype, 0xFF00);
  EXPECT_EQ(back->questions[0].qclass, 0x1234);
  // Data of an unknown type is opaque: bytes that look like a pointer are not followed.
  EXPECT_EQ(back->answers[0].rdata, std::string("\x01\xC0\x0C", 3));
}

TEST(DnsMessage, CompressionPointersMustPointBackwards) {
  struct Case {
    const char* what;
    Bytes bytes;
    // Empty means that the message must parse.
    std::optional<Error> error;
  };
  // Offsets count from the message start, and the body begins at 12 (0x0C). In the second case the
  // name starts at 12 and its pointer sits at 14; aiming at 12 is backwards from the pointer but
  // would loop, so it is refused. In the chain, the questions start at 12, 19 (0x13) and 27: the
  // third reads "c", jumps to 19 for "b", then to 12 for "a". Both jumps go to an earlier name, so
  // following them must end.
  const Case cases[] = {
      {"pointer to itself", with_header(1, 0, {0xC0, 0x0C, 0, 1, 0, 1}), Error::BadPointer},
      {"label then pointer to own start", with_header(1, 0, {1, 'a', 0xC0, 0x0C, 0, 1, 0, 1}),
       Error::BadPointer},
      {"forward pointer", with_header(1, 0, {0xC0, 0x12, 0, 1, 0, 1, 1, 'a', 0}),
       Error::BadPointer},
      {"pointer into the header", with_header(1, 0, {0xC0, 0x02, 0, 1, 0, 1}), Error::BadPointer},
      {"two names pointing at each other",
       with_header(2, 0, {1, 'a', 0xC0, 0x12, 0, 1, 0, 1, 1, 'b', 0xC0, 0x0C, 0, 1, 0, 1}),
       Error::BadPointer},
      {"backward pointer", with_header(2, 0, {1, 'a', 0, 0, 1, 0, 1, 0xC0, 0x0C, 0, 1, 0, 1}),
       std::nullopt},
      {"chain of backward pointers",
       with_header(3, 0, {1, 'a', 0, 0, 1, 0, 1, 1, 'b', 0xC0, 0x0C, 0, 1, 0, 1, 1, 'c', 0xC0,
                          0x13, 0, 1, 0, 1}),
       std::nullopt},
      {"label type 01", with_header(1, 0, {0x40, 'a', 0, 0, 1, 0, 1}), Error::BadLabelType},
      {"label type 10", with_header(1, 0, {0x80, 'a', 0, 0, 1, 0, 1}), Error::BadLabelType},
      {"pointer cut in half", with_header(1, 0, {0xC0}), Error::Truncated},
  };
  for (const auto& c : cases) {
    auto m = Message::parse(c.bytes);
    if (c.error) {
      ASSERT_FALSE(m) << c.what;
      EXPECT_EQ(m.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(m) << c.what << ": " << dns::to_text(m.error());
    }
  }
  // Index 6 is the chain of backward pointers, so a case inserted before it means changing this
  // number. Parsing without an error is not enough: the labels must also come out in the order
  // they were followed.
  auto chain = Message::parse(cases[6].bytes);
  EXPECT_EQ(chain->questions[2].name.to_text(), "c.b.a.");
}

TEST(DnsMessage, NameLimitsOnTheWire) {
  // A name of 255 bytes in one question parses; 256 does not, also when reached through a
  // pointer.
  Bytes body;
  // Three labels of 63 bytes take 3 * 64 = 192 bytes with their length bytes; the tests below
  // differ in the last label.
  for (int i = 0; i < 3; ++i) {
    body.push_back(63);
    body.insert(body.end(), 63, 'a');
  }
  Bytes at_limit = body;
  // 192 + 62 for this label + 1 for the root = 255, the longest name allowed.
  at_limit.push_back(61);
  at_limit.insert(at_limit.end(), 61, 'b');
  at_limit.insert(at_limit.end(), {0, 0, 1, 0, 1});
  ASSERT_TRUE(Message::parse(with_header(1, 0, at_limit)));
  Bytes over = body;
  // One byte more in the last label gives 192 + 63 + 1 = 256.
  over.push_back(62);
  over.insert(over.end(), 62, 'b');
  over.insert(over.end(), {0, 0, 1, 0, 1});
  EXPECT_EQ(Message::parse(with_header(1, 0, over)).error(), Error::NameTooLong);
  // Through a pointer: "c" + the 254-byte name at offset 12 would make 256.
  Bytes via = body;
  // Here the first name is 192 + 61 + 1 = 254 bytes and valid by itself. The second adds "c" with
  // its length byte, so the limit has to be applied to the expanded name and not to the few bytes
  // written in the question.
  via.push_back(60);
  via.insert(via.end(), 60, 'b');
  via.insert(via.end(), {0, 0, 1, 0, 1, 1, 'c', 0xC0, 0x0C, 0, 1, 0, 1});
  EXPECT_EQ(Message::parse(with_header(2, 0, via)).error(), Error::NameTooLong);
  // A label of 64 cannot even be expressed: its length byte has a reserved type.
  EXPECT_EQ(Message::parse(with_header(1, 0, {64, 'a', 0, 0, 1, 0, 1})).error(), Error::BadLabelType);
}

// Cuts the sample at each length from zero to one byte short of the whole. The header still
// promises the full counts, so each cut must be reported as Truncated, wherever it falls inside a
// name, a fixed field or record data.
TEST(DnsMessage, EveryTruncationFailsCleanly) {
  for (bool compress : {true, false}) {
    Bytes full = *sample_answer().encode(compress);
    for (std::size_t n = 0; n < full.size(); ++n) {
      auto m = Message::parse(std::span(full.data(), n));
      ASSERT_FALSE(m) << n;
      EXPECT_EQ(m.error(), Error::Truncated) << n;
    }
    // One byte past the last record is an error as well: a message has to use up its whole input.
    full.push_back(0);
    EXPECT_EQ(Message::parse(full).error(), Error::TrailingBytes);
  }
}

TEST(DnsMessage, BadRecordDataIsRefused) {
  // Builds a message with a question for "a" and one answer whose owner is a pointer to that name
  // at offset 12. The data length is written as a single byte, so the data must be shorter than
  // 256 bytes.
  auto answer = [](std::uint16_t type, Bytes rdata) {
    Bytes body = {1, 'a', 0, 0, 1, 0, 1, 0xC0, 0x0C, static_cast<std::uint8_t>(type >> 8),
                  static_cast<std::uint8_t>(type), 0, 1, 0, 0, 0, 1, 0,
                  static_cast<std::uint8_t>(rdata.size())};
    body.insert(body.end(), rdata.begin(), rdata.end());
    return with_header(1, 1, body);
  };
  struct Case {
    const char* what;
    std::uint16_t type;
    Bytes rdata;
  };
  // The SOA row holds 21 zero bytes: two root names of one byte each, then 19 bytes where five
  // 32-bit numbers need 20.
  const Case cases[] = {
      {"A of 3 bytes", dns::type::kA, {1, 2, 3}},
      {"A of 5 bytes", dns::type::kA, {1, 2, 3, 4, 5}},
      {"AAAA of 4 bytes", dns::type::kAaaa, {1, 2, 3, 4}},
      {"CNAME with a byte after the name", dns::type::kCname, {1, 'b', 0, 9}},
      {"CNAME whose name runs past its data", dns::type::kCname, {3, 'b'}},
      {"MX without a name", dns::type::kMx, {0, 1}},
      {"SOA with 19 fixed bytes", dns::type::kSoa, Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                         0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"empty TXT", dns::type::kTxt, {}},
      {"TXT string past the end", dns::type::kTxt, {3, 'a', 'b'}},
  };
  for (const auto& c : cases) {
    auto m = Message::parse(answer(c.type, c.rdata));
    ASSERT_FALSE(m) << c.what;
  }
  // The same helper with good data must parse, which shows that the refusals above come from the
  // record data and not from the frame around it.
  EXPECT_TRUE(Message::parse(answer(dns::type::kCname, {0xC0, 0x0C})));
  // A count far beyond the input fails at once rather than reserving memory for it.
  Bytes huge = with_header(0, 0, {});
  // Bytes 6 and 7 hold the answer count, so this promises 65,535 answers with nothing behind the
  // header.
  huge[6] = 0xFF;
  huge[7] = 0xFF;
  EXPECT_EQ(Message::parse(huge).error(), Error::Truncated);
}

TEST(DnsMessage, ResponsesFromRequests) {
  Message q = Message::query(0xBEEF, N("db.corp.example"), dns::type::kMx);
  q.header.opcode = 2;
  q.header.cd = true;
  q.header.ad = true;
  Message r = Message::response_to(q, dns::rcode::kRefused);
  EXPECT_TRUE(r.header.qr);
  EXPECT_EQ(r.header.id, 0xBEEF);
  EXPECT_EQ(r.header.opcode, 2);
  EXPECT_TRUE(r.header.rd && r.header.cd);
  // AD was set in the request, yet the response must not repeat it; RD and CD are carried over.
  EXPECT_FALSE(r.header.aa || r.header.tc || r.header.ra || r.header.ad);
  EXPECT_EQ(r.header.rcode, dns::rcode::kRefused);
  EXPECT_EQ(r.questions, q.questions);

  Message s = Message::error_response(0xBEEF, 2, q.questions[0], dns::rcode::kServFail);
  auto wire = *s.encode();
  // Flags: QR, opcode 2, rcode 2, nothing else.
  EXPECT_EQ(wire[2], 0x90);
  EXPECT_EQ(wire[3], 0x02);
  EXPECT_EQ(Message::parse(wire)->questions, q.questions);
}

TEST(DnsMessage, EncodeLimitedTruncatesFromTheEnd) {
  Message m = sample_answer();
  auto full = *m.encode();
  // A limit equal to the full size is no reason to cut, so the bytes must be identical.
  auto same = *m.encode_limited(full.size());
  EXPECT_EQ(same, full);
  // The TXT record alone takes over 300 bytes, so 200 cannot hold the answers. The OPT record goes
  // too, unlike with encode_to_fit.
  auto cut = m.encode_limited(200);
  ASSERT_TRUE(cut);
  EXPECT_LE(cut->size(), 200u);
  auto back = *Message::parse(*cut);
  EXPECT_TRUE(back.header.tc);
  EXPECT_EQ(back.questions, m.questions);
  EXPECT_TRUE(back.additionals.empty());
  EXPECT_LT(back.answers.size(), m.answers.size());
  EXPECT_FALSE(m.encode_limited(10));  // not even the question fits

  // An answer past 65,535 bytes is refused rather than written with a wrapped length.
  Message big = Message::response_to(Message::query(1, N("big.test"), dns::type::kTxt));
  // Each record holds at least 251 bytes of data, so 300 of them come to more than 75,000 bytes.
  for (int i = 0; i < 300; ++i)
    big.answers.push_back(dns::txt_record(N("big.test"), 1, {std::string(250, 'x')}));
  EXPECT_EQ(big.encode().error(), Error::MessageTooLong);
  // The limited encoding must still succeed for a message that encode() refuses as a whole.
  auto fitted = big.encode_limited(512);
  ASSERT_TRUE(fitted);
  EXPECT_TRUE(Message::parse(*fitted)->header.tc);
}

// Names inside the data of every type that may carry compressed ones come out whole, and those
// of RFC 1035's types are compressed again on writing (others are left whole: a reader may take
// them as opaque bytes).
TEST(DnsMessage, NamesInRecordDataAreExpandedAndCompressedAgain) {
  // "x.example" at 12 in the question; each record's data names "t" + a pointer to it.
  const auto q = Message::query(1, N("x.example"), dns::type::kA);
  Bytes head = *q.encode();
  // Sets QR and keeps RD, which turns the encoded query into the start of a response.
  head[2] = 0x81;
  // Describes record data as fixed bytes, then one or two names, then a tail. The test builds both
  // the sender's compressed form and the expected expanded form from the same row.
  struct Row {
    std::uint16_t type;
    Bytes before;  // fixed bytes before the first name
    int names;
    Bytes after;
  };
  // NAPTR shows why the fixed part matters: order 1, preference 2, the string "S" with its length
  // and two empty strings come before the name, and the parser must step over strings of varying
  // length to find it.
  const Row rows[] = {
      {dns::type::kCname, {}, 1, {}},       {dns::type::kMb, {}, 1, {}},
      {dns::type::kMinfo, {}, 2, {}},       {dns::type::kMx, {0, 5}, 1, {}},
      {dns::type::kSoa, {}, 2, Bytes(20, 7)}, {dns::type::kRp, {}, 2, {}},
      {dns::type::kAfsdb, {0, 1}, 1, {}},   {dns::type::kRt, {0, 2}, 1, {}},
      {dns::type::kPx, {0, 3}, 2, {}},      {dns::type::kSrv, {0, 1, 0, 2, 0, 3}, 1, {}},
      {dns::type::kKx, {0, 4}, 1, {}},      {dns::type::kNaptr, {0, 1, 0, 2, 1, 'S', 0, 0}, 1, {}},
      {dns::type::kSig, Bytes(18, 1), 1, {9, 9, 9}}, {dns::type::kNxt, {}, 1, {0x40}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.type);
    Bytes b = head;
    b[7] = 1;  // one answer
    b.insert(b.end(), {0xC0, 12, static_cast<std::uint8_t>(row.type >> 8),
                       static_cast<std::uint8_t>(row.type), 0, 1, 0, 0, 0, 60, 0, 0});
    // The length is still zero here and is filled in once the data is built. Writing the low byte
    // is enough, as each row stays well under 256 bytes.
    const std::size_t length_at = b.size() - 2;
    Bytes data = row.before;
    // Each name takes 4 bytes here and 13 when expanded, so the MINFO row grows from 8 bytes of
    // data to 26.
    for (int i = 0; i < row.names; ++i) data.insert(data.end(), {1, 't', 0xC0, 12});
    data.insert(data.end(), row.after.begin(), row.after.end());
    b[length_at + 1] = static_cast<std::uint8_t>(data.size());
    b.insert(b.end(), data.begin(), data.end());
    auto m = Message::parse(b);
    ASSERT_TRUE(m) << dns::to_text(m.error());
    std::string whole(row.before.begin(), row.before.end());
    for (int i = 0; i < row.names; ++i) whole += N("t.x.example").wire();
    whole.append(row.after.begin(), row.after.end());
    EXPECT_EQ(m->answers[0].rdata, whole);
    // Moved behind another record, the data still reads the same.
    Message moved = *m;
    // The extra record shifts the tested one to another offset. Data that still held pointers or
    // relied on its old place would now read wrongly.
    moved.answers.insert(moved.answers.begin(), dns::a_record(N("other.test"), 1, {1, 2, 3, 4}));
    const auto again = *moved.encode();
    const auto back = Message::parse(again);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->answers[1].rdata, whole);
    const bool rfc1035 = row.type == dns::type::kCname || row.type == dns::type::kMb ||
                         row.type == dns::type::kMinfo || row.type == dns::type::kMx ||
                         row.type == dns::type::kSoa;
    // Compressed again: the data is no longer than the sender's (a repeated name is shorter).
    // The record's data length, past the header, the question, the A record and its own head.
    const std::size_t at = 12 + (N("x.example").wire().size() + 4) +
                           (N("other.test").wire().size() + 10 + 4) + 2 + 8;
    const std::size_t written = (std::size_t{again[at]} << 8) | again[at + 1];
    if (rfc1035)
      EXPECT_LE(written, data.size());
    else
      EXPECT_EQ(written, whole.size());
  }
}

// Contrasts with encode_limited: extra records are given up before answers, and the OPT record is
// kept although it stands last.
TEST(DnsMessage, EncodeToFitDropsAdditionalRecordsFirstAndSetsTcOnlyWhenItMust) {
  Message m = Message::response_to(Message::query(1, N("fit.test"), dns::type::kA));
  for (int i = 0; i < 10; ++i)
    m.answers.push_back(dns::a_record(N("fit.test"), 60, {198, 18, 0, static_cast<std::uint8_t>(i)}));
  for (int i = 0; i < 10; ++i)
    m.additionals.push_back(dns::txt_record(N("fit.test"), 60, {std::string(60, 'x')}));
  m.additionals.push_back(dns::opt_record(1232));
  const auto full = *m.encode();
  EXPECT_EQ(*m.encode_to_fit(full.size()), full);
  {
    // Room for the answers and a few extra records: no TC, OPT kept.
    auto fitted = Message::parse(*m.encode_to_fit(512));
    ASSERT_TRUE(fitted);
    EXPECT_FALSE(fitted->header.tc);
    EXPECT_EQ(fitted->answers.size(), 10u);
    EXPECT_LT(fitted->additionals.size(), m.additionals.size());
    EXPECT_TRUE(fitted->opt());
    EXPECT_LE(m.encode_to_fit(512)->size(), 512u);
  }
  {
    // Not even the answers fit: TC, part of them, OPT and nothing else beside them.
    auto cut = Message::parse(*m.encode_to_fit(120));
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->header.tc);
    EXPECT_LT(cut->answers.size(), 10u);
    EXPECT_GT(cut->answers.size(), 0u);
    ASSERT_EQ(cut->additionals.size(), 1u);
    EXPECT_TRUE(cut->opt());
  }
  EXPECT_FALSE(m.encode_to_fit(20));  // not even the question fits
}

}  // namespace
