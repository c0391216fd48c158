// The codec against an independent one: the same bytes parsed by ldns must give the same
// header, names, types, classes, TTLs and record data.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "lib/dns/message.h"
#include "lib/dns/rdata.h"

// Last: its C headers define macros that upset later C++ headers.
#include <ldns/ldns.h>

namespace {

using dns::Message;
using dns::Name;
using Bytes = std::vector<std::uint8_t>;

// Owns the packet ldns allocates while parsing, from the constructor until the destructor. A null
// pkt means ldns refused the bytes, so a test must check it before handing the packet on. Copying
// is deleted because two copies would free the same packet.
struct LdnsPacket {
  ldns_pkt* pkt = nullptr;
  explicit LdnsPacket(const Bytes& b) {
    // Setting pkt back to null on failure gives the destructor and the tests a single sign of
    // refusal, whatever ldns left in the pointer.
    if (ldns_wire2pkt(&pkt, b.data(), b.size()) != LDNS_STATUS_OK) pkt = nullptr;
  }
  ~LdnsPacket() {
    if (pkt) ldns_pkt_free(pkt);
  }
  LdnsPacket(const LdnsPacket&) = delete;
  LdnsPacket& operator=(const LdnsPacket&) = delete;
};

// The size is passed explicitly because wire data holds zero bytes: a name ends in one, so a C
// string would stop too early.
std::string rdf_bytes(const ldns_rdf* rdf) {
  return std::string(reinterpret_cast<const char*>(ldns_rdf_data(rdf)), ldns_rdf_size(rdf));
}

// Types whose data we check on reading, and whose ldns form we can rebuild byte for byte.
const std::set<std::uint16_t> kCheckedTypes = {dns::type::kA,   dns::type::kAaaa, dns::type::kNs,
                                               dns::type::kCname, dns::type::kPtr, dns::type::kMx,
                                               dns::type::kSoa, dns::type::kTxt,
                                               dns::type::kSrv};

// Compares two sections position by position, so order counts as well as content. A null list from
// ldns is taken as empty. A failed ASSERT here returns from this helper alone, which is why the
// tests look at HasFailure() afterwards.
void expect_section(const std::vector<dns::Record>& ours, const ldns_rr_list* theirs,
                    const char* what) {
  std::vector<const dns::Record*> kept;
  for (const auto& r : ours)
    if (r.rtype != dns::type::kOpt) kept.push_back(&r);  // ldns lifts OPT out of the section
  // Equal counts are asserted before the loop, since the loop indexes the ldns list by our count.
  ASSERT_EQ(kept.size(), theirs ? ldns_rr_list_rr_count(theirs) : 0u) << what;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(theirs, i);
    const dns::Record& r = *kept[i];
    EXPECT_EQ(r.name.wire(), rdf_bytes(ldns_rr_owner(rr))) << what << i;
    EXPECT_EQ(r.rtype, ldns_rr_get_type(rr)) << what << i;
    EXPECT_EQ(r.rclass, ldns_rr_get_class(rr)) << what << i;
    EXPECT_EQ(r.ttl, ldns_rr_ttl(rr)) << what << i;
    // ldns splits record data into fields while ours is one string, so the fields are joined in
    // order before comparing. For an MX record that is the two-byte preference followed by the
    // exchange name.
    if (kCheckedTypes.count(r.rtype)) {
      std::string data;
      for (std::size_t k = 0; k < ldns_rr_rd_count(rr); ++k) data += rdf_bytes(ldns_rr_rdf(rr, k));
      EXPECT_EQ(r.rdata, data) << what << i;
    }
  }
}

