/*
 * Fixes the stored form of the sign-in envelope and of the smaller coordination records: what
 * decodes, what is refused with which error, and the exact text that is written. Envelope decoding
 * runs through a store, because it compares installation IDs, reports audit events and may delete
 * the keychain item. Those tests therefore plant an item first, decode bytes, and then check the
 * result, the events and what is left in the keychain. The plain codecs, the fence validation and
 * the vocabulary of error texts and event names need no fixture.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/sso/sso_credential_records.h"
#include "lib/secret/encoding.h"
#include "tests/app/sso/sso_fixture.h"

namespace orvane::app::testing {
namespace {

using K = SsoStoreError::Kind;

// Replaces each "$ID" in the text. The search restarts at the beginning after a replacement, so an
// id that itself contained "$ID" would keep the loop running for ever.
std::string substitute(std::string text, const std::string& id) {
  for (auto at = text.find("$ID"); at != std::string::npos; at = text.find("$ID")) {
    text.replace(at, 3, id);
  }
  return text;
}

class EnvelopeDecode : public SsoFixture {};

TEST_F(EnvelopeDecode, TableOfBytes) {
  // Creates the installation ID ahead of the store, so that the rows can carry the very ID the
  // store compares against.
  auto id = loadOrCreateInstallationID(containers_, kGroup, *exclusion_)->id;
  // A row sets either error or state, not both and not neither: the loop dereferences state
  // whenever error is empty. The audit list is compared in full, so an empty list means that
  // decoding must report nothing.
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<K> error;
    std::optional<StoredEnvelope::State> state;
    std::vector<std::string> audit;
    bool itemDeleted = false;
  };
  // A valid envelope whose last credential byte is 255, the largest value an element may have; the
  // rows below refuse 256 and -1. The trailing garbage row appends one character to this text.
  const std::string good =
      R"({"version":3,"installationID":"$ID","authorizationEpoch":"E","logoutGeneration":4,)"
      R"("principalHint":"","state":"available","credential":[1,2,255]})";
  // The rows also fix which check wins. The version is judged first, so {"version":1} is
  // unsupported although the other fields are missing, while a missing, textual or fractional
  // version is corruption. A foreign installation ID outranks an empty epoch and an empty
  // credential. Version 2 lacks the generation and the hint and still decodes, but its inFlight
  // state becomes quarantined and is audited. A repeated key is refused instead of letting one of
  // the values win.
  std::vector<Case> cases = {
      {"v3 available", good, std::nullopt, StoredEnvelope::State::available, {}},
      {"keys in any order, extra keys",
       R"({"credential":[7],"x":{"y":[1,{"z":null}]},"state":"inFlight","principalHint":"p",)"
       R"("logoutGeneration":0,"authorizationEpoch":"E","installationID":"$ID","version":3})",
       std::nullopt, StoredEnvelope::State::inFlight, {}},
      {"version 1 with nothing else", R"({"version":1})", K::unsupportedCredentialVersion,
       std::nullopt, {}},
      {"version 4, wrong types", R"({"version":4,"credential":"x"})",
       K::unsupportedCredentialVersion, std::nullopt, {}},
      {"not JSON", "not json", K::corruptCredential, std::nullopt, {}},
      {"no version", R"({"credential":[1]})", K::corruptCredential, std::nullopt, {}},
      {"version as text", R"({"version":"3"})", K::corruptCredential, std::nullopt, {}},
      {"version 3.0", R"({"version":3.0})", K::corruptCredential, std::nullopt, {}},
      {"trailing garbage", good + "x", K::corruptCredential, std::nullopt, {}},
      {"no principalHint",
       R"({"version":3,"installationID":"$ID","authorizationEpoch":"E","logoutGeneration":4,)"
       R"("state":"available","credential":[1]})",
       K::corruptCredential, std::nullopt, {}},
      {"credential element 256",
       R"({"version":3,"installationID":"$ID","authorizationEpoch":"E","logoutGeneration":4,)"
       R"("principalHint":"","state":"available","credential":[256]})",
       K::corruptCredential, std::nullopt, {}},
      {"credential element -1",
       R"({"version":3,"installationID":"$ID","authorizationEpoch":"E","logoutGeneration":4,)"
       R"("principalHint":"","state":"available","credential":[-1]})",
       K::corruptCredential, std::nullopt, {}},
      {"negative generation",
       R"({"version":3,"installationID":"$ID","authorizationEpoch":"E","logoutGeneration":-2,)"
       R"("principalHint":"","state":"available","credential":[1]})",
       K::corruptCredential, std::nullopt, {}},
      {"unknown state",
       R"({"version":3,"installationID":"$ID","authorizationEpoch":"E","logoutGeneration":1,)"
       R"("principalHint":"","state":"gone","credential":[1]})",
       K::corruptCredential, std::nullopt, {}},
      {"empty credential",
       R"({"version":3,"installationID":"$ID","authorizationEpoch":"E","logoutGeneration":1,)"
       R"("principalHint":"","state":"available","credential":[]})",
       K::corruptCredential, std::nullopt, {}},
      {"empty epoch",
       R"({"version":3,"installationID":"$ID","authorizationEpoch":"","logoutGeneration":1,)"
       R"("principalHint":"","state":"available","credential":[1]})",
       K::corruptCredential, std::nullopt, {}},
      {"empty credential of another installation beats corruption",
       R"({"version":3,"installationID":"OTHER","authorizationEpoch":"","logoutGeneration":1,)"
       R"("principalHint":"","state":"available","credential":[]})",
       K::installationMismatch, std::nullopt, {"read-installation-mismatch-deleted"}, true},
      {"v2 inFlight migrates quarantined",
       R"({"version":2,"installationID":"$ID","authorizationEpoch":"E","state":"inFlight",)"
       R"("credential":[9]})",
       std::nullopt, StoredEnvelope::State::quarantined, {"migrated-v2-quarantined"}},
      {"v2 available",
       R"({"version":2,"installationID":"$ID","authorizationEpoch":"E","state":"available",)"
       R"("credential":[9]})",
       std::nullopt, StoredEnvelope::State::available, {}},
      {"v2 quarantined does not exist",
       R"({"version":2,"installationID":"$ID","authorizationEpoch":"E","state":"quarantined",)"
       R"("credential":[9]})",
       K::corruptCredential, std::nullopt, {}},
      {"duplicate key", R"({"version":3,"version":2})", K::corruptCredential, std::nullopt, {}},
  };
  auto store = makeStore();
  auto kc = items();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = substitute(c.bytes, id);
    // The item holds the same bytes that are decoded below. The foreign row needs this, because
    // the deletion goes ahead when the stored item still equals what was decoded.
    ASSERT_TRUE(kc.upsertData(asBytesView(bytes), sso_account::credential));
    // Drops events left from earlier steps, so that the comparison after decoding sees this row's
    // events alone.
    takeEvents();
    auto decoded = store->decodeEnvelope(asBytesView(bytes));
    if (c.error) {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().kind, *c.error);
    } else {
      ASSERT_TRUE(decoded) << decoded.error().errorDescription();
      EXPECT_EQ(decoded->state, *c.state);
      // Holds for the version 2 rows too: they are upgraded in the decoded value, while the
      // keychain keeps the old bytes, as the last check of the loop shows.
      EXPECT_EQ(decoded->version, 3);
      EXPECT_EQ(decoded->installationID, id);
    }
    EXPECT_EQ(takeEvents(), c.audit);
    auto stored = kc.readData(sso_account::credential);
    ASSERT_TRUE(stored);
    // Decoding leaves the item as it was, migrated or not, unless it was another installation's.
    if (c.itemDeleted) {
      EXPECT_FALSE(*stored);
    } else {
      ASSERT_TRUE(*stored);
      EXPECT_EQ(**stored, bytesOf(bytes));
    }
  }
}

TEST_F(EnvelopeDecode, ForeignItemReplacedBeforeDeletionStays) {
  auto store = makeStore();
  auto kc = items();
  std::string foreign =
      R"({"version":3,"installationID":"OTHER","authorizationEpoch":"E","logoutGeneration":1,)"
      R"("principalHint":"","state":"available","credential":[1]})";
  // The item differs from the bytes passed to decodeEnvelope, as if another writer had replaced it
  // after the read. The mismatch is still the error, but the newer item must not be deleted, and
  // the audit event says that the credential changed.
  ASSERT_TRUE(kc.upsertData(asBytesView("something newer"), sso_account::credential));
  auto decoded = store->decodeEnvelope(asBytesView(foreign));
  EXPECT_EQ(decoded.error().kind, K::installationMismatch);
  EXPECT_EQ(takeEvents(),
            std::vector<std::string>{"read-installation-mismatch-credential-changed"});
  // The failed deletion is dropped: the mismatch is what the caller learns.
  ASSERT_TRUE(kc.upsertData(asBytesView(foreign), sso_account::credential));
  // Forwards to the real adapter except for deletion, which fails as temporarily unavailable.
  struct FailingDelete : SsoCredentialKeychain {
    explicit FailingDelete(std::shared_ptr<host::storage::Keychain> k) : inner(std::move(k)) {}
    SsoResult<std::optional<secret::Bytes>> copyMatching(const SsoKeychainQuery& q) override {
      return inner.copyMatching(q);
    }
    SsoResult<void> add(const SsoKeychainQuery& q, std::span<const std::uint8_t> d,
                        std::string_view a) override {
      return inner.add(q, d, a);
    }
    SsoResult<void> update(const SsoKeychainQuery& q, std::span<const std::uint8_t> d) override {
      return inner.update(q, d);
    }
    SsoResult<void> deleteItem(const SsoKeychainQuery&) override {
      return ssoFailure(K::temporarilyUnavailable);
    }
    SecuritySsoCredentialKeychain inner;
  };
  // The second store works on the same memory keychain, so it finds the foreign item planted
  // above; only its deletes are blocked.
  auto failing = makeStore(std::make_shared<FailingDelete>(memory_));
  takeEvents();
  EXPECT_EQ(failing->decodeEnvelope(asBytesView(foreign)).error().kind, K::installationMismatch);
  EXPECT_EQ(takeEvents(),
            std::vector<std::string>{"read-installation-mismatch-deletion-pending"});
  // Read through the unblocked items object: the foreign credential is still there, which is what
  // the pending event announced.
  EXPECT_TRUE(*kc.readData(sso_account::credential));
}

TEST(EnvelopeCodec, RoundTripAndPythonShape) {
  StoredEnvelope e;
  e.installationID = "ID";
  // The quote and the newline force the encoder to escape, and the expected text below shows both
  // escapes.
  e.authorizationEpoch = "ep\"och\n";
  // The largest unsigned 64-bit value. It would not survive a detour through a signed integer or a
  // double.
  e.logoutGeneration = 18446744073709551615ull;
  e.principalHint = "user@example.com";
  e.state = StoredEnvelope::State::inFlight;
  // Covers both ends of the byte range and 128, the first value that would turn negative in a
  // signed byte.
  e.credential = secret::Bytes(std::vector<std::uint8_t>{0, 128, 255});
  auto encoded = encodeEnvelope(e);
  std::string text(reinterpret_cast<const char*>(encoded.data()), encoded.size());
  // Compares the whole text, so the key order and the absence of spaces are part of the format and
  // not just the values.
  EXPECT_EQ(text,
            R"({"version":3,"installationID":"ID","authorizationEpoch":"ep\"och\n",)"
            R"("logoutGeneration":18446744073709551615,"principalHint":"user@example.com",)"
            R"("state":"inFlight","credential":[0,128,255]})");
  auto back = decodeStoredEnvelope(encoded.span());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
}

TEST(CoordinationRecords, DecodeTable) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  // Base64 text of 32 bytes, the digest length that validate accepts in the fence test further
  // down.
  std::string digest = secret::base64_encode(std::vector<std::uint8_t>(32, 7));
  // Unknown keys are tolerated, whereas a missing field, a number given as text, undecodable
  // base64 or a top-level array makes the decoder return nothing.
  std::vector<Case> fences = {
      {"good", R"({"version":1,"staleAuthorizationEpoch":"A","committedAuthorizationEpoch":"B",)"
               R"("credentialDigest":")" + digest + R"("})", true},
      {"extra key", R"({"x":1,"version":1,"staleAuthorizationEpoch":"A",)"
                    R"("committedAuthorizationEpoch":"B","credentialDigest":")" + digest + R"("})",
       true},
      {"bad base64", R"({"version":1,"staleAuthorizationEpoch":"A",)"
                     R"("committedAuthorizationEpoch":"B","credentialDigest":"!!"})", false},
      {"missing digest", R"({"version":1,"staleAuthorizationEpoch":"A",)"
                         R"("committedAuthorizationEpoch":"B"})", false},
      {"version text", R"({"version":"1","staleAuthorizationEpoch":"A",)"
                       R"("committedAuthorizationEpoch":"B","credentialDigest":")" + digest + R"("})",
       false},
      {"array", "[1]", false},
  };
  for (const auto& c : fences) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeDeletionFence(c.bytes).has_value(), c.ok);
  }
  // Generations must be written as whole numbers: 2.0 is refused although its value is whole.
  // 18446744073709551616 is one above the unsigned 64-bit maximum and must be refused, not wrapped
  // to 0.
  std::vector<Case> clears = {
      {"good", R"({"version":1,"logoutGeneration":2,"operationID":"O"})", true},
      {"fractional", R"({"version":1,"logoutGeneration":2.0,"operationID":"O"})", false},
      {"negative", R"({"version":1,"logoutGeneration":-1,"operationID":"O"})", false},
      {"too large", R"({"version":1,"logoutGeneration":18446744073709551616,"operationID":"O"})",
       false},
  };
  for (const auto& c : clears) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeCoreClearFence(c.bytes).has_value(), c.ok);
  }
  // An absent hint and an explicit null mean the same thing, and encoding leaves the key out
  // instead of writing null.
  auto noHint = decodeReservation(
      R"({"version":1,"reservationID":"R","derivedFromLogoutGeneration":0,"candidateEpoch":"C"})");
  auto nullHint = decodeReservation(
      R"({"version":1,"reservationID":"R","derivedFromLogoutGeneration":0,"candidateEpoch":"C",)"
      R"("principalHint":null})");
  ASSERT_TRUE(noHint && nullHint);
  EXPECT_EQ(*noHint, *nullHint);
  EXPECT_FALSE(noHint->principalHint);
  EXPECT_EQ(encodeRecord(*noHint),
            R"({"version":1,"reservationID":"R","derivedFromLogoutGeneration":0,)"
            R"("candidateEpoch":"C"})");
}

TEST(CoordinationRecords, ValidateFence) {
  // The fence structure holds the digest as raw bytes, not base64, so 32 characters are 32 bytes.
  // The rows with 31 and 33 show that the length must match exactly.
  std::string digest(32, 'd');
  struct Case {
    const char* name;
    SsoCredentialDeletionFence fence;
    bool ok;
  };
  // Each bad row changes one thing from the good one. Both epochs must be present and must differ,
  // since the record describes a move from one to the other.
  std::vector<Case> cases = {
      {"good", {1, "A", "B", digest}, true},
      {"same epochs", {1, "A", "A", digest}, false},
      {"empty stale", {1, "", "B", digest}, false},
      {"empty committed", {1, "A", "", digest}, false},
      {"version 2", {2, "A", "B", digest}, false},
      {"31-byte digest", {1, "A", "B", std::string(31, 'd')}, false},
      {"33-byte digest", {1, "A", "B", std::string(33, 'd')}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto valid = validate(c.fence);
    EXPECT_EQ(valid.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(valid.error().kind, K::corruptCredential);
    }
  }
}

TEST(SsoVocabulary, TextsAndParsing) {
  EXPECT_EQ(SsoStoreError::unexpected(-25300).errorDescription(),
            "Secure sign-in storage failed (status -25300).");
  EXPECT_EQ(SsoStoreError{K::loggedOut}.errorDescription(),
            "Sign-out completed while the operation was in progress.");
  // The status takes part in the comparison, so two unexpected errors are equal only if their
  // numbers are.
  EXPECT_NE(SsoStoreError::unexpected(1), SsoStoreError::unexpected(2));
  EXPECT_EQ(rawValue(SsoAuditEvent::logoutEpochCommittedWithoutCredential),
            "logout-epoch-committed-no-credential");
  // Walks the events by number, which needs the enumerators to run from 0 to the count without
  // gaps. The round trip would also fail if two events shared one text, because parsing could
  // return just one of them.
  for (int i = 0; i < kSsoAuditEventCount; ++i) {
    auto e = static_cast<SsoAuditEvent>(i);
    EXPECT_EQ(ssoAuditEventFromRaw(rawValue(e)), e);
  }
  // Parsing takes the hyphenated text and not the name of the enumerator.
  EXPECT_FALSE(ssoAuditEventFromRaw("logoutEpochCommittedWithoutCredential"));
  auto uuid = randomUUIDText();
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid[8], '-');
  // The hexadecimal letters must be upper case: none of the lower-case ones may occur.
  EXPECT_EQ(uuid.find_first_of("abcdef"), std::string::npos);
}

}  // namespace
}  // namespace orvane::app::testing
