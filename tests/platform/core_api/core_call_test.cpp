/*
 * Exercises calls into the core from both sides of the boundary: how makeCoreCall turns a
 * CallStatus into a result or exception, and how the core's exported functions report bad
 * arguments. Most tests go through the C++ wrappers, while some call the exported functions
 * directly to inspect the raw status. The object tests use a probe whose handles are reference
 * counted, and compare the live object count before and after to see that references are released.
 * Contract checks and the process exit on a mismatch are covered too.
 */
#include <gtest/gtest.h>

#include <random>

#include "platform/core_api/api_checksums.h"
#include "platform/core_api/orvane_core.h"
#include "tests/platform/core_api/test_support.h"
#include "tests/support/core_probe/probe_flat.h"

namespace orvane::core_api {
namespace {

using testing::bufferOf;
using testing::ProbeFlat;
using testing::takeHex;

// A flat call answered with a chosen status, as if from the core.
CallStatus statusWith(std::int8_t code, std::string_view payload_hex) {
  CallStatus status{code, {0, 0, nullptr}};
  // An empty payload leaves the null buffer in place, except for ORVANE_CALL_UNEXPECTED_ERROR,
  // which gets a buffer from bufferOf even when there is no text.
  if (!payload_hex.empty() || code == ORVANE_CALL_UNEXPECTED_ERROR)
    status.error_buf = bufferOf(payload_hex);
  return status;
}

TEST(MakeCoreCall, EachStatusBecomesItsError) {
  ensureCoreInitialized();
  using C = CoreInternalError::Case;
  // Pairs a raw status with the error type the caller declares, because the same status 1 leads to
  // different exceptions depending on that type.
  struct Case {
    const char* name;
    CallStatus status;
    ErrorType errors;
    std::function<void(const std::exception&)> check;
  };
  // Builds a checker for CoreInternalError. An empty text means that only the kind is compared, as
  // for the unknown status codes.
  auto internal = [](C kind, std::string text = {}) {
    return [kind, text](const std::exception& e) {
      // The pointer form of dynamic_cast gives null on a mismatch, so an unexpected exception type
      // is reported with its own text instead of throwing again.
      auto* error = dynamic_cast<const CoreInternalError*>(&e);
      ASSERT_NE(error, nullptr) << e.what();
      EXPECT_EQ(error->kind(), kind);
      if (!text.empty()) {
        EXPECT_EQ(error->errorDescription(), text);
      }
    };
  };
  // The payload 0000000c000000016d is Busy with the one-byte message "m". It is decoded only when
  // the caller names an error type; with ErrorType::none the same bytes end as
  // unexpectedCallError. Status 2 carries plain text, with a default when that is empty, and
  // status 3 becomes the Asio operation_aborted error.
  const std::vector<Case> cases{
      {"error with an error type", statusWith(1, "0000000c000000016d"), ErrorType::orvaneError,
       [](const std::exception& e) {
         auto* error = dynamic_cast<const OrvaneError*>(&e);
         ASSERT_NE(error, nullptr);
         EXPECT_EQ(*error, OrvaneError(OrvaneError::Case::Busy, "m"));
       }},
      {"error without an error type", statusWith(1, "0000000c000000016d"), ErrorType::none,
       internal(C::unexpectedCallError, "CALL_ERROR but no errorClass specified")},
      {"panic with text", statusWith(2, "626f6f6d"), ErrorType::orvaneError,
       internal(C::corePanic, "boom")},
      {"panic without text", statusWith(2, ""), ErrorType::orvaneError,
       internal(C::corePanic, "Core panicked")},
      {"status 4", statusWith(4, ""), ErrorType::orvaneError,
       internal(C::unexpectedCallStatusCode)},
      {"status -1", statusWith(-1, ""), ErrorType::orvaneError,
       internal(C::unexpectedCallStatusCode)},
      {"cancelled", statusWith(3, ""), ErrorType::orvaneError,
       [](const std::exception& e) {
         auto* error = dynamic_cast<const boost::system::system_error*>(&e);
         ASSERT_NE(error, nullptr);
         EXPECT_EQ(error->code(), boost::asio::error::operation_aborted);
       }},
  };
  for (const auto& c : cases) {
    CallStatus given = c.status;
    try {
      // The callable stands in for a core function by storing the prepared status, so no real call
      // has to fail in each of these ways.
      makeCoreCall([&](CallStatus* s) { *s = given; }, c.errors);
      ADD_FAILURE() << c.name << " did not throw";
    } catch (const std::exception& e) {
      // Names the case in failures raised inside the checker, which does not know which row it is
      // serving.
      SCOPED_TRACE(c.name);
      c.check(e);
    }
    // For the two unknown codes the test releases the buffer itself. Both were built with an empty
    // payload, so it is the null buffer here.
    if (given.code == 4 || given.code == -1) freeCoreBuffer(given.error_buf);
  }
}

TEST(FreeFunctions, VersionAndHostname) {
  EXPECT_EQ(version(), "0.1.0");
  EXPECT_NO_THROW(setPersistentHostname("  host \n"));
  EXPECT_NO_THROW(setPersistentHostname(std::nullopt));
}

TunnelConfig randomConfig(std::mt19937& rng) {
  auto text = [&] {
    std::string s(rng() % 12, ' ');
    // Gives printable ASCII from 32 to 126, as rng() % 95 is at most 94. Together with the length
    // of 0 to 11, this also produces empty strings.
    for (auto& c : s) c = static_cast<char>(' ' + rng() % 95);
    // About one string in four gains a two-byte and a three-byte character, so a count of
    // characters instead of bytes would break the round trip.
    if (rng() % 4 == 0) s += "\xc3\xa9\xe2\x82\xac";
    return s;
  };
  auto list = [&] {
    std::vector<std::string> v(rng() % 4);
    for (auto& s : v) s = text();
    return v;
  };
  // Braced initializers are evaluated left to right, so a given seed yields the same fields in the
  // same order. The cast lets the number go negative as well.
  return {text(), static_cast<std::int32_t>(rng()), list(), list(), list(), list(), list()};
}

TEST(FreeFunctions, BindingSmokeRoundTripsRandomRecords) {
  // A fixed seed makes a failing record reproducible.
  std::mt19937 rng(20261213);
  for (int i = 0; i < 500; ++i) {
    const auto config = randomConfig(rng);
    // The record is written here, read and rewritten by the core, then read back, so both codecs
    // must agree on every field.
    EXPECT_EQ(bindingSmoke(config), config);
  }
  EXPECT_EQ(bindingSmoke(TunnelConfig{}), TunnelConfig{});
}

TEST(FreeFunctions, ArgumentsThatDoNotLiftNameTheArgument) {
  ensureCoreInitialized();
  struct Case {
    std::function<void(CallStatus*)> call;
    std::string message;
  };
  // The numbers in the messages are bytes left against bytes needed. The buffer 0100 has a tag and
  // then one byte of a four-byte count, hence 1 < 4. In the tenantinfo buffer two empty strings
  // take eight bytes and the flag one, leaving one over. The last case shows the core refusing
  // ill-formed UTF-8, which liftValue on the C++ side replaces.
  const std::vector<Case> cases{
      {[](CallStatus* s) {
         freeCoreBuffer(orvane_client_core_fn_func_binding_smoke(bufferOf("00000002"), s));
       },
       "Failed to convert arg 'config':\nnot enough bytes remaining in buffer (0 < 2)"},
      {[](CallStatus* s) { orvane_client_core_fn_func_set_persistent_hostname(bufferOf("02"), s); },
       "Failed to convert arg 'name':\nunexpected tag byte for Option"},
      {[](CallStatus* s) {
         orvane_client_core_fn_func_set_persistent_hostname(bufferOf("0100"), s);
       },
       "Failed to convert arg 'name':\nnot enough bytes remaining in buffer (1 < 4)"},
      {[](CallStatus* s) {
         freeCoreBuffer(
             orvane_client_core_fn_method_tenantinfo_trait_debug(bufferOf("0000000000000000"
                                                                          "0100"),
                                                                 s));
       },
       "Failed to convert arg 'self':\njunk data left in buffer after lifting (count: 1)"},
      {[](CallStatus* s) {
         freeCoreBuffer(
             orvane_client_core_fn_method_ssoidentity_trait_debug(bufferOf("00000002c328"), s));
       },
       "Failed to convert arg 'self':\ninvalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    CallStatus status{0, {0, 0, nullptr}};
    c.call(&status);
    EXPECT_EQ(status.code, ORVANE_CALL_UNEXPECTED_ERROR);
    EXPECT_EQ(liftString(status.error_buf), c.message);
  }
}

TEST(FreeFunctions, BufferFunctionsRefuseBrokenInvariants) {
  ensureCoreInitialized();
  // These functions are called directly, so the status must start at zero and be reset before each
  // further call; otherwise an earlier error could pass for the new result.
  CallStatus status{0, {0, 0, nullptr}};
  (void)orvane_client_core_buffer_from_bytes(BorrowedBytes{-1, nullptr}, &status);
  ASSERT_EQ(status.code, ORVANE_CALL_UNEXPECTED_ERROR);
  EXPECT_TRUE(liftString(status.error_buf).starts_with("bytes length negative or overflowed"));
  status = {0, {0, 0, nullptr}};
  // A size of 8 with a null pointer contradicts itself, and the core must report that through the
  // status rather than try to free it.
  orvane_client_core_buffer_free(CoreBuffer{8, 0, nullptr}, &status);
  ASSERT_EQ(status.code, ORVANE_CALL_UNEXPECTED_ERROR);
  freeCoreBuffer(status.error_buf);
  status = {0, {0, 0, nullptr}};
  // The buffer comes back with its length already 3 and its bytes zeroed, so takeHex shows three
  // zero bytes.
  CoreBuffer zeroed = orvane_client_core_buffer_alloc(3, &status);
  EXPECT_EQ(takeHex(zeroed), "000000");
}

TEST(RecordText, ComesFromTheCoreAndHidesIdentities) {
  // Identity text is masked while the plain flag stays readable. In the next cases a list is
  // reduced to its count and an optional time to whether it is present.
  EXPECT_EQ(TenantInfo({"acct-7", "secret-org", true}).debugDescription(),
            R"(TenantInfo { account_id: "[redacted]", name: "[redacted]", enrolled: true })");
  EXPECT_EQ(TenantChoices({7, {{}, {}, {}}}).debugDescription(),
            "TenantChoices { selection_id: 7, tenants: 3 }");
  EXPECT_EQ(SsoIdentity{"me@example.com"}.debugDescription(),
            R"(SsoIdentity { email: "[redacted]" })");
  EXPECT_EQ(TenantBlockDiag({TenantBlockReason::noActivePlan, std::nullopt}).debugDescription(),
            "TenantBlockDiag { reason: NoActivePlan, next_attempt_epoch_ms_present: false }");
}

TEST(InitializationCheck, AMismatchIsFoundWhereverItIs) {
  // Static storage lets the lambda read the variable without a capture, so later assignments
  // change what the check sees.
  static std::uint32_t version = 30;
  auto versionFn = [] { return version; };
  std::vector<ChecksumEntry> entries(kApiChecksums.begin(), kApiChecksums.end());
  // The unmodified table must pass first, or the mismatches below would prove nothing.
  EXPECT_EQ(checkCoreContract(versionFn, entries), InitializationResult::ok);
  version = 29;
  EXPECT_EQ(checkCoreContract(versionFn, entries), InitializationResult::contractVersionMismatch);
  version = 30;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto changed = entries;
    // Flips the lowest bit of a single entry in a fresh copy, so exactly one checksum is wrong in
    // each pass. A check that skipped the first or last entry would be caught.
    changed[i].expected ^= 1;
    EXPECT_EQ(checkCoreContract(versionFn, changed), InitializationResult::apiChecksumMismatch)
        << changed[i].name;
  }
}

TEST(InitializationCheckDeathTest, AMismatchStopsTheProcessLoudly) {
  // EXPECT_DEATH runs the statement in a child process and matches the pattern against its stderr,
  // so the test process itself survives.
  EXPECT_DEATH(failInitialization(InitializationResult::contractVersionMismatch),
               "contract version.*clean and rebuild");
  EXPECT_DEATH(failInitialization(InitializationResult::apiChecksumMismatch),
               "API checksum.*clean and rebuild");
}

// Returns a raw handle holding one reference. The caller must pass it to ProbeFlat::free, hand it
// to a call that consumes it, or wrap it in a CoreHandle.
std::uint64_t newProbe() {
  return makeCoreCall([](CallStatus* s) { return orvane_client_core_fn_constructor_probe_new(s); });
}

// The call consumes the handle it is given, so callers that still need the object pass a clone.
std::string echo(std::uint64_t handle, std::string_view text) {
  const CoreBuffer arg = lowerString(text);
  return liftString(makeCoreCall(
      [&](CallStatus* s) { return orvane_client_core_fn_method_probe_echo(handle, arg, s); }));
}

TEST(CoreObjects, HandlesCloneToTheSameValueAndLiveUntilTheLastFree) {
  const auto before = orvane_client_core_fn_func_probe_live_objects();
  const std::uint64_t handle = newProbe();
  EXPECT_EQ(handle % 2, 0u);
  // Cloning adds a reference without making a new number. From here the count goes 2, up to 3 and
  // back to 2 around the first echo, 1 after the free, up to 2 and back to 1 around the second
  // echo, and 0 at the last free.
  EXPECT_EQ(ProbeFlat::clone(handle), handle);
  EXPECT_EQ(echo(ProbeFlat::clone(handle), "hi"), "hi");
  ProbeFlat::free(handle);
  EXPECT_EQ(echo(ProbeFlat::clone(handle), "still"), "still");
  ProbeFlat::free(handle);
  EXPECT_EQ(orvane_client_core_fn_func_probe_live_objects(), before);
  {
    CoreHandle<ProbeFlat> none{NoHandle{}};
    EXPECT_EQ(none.handle(), 0u);
  }
}

TEST(CoreObjects, StaleOrWrongKindHandlesAreStatusTwoNotACrash) {
  const std::uint64_t probe = newProbe();
  ProbeFlat::free(probe);
  // Covers a handle already freed, zero, small and large values never handed out by this test, and
  // an odd number, whereas real probe handles are even.
  const std::vector<std::uint64_t> bad{probe, 0, 2, 0x7fff0000, 3};
  for (auto h : bad) {
    try {
      (void)echo(h, "x");
      ADD_FAILURE() << h;
    } catch (const CoreInternalError& e) {
      EXPECT_EQ(e.kind(), CoreInternalError::Case::corePanic);
      EXPECT_TRUE(e.errorDescription().starts_with("Failed to convert arg 'self':")) << e.what();
    }
  }
  // This object is alive but of another kind, so looking up the handle is not enough: the core
  // must also compare kinds before cloning.
  const std::uint64_t live = newProbe();
  CallStatus status{0, {0, 0, nullptr}};
  (void)orvane_client_core_fn_clone_totpsetup(live, &status);
  EXPECT_EQ(status.code, ORVANE_CALL_UNEXPECTED_ERROR);
  EXPECT_EQ(liftString(status.error_buf), "handle names an object of another kind");
  ProbeFlat::free(live);
}

TEST(CoreObjects, ErrorsAndContainedPanicsCrossAsOrvaneError) {
  // The holder owns the only lasting reference and releases it at scope end, even when a call
  // throws. Each echo gets its own clone, which keeps the probe usable for the second call.
  CoreHandle<ProbeFlat> probe{UnsafeFromHandle{}, newProbe()};
  try {
    (void)echo(probe.cloneHandle(), "busy");
    ADD_FAILURE();
  } catch (const OrvaneError& e) {
    EXPECT_EQ(e, OrvaneError(OrvaneError::Case::Busy, "tenant operation is already in progress"));
  }
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  try {
    (void)echo(probe.cloneHandle(), "panic");
    ADD_FAILURE();
  } catch (const OrvaneError& e) {
    // A panic inside the method arrives as OrvaneError, unlike a bad handle, which surfaces as
    // CoreInternalError. Neither the message nor the captured output may contain the panic's text.
    EXPECT_EQ(e.kind(), OrvaneError::Case::Panic);
    EXPECT_EQ(e.message().find("secret-token"), std::string::npos);
  }
  const std::string logged =
      ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(logged.find("secret-token"), std::string::npos) << logged;
}

TEST(CoreObjects, ObjectsInsideResultsAreAdoptedAndWipedOnRequest) {
  CoreHandle<ProbeFlat> probe{UnsafeFromHandle{}, newProbe()};
  // Counted after the probe exists, so any increase comes from the setup object returned inside
  // the outcome.
  const auto before = orvane_client_core_fn_func_probe_live_objects();
  const CoreBuffer uri = lowerString("otpauth://totp/x");
  const CoreBuffer secret = lowerString("JBSWY3DP");
  auto outcome = liftValue<SecondFactorEnrolmentOutcome>(makeCoreCall([&](CallStatus* s) {
    return orvane_client_core_fn_method_probe_totp(probe.cloneHandle(), uri, secret, s);
  }));
  {
    // The reference lives in an inner scope because replacing the outcome below destroys the
    // alternative it points into.
    const auto& setup = std::get<SecondFactorEnrolmentOutcome::totp>(outcome.value).setup;
    EXPECT_EQ(setup->secret().reveal(), "JBSWY3DP");
    EXPECT_EQ(setup->uri().reveal(), "otpauth://totp/x");
    EXPECT_EQ(setup->debugDescription(), "TotpSetup([redacted])");
    EXPECT_EQ(orvane_client_core_fn_func_probe_live_objects(), before + 1);
  }
  // Assigning another alternative destroys the totp one and with it the last reference to the
  // setup, so the live count falls back by one.
  outcome.value = SecondFactorEnrolmentOutcome::unavailable{};
  EXPECT_EQ(orvane_client_core_fn_func_probe_live_objects(), before);
}

}  // namespace
}  // namespace orvane::core_api