// Compares a parsed message with what ldns made of the same bytes: header fields first, then
// questions, then the three record sections. Failures are recorded rather than returned, so the
// caller has to ask for them.
void expect_agreement(const Message& m, const LdnsPacket& l) {
  ASSERT_NE(l.pkt, nullptr);
  const ldns_pkt* p = l.pkt;
  EXPECT_EQ(m.header.id, ldns_pkt_id(p));
  EXPECT_EQ(m.header.qr, ldns_pkt_qr(p));
  EXPECT_EQ(m.header.opcode, ldns_pkt_get_opcode(p));
  EXPECT_EQ(m.header.aa, ldns_pkt_aa(p));
  EXPECT_EQ(m.header.tc, ldns_pkt_tc(p));
  EXPECT_EQ(m.header.rd, ldns_pkt_rd(p));
  EXPECT_EQ(m.header.ra, ldns_pkt_ra(p));
  EXPECT_EQ(m.header.ad, ldns_pkt_ad(p));
  EXPECT_EQ(m.header.cd, ldns_pkt_cd(p));
  EXPECT_EQ(m.header.rcode, ldns_pkt_get_rcode(p));
  const ldns_rr_list* qs = ldns_pkt_question(p);
  ASSERT_EQ(m.questions.size(), qs ? ldns_rr_list_rr_count(qs) : 0u);
  for (std::size_t i = 0; i < m.questions.size(); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(qs, i);
    EXPECT_EQ(m.questions[i].name.wire(), rdf_bytes(ldns_rr_owner(rr)));
    EXPECT_EQ(m.questions[i].qtype, ldns_rr_get_type(rr));
    EXPECT_EQ(m.questions[i].qclass, ldns_rr_get_class(rr));
  }
  expect_section(m.answers, ldns_pkt_answer(p), "answer");
  expect_section(m.authorities, ldns_pkt_authority(p), "authority");
  expect_section(m.additionals, ldns_pkt_additional(p), "additional");
  // OPT uses its class field for the sender's UDP payload size, which ldns reports as a property
  // of the packet. This covers part of the record that expect_section leaves out.
  if (const dns::Record* opt = m.opt()) {
    EXPECT_EQ(opt->rclass, ldns_pkt_edns_udp_size(p));
  }
}

// Random but valid messages with a mix of names that share suffixes (so compression is used),
// unusual bytes in labels, and every record type we build.
class Generator {
 public:
  // A fixed seed repeats the same sequence on each run of a build, so a reported message number
  // can be reproduced. Adding or removing one draw changes every message after it.
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  // Puts zero to two random labels of 1 to 12 bytes before a shared base. The longest result is 2
  // * 13 + 18 = 44 bytes on the wire, far below the limit of 255, so both dereferences hold.
  Name name() {
    static const char* const kBases[] = {"example.com", "Corp.Example.COM", "a.b.c.d.e", "x",
                                         "in-addr.arpa", "."};
    std::vector<std::string> labels;
    for (int n = pick(3); n > 0; --n) {
      std::string l;
      // Seven bytes in eight are lowercase letters; the rest may be any value, including dots and
      // zeros inside a label.
      for (int k = 1 + pick(12); k > 0; --k) l.push_back(static_cast<char>(pick(8) ? 'a' + pick(26) : pick(256)));
      labels.push_back(l);
    }
    auto base = Name::from_text(kBases[pick(6)])->labels();
    labels.insert(labels.end(), base.begin(), base.end());
    return *Name::from_labels(labels);
  }

  dns::Record record() {
    // All 32 bits are used, so TTLs with the top bit set are compared too.
    std::uint32_t ttl = static_cast<std::uint32_t>(rng_());
    switch (pick(10)) {
      case 0: return dns::a_record(name(), ttl, {1, 2, 3, static_cast<std::uint8_t>(pick(256))});
      case 1: return dns::aaaa_record(name(), ttl, {0xfd, 0x00, static_cast<std::uint8_t>(pick(256))});
      case 2: return dns::cname_record(name(), ttl, name());
      case 3: return dns::ns_record(name(), ttl, name());
      case 4: return dns::ptr_record(name(), ttl, name());
      case 5: return dns::mx_record(name(), ttl, {static_cast<std::uint16_t>(pick(100)), name()});
      case 6: return dns::soa_record(name(), ttl, {name(), name(), 1, 2, 3, 4, 5});
      // The length runs from 0 to 299, which covers an empty string as well as one over 255 bytes
      // that must be split.
      case 7: return dns::txt_record(name(), ttl, {std::string(pick(300), 't'), "second"});
      case 8: return dns::srv_record(name(), ttl, {1, 2, 443, name()});
      default:
        // Types 1000 to 5999 lie outside kCheckedTypes, so expect_section compares the rest of
        // such a record but not its data.
        return dns::Record{name(), static_cast<std::uint16_t>(1000 + pick(5000)),
                           static_cast<std::uint16_t>(pick(5)), ttl,
                           std::string(pick(40), static_cast<char>(pick(256)))};
    }
  }

