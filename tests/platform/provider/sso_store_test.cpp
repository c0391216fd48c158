/*
 * Drives SsoResumeCredentialStore against a real temporary directory and judges it from outside,
 * by returned error kinds and by the bytes, sizes and modes of the envelope, high-water and lock
 * files. A credential is saved as available, claimed into flight, then replaced by the next
 * generation, quarantined or deleted, so a test must bring the envelope into the right state
 * before the call it examines. Several refusals are proved by comparing a file's bytes before and
 * after. The last three tests put another process or thread on the same directory, with a store of
 * its own, to check locking, file modes and what a killed writer leaves.
 */
#include "platform/provider/core/sso_store.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace orvane::provider {
namespace {

using K = SsoStoreError::Kind;
using Bytes = std::vector<std::uint8_t>;

// The digest is 32 bytes of 0x11 throughout, so two calls differ only in the counters. A test that
// names only the credential generation gets logout 2 and epoch 3.
SsoGenerations gens(std::uint64_t credential, std::uint64_t logout = 2, std::uint64_t epoch = 3) {
  return {Bytes(32, 0x11), credential, logout, epoch};
}
AcceptedFenceHighWater fence(std::uint64_t rev, std::uint64_t logout, std::uint64_t epoch) {
  return {rev, logout, epoch};
}

class StoreTest : public ::testing::Test {
 protected:
  // Declared before the store, whose initialiser reads its path; members are destroyed in reverse,
  // so the directory also outlives the store.
  support::TempDir dir{"sso-store"};
  SsoResumeCredentialStore store{dir.path(), std::make_shared<RealSsoStoreIO>()};