  Message message() {
    Message m;
    // The mask clears bit 6, the reserved Z flag, which expect_agreement does not compare.
    m.header = dns::Header::from_flags(static_cast<std::uint16_t>(rng_()),
                                       static_cast<std::uint16_t>(rng_() & ~0x0040u));
    // Opcodes ldns names are 0 to 5; others it cannot represent.
    m.header.opcode = static_cast<std::uint8_t>(pick(6));
    for (int n = pick(3); n > 0; --n)
      m.questions.push_back({name(), static_cast<std::uint16_t>(1 + pick(300)), dns::cls::kIn});
    for (auto* s : {&m.answers, &m.authorities, &m.additionals})
      for (int n = pick(6); n > 0; --n) s->push_back(record());
    // Half of the messages end with an OPT record. record() never makes one, so a message holds at
    // most one.
    if (pick(2)) m.additionals.push_back(dns::opt_record(static_cast<std::uint16_t>(512 + pick(4000))));
    return m;
  }

  // Returns 0 to n - 1. n must be above zero, as the remainder by zero is undefined.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint32_t>(n)); }
  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937 rng_;
};

TEST(DnsLdnsAgreement, ValidMessagesParseAlike) {
  Generator g(22);
  for (int i = 0; i < 2000; ++i) {
    Message m = g.message();
    // Even rounds compress names and odd ones write them whole, so both forms reach both parsers.
    auto bytes = m.encode(i % 2 == 0);
    ASSERT_TRUE(bytes);
    auto ours = Message::parse(*bytes);
    ASSERT_TRUE(ours) << i << ": " << dns::to_text(ours.error());
    LdnsPacket theirs(*bytes);
    ASSERT_NE(theirs.pkt, nullptr) << i;
    expect_agreement(*ours, theirs);
    // Stops at the first message that disagrees and names it, instead of repeating similar
    // failures for the rest.
    if (HasFailure()) FAIL() << "message " << i;
  }
}

// Mutated and random bytes: nothing crashes or leaks (run under ASan), whatever we accept
// re-encodes to a message that parses to the same content, and ldns accepts it too and agrees
// unless it holds a type whose layout ldns checks and we keep opaque.
TEST(DnsLdnsAgreement, RandomMessagesAreHandledSafely) {
  Generator g(2022);
  int accepted = 0;
  for (int i = 0; i < 100000; ++i) {
    Bytes b;
    // One input in ten is pure noise of up to 599 bytes; the others start as a valid message and
    // take one to four small changes, which gets them much deeper into the parser.
    if (i % 10 == 0) {
      b.resize(static_cast<std::size_t>(g.pick(600)));
      for (auto& x : b) x = static_cast<std::uint8_t>(g.rng()());
    } else {
      b = *g.message().encode(i % 3 != 0);
      // A cut at position 0 empties the buffer, and the loop must then stop because pick(0) is not
      // allowed.
      for (int n = 1 + g.pick(4); n > 0 && !b.empty(); --n) {
        std::size_t at = static_cast<std::size_t>(g.pick(static_cast<int>(b.size())));
        switch (g.pick(4)) {
          case 0: b[at] = static_cast<std::uint8_t>(g.rng()()); break;
          case 1: b[at] ^= static_cast<std::uint8_t>(1u << g.pick(8)); break;
          case 2: b.resize(at); break;
          default: b.insert(b.begin() + static_cast<long>(at), static_cast<std::uint8_t>(g.rng()()));
        }
      }
    }
    auto ours = Message::parse(b);
    if (!ours) continue;
    ++accepted;
    // Anything the parser accepts must also be writable, so a failure to encode counts as a test
    // failure and not as a skipped input.
    auto again = ours->encode(i % 2 == 0);
    ASSERT_TRUE(again) << i;
    auto back = Message::parse(*again);
    ASSERT_TRUE(back) << i << ": " << dns::to_text(back.error());
    ASSERT_EQ(back->questions, ours->questions) << i;
    ASSERT_EQ(back->answers, ours->answers) << i;
    ASSERT_EQ(back->additionals, ours->additionals) << i;
    bool opaque = ours->header.opcode > 5;
    for (const auto* s : {&ours->answers, &ours->authorities, &ours->additionals})
      for (const auto& r : *s) opaque = opaque || !kCheckedTypes.count(r.rtype);
    std::size_t opts = 0;
    for (const auto& r : ours->additionals) opts += r.rtype == dns::type::kOpt;
    if (opaque || opts > 0) continue;
    // ldns gets the mutated input itself, not our re-encoded form, so that both parsers judge the
    // same bytes.
    LdnsPacket theirs(b);
    ASSERT_NE(theirs.pkt, nullptr) << i;
    expect_agreement(*ours, theirs);
    if (HasFailure()) FAIL() << "message " << i;
  }
  // The mutations keep a fair share of messages valid, so the checks above ran.
  EXPECT_GT(accepted, 5000);
}

}  // namespace