  // Reads the raw file, past the store, so that "nothing changed" can be checked byte for byte. A
  // file that cannot be opened gives an empty vector.
  Bytes fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Keeps the set-id and sticky bits as well as the permissions, so a comparison with 0600 is
  // exact. If stat fails, the expectation records it and the zeroed struct gives mode 0.
  mode_t mode(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
};

// The result has two layers: the outer one says the read succeeded, the inner one that there is no
// envelope. Absence is therefore not an error.
TEST_F(StoreTest, EmptyDirectoryIsAbsentAndCreatesAPrivateLock) {
  auto snap = store.snapshot();
  ASSERT_TRUE(snap);
  EXPECT_FALSE(*snap);
  EXPECT_EQ(mode(store.lockURL()), 0600u);
}

// 65536 bytes is the largest credential accepted, stored behind a 69-byte header. The lock file is
// removed before the two bad calls, so its absence afterwards shows that both were refused before
// any lock was taken.
TEST_F(StoreTest, SizeAndDigestChecksComeBeforeTheLock) {
  EXPECT_TRUE(store.saveOwnerBound(Bytes(65536, 1), gens(1), std::nullopt, false));
  EXPECT_EQ(std::filesystem::file_size(store.envelopeURL()), 69u + 65536u);
  std::filesystem::remove(store.lockURL());
  EXPECT_EQ(store.saveOwnerBound(Bytes(65537, 1), gens(1), std::nullopt, false).error().kind, K::oversize);
  auto shortDigest = gens(1);
  shortDigest.installationDigest.resize(31);
  EXPECT_EQ(store.saveOwnerBound(Bytes(3, 1), shortDigest, std::nullopt, false).error().kind,
            K::generationMismatch);
  EXPECT_FALSE(std::filesystem::exists(store.lockURL()));
}

TEST_F(StoreTest, LifecycleTransitions) {
  Bytes credential{'a', 'b', 'c'};
  ASSERT_TRUE(store.saveOwnerBound(credential, gens(1), std::nullopt, false));
  EXPECT_EQ(std::filesystem::file_size(store.envelopeURL()), 72u);
  EXPECT_EQ(mode(store.envelopeURL()), 0600u);

  auto claimed = store.claimAvailable(gens(1), fence(0, 0, 0));
  ASSERT_TRUE(claimed);
  EXPECT_EQ(*claimed, credential);
  EXPECT_EQ((*store.snapshot())->lifecycle, SsoLifecycle::inFlight);
  // A claim works once: the first moved the envelope to inFlight, so the same generations and
  // fence now fail on lifecycle.
  EXPECT_EQ(store.claimAvailable(gens(1), fence(0, 0, 0)).error().kind, K::lifecycleMismatch);

  auto before = fileBytes(store.envelopeURL());
  EXPECT_EQ(store.saveOwnerBound(Bytes{'x'}, gens(2), std::nullopt, false).error().kind, K::lifecycleMismatch);
  EXPECT_EQ(fileBytes(store.envelopeURL()), before);

  // The stored credential generation is 1, so a replacement must carry exactly 2; 3 skips one and
  // is refused. The envelope must also still be in flight, which the refused calls above have left
  // it.
  EXPECT_EQ(store.replaceAfterPrepare(Bytes{'z'}, gens(3)).error().kind, K::generationMismatch);
  ASSERT_TRUE(store.replaceAfterPrepare(Bytes{'n'}, gens(2, 5, 6)));
  auto snap = *store.snapshot();
  EXPECT_EQ(snap->credentialGeneration, 2u);
  EXPECT_EQ(snap->lifecycle, SsoLifecycle::available);
  // The given generations replace the stored ones.
  EXPECT_EQ(store.claimAvailable(gens(2), fence(0, 0, 0)).error().kind, K::generationMismatch);
  ASSERT_TRUE(store.claimAvailable(gens(2, 5, 6), fence(0, 0, 0)));

  EXPECT_EQ(store.transitionInFlight(9, SsoLifecycle::available).error().kind, K::generationMismatch);
  // Only an envelope in flight can make this transition. Once quarantined, the same generation 2
  // is refused for its lifecycle, and it takes an owner-bound save with the last argument true to
  // make a credential available again.
  ASSERT_TRUE(store.transitionInFlight(2, SsoLifecycle::quarantined));
  EXPECT_EQ(store.transitionInFlight(2, SsoLifecycle::available).error().kind, K::lifecycleMismatch);
  ASSERT_TRUE(store.saveOwnerBound(Bytes{'q'}, gens(3), std::nullopt, true));
  EXPECT_EQ((*store.snapshot())->lifecycle, SsoLifecycle::available);
}

// The mark is (4, 5, 6) and each part is compared by itself. (4, 5, 5) fails on the epoch alone,
// and (3, 9, 9) fails on the revision although its other parts are higher. Equal values pass.
TEST_F(StoreTest, HighWaterFencesClaimsAndOnlyRises) {
  ASSERT_TRUE(store.consumeFenceDeletingCredential(fence(4, 5, 6)));
  EXPECT_EQ(fileBytes(store.highWaterURL()).size(), 30u);
  ASSERT_TRUE(store.saveOwnerBound(Bytes{'a'}, gens(1), std::nullopt, false));
  EXPECT_EQ(store.claimAvailable(gens(1), fence(4, 5, 5)).error().kind, K::highWaterRollback);
  // The refused claim must not have used the credential up, or the valid claim below would fail.
  EXPECT_EQ((*store.snapshot())->lifecycle, SsoLifecycle::available);
  EXPECT_EQ(store.saveOwnerBound(Bytes{'a'}, gens(1), fence(3, 9, 9), false).error().kind, K::highWaterRollback);
  EXPECT_TRUE(store.claimAvailable(gens(1), fence(4, 5, 6)));

  // A rolled-back sign-out fence changes nothing; an equal one is accepted and deletes.
  auto mark = fileBytes(store.highWaterURL());
  EXPECT_EQ(store.consumeFenceDeletingCredential(fence(4, 4, 6)).error().kind, K::highWaterRollback);
  EXPECT_EQ(fileBytes(store.highWaterURL()), mark);
  EXPECT_TRUE(std::filesystem::exists(store.envelopeURL()));
  // The envelope is in flight here, claimed above: a sign-out deletes it in that state too.
  ASSERT_TRUE(store.consumeFenceDeletingCredential(fence(4, 5, 6)));
  EXPECT_FALSE(std::filesystem::exists(store.envelopeURL()));
}

// The presented fence (4, 4, 6) trails the mark (4, 5, 6) only in its middle part, so only
// generationBehind is set. The envelope's logout generation 7 is above both 4 and 5, hence
// greater, and its epoch 6 equals both.
TEST_F(StoreTest, RollbackDiagnosis) {
  ASSERT_TRUE(store.consumeFenceDeletingCredential(fence(4, 5, 6)));
  ASSERT_TRUE(store.saveOwnerBound(Bytes{'a'}, gens(1, 7, 6), std::nullopt, false));
  Digest digest{};
  std::fill(digest.begin(), digest.end(), 0x11);
  auto d = store.rollbackDiagnosis(fence(4, 4, 6), digest);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->markPresent);
  EXPECT_FALSE(d->revisionBehind);
  EXPECT_TRUE(d->generationBehind);
  EXPECT_FALSE(d->epochBehind);
  ASSERT_TRUE(d->envelope);
  EXPECT_EQ(d->envelope->generationRelation, Relation::greater);
  EXPECT_EQ(d->envelope->epochRelation, Relation::equal);
  EXPECT_TRUE(d->envelope->digestMatchesCurrentRecord);
}

// Each case damages its own copy of one good 72-byte envelope, so faults do not add up. The error
// kind must match, and the snapshot must leave the damaged bytes as they were, neither repaired
// nor deleted.
TEST_F(StoreTest, CorruptFilesAreRefusedAndLeftAlone) {
  Bytes credential{'a', 'b', 'c'};
  ASSERT_TRUE(store.saveOwnerBound(credential, gens(1), std::nullopt, false));
  auto good = fileBytes(store.envelopeURL());
  struct Case {
    const char* name;
    std::function<Bytes(Bytes)> damage;
    K error;
  };
  // Byte 64 holds the lifecycle and bytes 65 to 68 the credential length, low byte first: 01 00 01
  // 00 is 1 + 65536 = 65537. That case expects oversize although the file is far shorter, so the
  // length limit is judged before the length is compared with the file. The trailing and short
  // cases break that comparison by one byte each way.
  std::vector<Case> cases{
      {"lifecycle 0", [](Bytes b) { b[64] = 0; return b; }, K::corruptRecord},
      {"lifecycle 4", [](Bytes b) { b[64] = 4; return b; }, K::corruptRecord},
      {"length 65537", [](Bytes b) { b[65] = 0x01; b[66] = 0x00; b[67] = 0x01; b[68] = 0; return b; }, K::oversize},
      {"magic", [](Bytes b) { b[3] = '2'; return b; }, K::corruptRecord},
      {"version", [](Bytes b) { b[4] = 2; return b; }, K::corruptRecord},
      {"second version", [](Bytes b) { b[6] = 2; return b; }, K::corruptRecord},
      {"trailing byte", [](Bytes b) { b.push_back(0); return b; }, K::corruptRecord},
      {"short credential", [](Bytes b) { b.pop_back(); return b; }, K::corruptRecord},
      {"three bytes", [](Bytes) { return Bytes{'O', 'V', 'E'}; }, K::corruptRecord},
  };
  for (const auto& c : cases) {
    auto damaged = c.damage(good);
    writeFile(store.envelopeURL(), damaged);
    auto snap = store.snapshot();
    ASSERT_FALSE(snap) << c.name;
    EXPECT_EQ(snap.error().kind, c.error) << c.name;
    EXPECT_EQ(fileBytes(store.envelopeURL()), damaged) << c.name;
  }
  writeFile(store.highWaterURL(), Bytes(31, 0));
  EXPECT_EQ(store.claimAvailable(gens(1), fence(0, 0, 0)).error().kind, K::corruptRecord);
  // A symbolic link where the envelope belongs is not followed.
  std::filesystem::remove(store.highWaterURL());
  std::filesystem::remove(store.envelopeURL());
  writeFile(dir / "elsewhere", good);
  // The link's target holds a valid envelope, so the failure can only come from the link itself.
  std::filesystem::create_symlink(dir / "elsewhere", store.envelopeURL());
  EXPECT_EQ(store.snapshot().error().kind, K::ioFailure);
}

// The generation after UINT64_MAX would wrap to 0. Offering 0 must be refused, otherwise a
// replacement could start the count again below generations already used.
TEST_F(StoreTest, ReplacementAtTheLastGenerationFailsWithoutWriting) {
  ASSERT_TRUE(store.saveOwnerBound(Bytes{'a'}, gens(UINT64_MAX), std::nullopt, false));
  ASSERT_TRUE(store.claimAvailable(gens(UINT64_MAX), fence(0, 0, 0)));
  auto before = fileBytes(store.envelopeURL());
  EXPECT_EQ(store.replaceAfterPrepare(Bytes{'b'}, gens(0)).error().kind, K::generationMismatch);
  EXPECT_EQ(fileBytes(store.envelopeURL()), before);
}

// Both workers race to claim the generation they see; the loser goes round again, and the winner
// logs it and publishes the next. Starting at 1, two workers of 40 rounds claim 1 to 80 and leave
// 81.
TEST_F(StoreTest, TwoProcessesLoseNoTransition) {
  ASSERT_TRUE(store.saveOwnerBound(Bytes{'a'}, gens(1), std::nullopt, false));
  constexpr int kRounds = 40;
  auto worker = [this](const std::string& name) {
    return support::Child::fork([this, name](support::Child::Progress&) {
      SsoResumeCredentialStore own(dir.path(), std::make_shared<RealSsoStoreIO>());
      std::ofstream log(dir / name);
      int done = 0;
      while (done < kRounds) {
        auto snap = own.snapshot();
        if (!snap || !*snap || (*snap)->lifecycle != SsoLifecycle::available) continue;
        auto n = (*snap)->credentialGeneration;
        if (!own.claimAvailable(gens(n), fence(0, 0, 0))) continue;
        log << n << "\n" << std::flush;
        // After a successful claim this worker alone may move the envelope on, so a refusal here
        // means the other one interfered; exit code 2 then fails the test.
        if (!own.replaceAfterPrepare(Bytes{'b'}, gens(n + 1))) return 2;
        ++done;
      }
      return 0;
    });
  };
  auto first = worker("first.log");
  auto second = worker("second.log");
  EXPECT_EQ(first.wait(std::chrono::seconds(60)), 0);
  EXPECT_EQ(second.wait(std::chrono::seconds(60)), 0);
  // A multiset keeps duplicates, so a generation claimed by both processes makes it larger than
  // the set built from it.
  std::multiset<std::uint64_t> claimed;
  for (const char* name : {"first.log", "second.log"}) {
    std::ifstream in(dir / name);
    std::uint64_t n = 0;
    while (in >> n) claimed.insert(n);
  }
  EXPECT_EQ(claimed.size(), 2u * kRounds);
  EXPECT_EQ(std::set<std::uint64_t>(claimed.begin(), claimed.end()).size(), claimed.size());
  EXPECT_EQ((*store.snapshot())->credentialGeneration, 1u + 2u * kRounds);
}

TEST_F(StoreTest, NoFileInTheDirectoryIsEverWiderThanOwnerOnly) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The watch is in place before the writer starts, so the first file created is reported too.
  // IN_ATTRIB adds later mode changes to creations and renames.
  ASSERT_GE(::inotify_add_watch(fd, dir.path().c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB), 0);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    SsoResumeCredentialStore own(dir.path(), std::make_shared<RealSsoStoreIO>());
    for (std::uint64_t i = 1; i <= 200; ++i) {
      (void)own.saveOwnerBound(Bytes(512, static_cast<std::uint8_t>(i)), gens(i), std::nullopt, true);
      // Every twentieth round deletes the envelope, so the next save starts from an empty place as
      // well as replacing an existing file.
      if (i % 20 == 0) (void)own.consumeFenceDeletingCredential(fence(i, i, i));
    }
    stop = true;
  });
  std::size_t seen = 0;
  std::vector<std::string> wide;
  alignas(inotify_event) char buffer[64 * 1024];
  // Reads until the non-blocking descriptor has nothing left. It runs while the writer works,
  // because lstat can only judge a name that still exists; names already gone are skipped and not
  // counted in seen.
  auto drain = [&] {
    for (;;) {
      auto n = ::read(fd, buffer, sizeof(buffer));
      if (n <= 0) return;
      for (char* p = buffer; p < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        if (event->len > 0) {
          struct stat st {};
          auto path = dir / event->name;
          if (::lstat(path.c_str(), &st) == 0) {
            ++seen;
            if ((st.st_mode & 0077) != 0) wide.push_back(event->name);
          }
        }
        // Events vary in length: the name's padded size, in len, follows the fixed part.
        p += sizeof(inotify_event) + event->len;
      }
    }
  };
  while (!stop) drain();
  writer.join();
  // Picks up events queued between the last pass and the writer's end.
  drain();
  ::close(fd);
  EXPECT_GT(seen, 0u);
  // front() is evaluated only when the assertion fails, and then wide is not empty.
  EXPECT_TRUE(wide.empty()) << wide.front();
}

// Each envelope is 60000 copies of its generation's low byte, so a mixture of two writes, or a
// generation paired with another's credential, shows in the last comparison. Generation 300, for
// example, must hold bytes of 44.
TEST_F(StoreTest, SigkillLeavesTheOldOrTheNewEnvelope) {
  ASSERT_TRUE(store.saveOwnerBound(Bytes(60000, 0), gens(1), std::nullopt, false));
  auto child = support::Child::fork([this](support::Child::Progress& progress) {
    SsoResumeCredentialStore own(dir.path(), std::make_shared<RealSsoStoreIO>());
    for (std::uint64_t i = 2;; ++i) {
      if (!own.saveOwnerBound(Bytes(60000, static_cast<std::uint8_t>(i)), gens(i), std::nullopt, true)) return 2;
      progress.tick();
    }
  });
  // Waits for 25 finished saves, so that the kill lands at an arbitrary point of a running series.
  ASSERT_TRUE(child.wait_ticks(25));
  child.kill();
  // The new store must also get past whatever lock the killed process held.
  SsoResumeCredentialStore after(dir.path(), std::make_shared<RealSsoStoreIO>());
  auto snap = after.snapshot();
  ASSERT_TRUE(snap);
  ASSERT_TRUE(*snap);
  auto n = (*snap)->credentialGeneration;
  auto bytes = after.claimAvailable(gens(n), fence(0, 0, 0));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, Bytes(60000, static_cast<std::uint8_t>(n)));
}

}  // namespace
}  // namespace orvane::provider
