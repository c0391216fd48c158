/*
 * Checks the file-backed keychain, the defaults store, the provider folder and the property codec,
 * with disk state kept under a fresh temporary directory per test. One script of keychain calls
 * runs against both the file and the memory keychain; each expected status depends on the calls
 * before it, so the script needs an empty store and a fixed order. Permission checks share one
 * helper that reads the mode bits back from disk. The codec tests end at the defaults store, where
 * a refused value must not disturb what is already saved.
 */
#include "host/storage/keychain.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "host/storage/containers.h"
#include "tests/support/child_process.h"
#include "tests/support/host/storage/memory_keychain.h"
#include "tests/support/temp_dir.h"

namespace orvane::host::storage {
namespace {

namespace st = keychain_status;
using namespace std::chrono_literals;

// Uses lstat, so a symbolic link in place of the item would show its own mode and not its
// target's. The mask keeps the setuid, setgid and sticky bits, so a comparison with 0600 also
// fails if one of those is set.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat s {};
  EXPECT_EQ(::lstat(p.c_str(), &s), 0) << p;
  return s.st_mode & 07777;
}

// Both keychains must give the statuses the adapter above maps.
void exercise(Keychain& kc) {
  KeychainQuery q{"io.orvane.sso-resume", "sso-resume-credential", "group.io.orvane"};
  EXPECT_EQ(kc.copy_matching(q).error(), st::item_not_found);
  EXPECT_EQ(kc.update(q, "x"), st::item_not_found);
  EXPECT_EQ(kc.remove(q), st::item_not_found);
  // The explicit length of 3 carries the NUL and the b after it; built from the literal alone, the
  // string would end at "a" and prove nothing about binary values.
  EXPECT_EQ(kc.add(q, std::string("a\0b", 3), kAccessibleAfterFirstUnlockThisDeviceOnly),
            st::success);
  // A refused duplicate must not overwrite: the read that follows still expects the first value.
  EXPECT_EQ(kc.add(q, "other", "x"), st::duplicate_item);
  EXPECT_EQ(*kc.copy_matching(q), std::string("a\0b", 3));
  EXPECT_EQ(kc.update(q, "new"), st::success);
  EXPECT_EQ(*kc.copy_matching(q), "new");

  // Same service and account, but synchronisable, in another group or for another account:
  // separate items.
  for (auto other : {KeychainQuery{q.service, q.account, q.access_group, true},
                     KeychainQuery{q.service, q.account, "group.other"},
                     KeychainQuery{q.service, "sso-logout-generation", q.access_group}}) {
    EXPECT_EQ(kc.copy_matching(other).error(), st::item_not_found);
    EXPECT_EQ(kc.remove(other), st::item_not_found);
  }
  // Succeeds only if the failed removals of the neighbouring items left this one alone.
  EXPECT_EQ(kc.remove(q), st::success);
  EXPECT_EQ(kc.copy_matching(q).error(), st::item_not_found);
}

TEST(Keychain, FileAndMemoryKeychainsAgree) {
  ::support::TempDir tmp;
  FileKeychain file(HostRoots{tmp / "run", tmp / "state"}, 501);
  exercise(file);
  fakes::MemoryKeychain memory;
  exercise(memory);
}

TEST(Keychain, ItemsAre0600In0700FoldersNamedByDigestUnderUmaskZero) {
  ::support::TempDir tmp;
  // A zero umask takes no bits away, so the modes checked below must be asked for by the code
  // itself. Under 077, a file created with 0666 would come out as 0600 and hide the difference.
  auto old = ::umask(0);
  FileKeychain kc(HostRoots{tmp / "run", tmp / "state"}, 501);
  KeychainQuery q{"svc", "acct", "group.io.orvane"};
  ASSERT_EQ(kc.add(q, "secret", kAccessibleAfterFirstUnlockThisDeviceOnly), st::success);
  ::umask(old);
  auto path = kc.item_path(q);
  // SHA-256 of "svc\0acct", checked against an independent digest.
  auto digest = ::support::run_command(
      {"python3", "-c", "import hashlib;print(hashlib.sha256(b'svc\\0acct').hexdigest())"});
  // Python's print ends the digest with a newline, hence the one added here. The NUL between
  // service and account keeps pairs such as "ab", "c" and "a", "bc" from hashing alike.
  EXPECT_EQ(path.filename().string() + "\n", digest.output);
  EXPECT_EQ(path.parent_path(), tmp / "state/users/501/keychain/group.io.orvane");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(mode_of(tmp / "state/users/501/keychain"), 0700u);
  // An update keeps the accessibility the item was added with.
  ASSERT_EQ(kc.update(q, "rotated"), st::success);
  EXPECT_EQ(*kc.accessibility(q), kAccessibleAfterFirstUnlockThisDeviceOnly);
  // Read again because an update that put a new file in place would have to set the mode anew.
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(Keychain, BadGroupsAndCorruptItemsHaveTheirStatus) {
  ::support::TempDir tmp;
  FileKeychain kc(HostRoots{tmp / "run", tmp / "state"}, 501);
  // The group serves as a folder name, so these would mean the keychain folder itself, its parent,
  // or a nested folder. Reads refuse them with the same status as adds, not as a missing item.
  for (auto group : {"", "..", "a/b"}) {
    KeychainQuery q{"s", "a", group};
    EXPECT_EQ(kc.add(q, "x", "y"), st::param) << group;
    EXPECT_EQ(kc.copy_matching(q).error(), st::param) << group;
  }
  KeychainQuery q{"s", "a", "g"};
  ASSERT_EQ(kc.add(q, "x", "y"), st::success);
  // Cut to two bytes, the item still exists but cannot be parsed, which must be told apart from an
  // item that was not found.
  std::filesystem::resize_file(kc.item_path(q), 2);
  EXPECT_EQ(kc.copy_matching(q).error(), st::decode);
}

TEST(Keychain, ConcurrentAddsAcrossProcessesCreateOneItem) {
  ::support::TempDir tmp;
  HostRoots roots{tmp / "run", tmp / "state"};
  KeychainQuery q{"s", "a", "g"};
  std::vector<::support::Child> children;
  for (int i = 0; i < 4; ++i) {
    // Each child process builds its own keychain over the same roots, so a lock held in one
    // object's memory could not keep the four adds apart. Exit code 0 means this child created the
    // item, 3 that it got another status.
    children.push_back(::support::Child::fork([&, i](::support::Child::Progress&) {
      FileKeychain kc(roots, 7);
      return kc.add(q, std::to_string(i), "x") == st::success ? 0 : 3;
    }));
  }
  int added = 0;
  for (auto& c : children) added += c.wait(20s) == 0 ? 1 : 0;
  EXPECT_EQ(added, 1);
}

TEST(UserDefaults, TypesSurviveAndWritesOfOtherInstancesShow) {
  ::support::TempDir tmp;
  HostRoots roots{tmp / "run", tmp / "state"};
  // Both instances are opened before anything is written, so what b reads later cannot come from a
  // load at creation.
  auto a = UserDefaults::standard(roots, 501, "io.orvane.desktop");
  auto b = UserDefaults::standard(roots, 501, "io.orvane.desktop");
  ASSERT_TRUE(a && b);
  PropertyDictionary nested{{"n", std::int64_t{-3}}, {"list", PropertyArray{true, 1.5, "s"}}};
  ASSERT_TRUE(a->set("bytes", Data{std::string("\0\xff", 2)}));
  ASSERT_TRUE(a->set("nested", nested));
  // The half second is exact in a double, so the value can be compared for equality after the
  // round trip.
  ASSERT_TRUE(a->set("when", Date{1700000000.5}));
  EXPECT_EQ(*b->value("bytes"), PropertyValue(Data{std::string("\0\xff", 2)}));
  EXPECT_EQ(*b->value("nested"), PropertyValue(nested));
  EXPECT_EQ(*b->value("when"), PropertyValue(Date{1700000000.5}));
  ASSERT_TRUE(b->remove("bytes"));
  EXPECT_FALSE(a->value("bytes"));
  EXPECT_EQ(mode_of(a->file()), 0600u);
  EXPECT_FALSE(UserDefaults::standard(roots, 501, "../x"));

  AppGroupContainers groups(roots, 501);
  // A suite cannot be opened until its group has been provisioned; the same call succeeds after
  // that step.
  EXPECT_FALSE(UserDefaults::suite(groups, "group.io.orvane"));
  ASSERT_TRUE(groups.provision("group.io.orvane"));
  auto suite = UserDefaults::suite(groups, "group.io.orvane");
  ASSERT_TRUE(suite);
  ASSERT_TRUE(suite->set("k", "v"));
  EXPECT_EQ(suite->file().parent_path(),
            tmp / "state/users/501/app-groups/group.io.orvane/Library/Preferences");
}

TEST(ProviderContainer, IsCreated0700UnderUmaskZero) {
  ::support::TempDir tmp;
  auto old = ::umask(0);
  auto dir = provider_container(HostRoots{tmp / "run", tmp / "state"});
  ::umask(old);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, tmp / "state/orvane-desktop");
  EXPECT_EQ(mode_of(*dir), 0700u);
}

TEST(PropertyValues, MalformedTextIsRefused) {
  // Typed values are objects with one known tag, so two keys, an unknown tag, bad base64 or a
  // wrong payload type all fail. 18446744073709551615 is 2^64 - 1, above the signed 64-bit
  // maximum, and must not wrap to -1.
  const std::string bad[] = {
      "",     "{",  R"({"k":{"a":1,"b":2}})",       R"({"k":{"data":"!!"}})",
      R"({"k":{"other":1}})", R"({"k":null})",  R"({"k":18446744073709551615})",
      R"({"k":{"dict":[]}})", "[1]",
      std::string(200, '[') + std::string(200, ']'),
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decode_dictionary(text));
  }
  // "AP8=" is base64 for the bytes 00 ff. The 7, 7.0 and "7" must stay an integer, a double and a
  // string.
  auto ok = decode_dictionary(R"({"k":{"data":"AP8="},"i":7,"f":7.0,"s":"7"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at("k"), PropertyValue(Data{std::string("\0\xff", 2)}));
  EXPECT_EQ(ok->at("i"), PropertyValue(std::int64_t{7}));
  EXPECT_EQ(ok->at("f"), PropertyValue(7.0));
  EXPECT_EQ(ok->at("s"), PropertyValue("7"));
}

// Text that is not UTF-8 has no JSON form: refused by name wherever it sits, and a defaults
// write that meets it fails and leaves the file as it was. Bytes are bytes and always pass.
TEST(PropertyValues, TextThatIsNotUtf8IsRefusedByItsEntry) {
  const std::string bad = "\xff\xfe";
  struct Row {
    PropertyDictionary dictionary;
    std::string error;
  };
  // The error names the outermost key, even when the bad text is a key or value further down. A
  // bad top-level key cannot be quoted, so it goes unnamed. "\xe2\x82" is a three-byte sequence
  // missing its last byte.
  const Row rows[] = {
      {{{"key", bad}}, "the value of \"key\" is not UTF-8 text"},
      {{{"ok", "fine"}, {"list", PropertyArray{"a", bad}}},
       "the value of \"list\" is not UTF-8 text"},
      {{{"outer", PropertyDictionary{{"inner", bad}}}}, "the value of \"outer\" is not UTF-8 text"},
      {{{"outer", PropertyDictionary{{bad, "v"}}}}, "the value of \"outer\" is not UTF-8 text"},
      {{{bad, "v"}}, "a key is not UTF-8 text"},
      {{{"cut", std::string("\xe2\x82")}}, "the value of \"cut\" is not UTF-8 text"},
  };
  for (const auto& row : rows) {
    auto encoded = try_encode_dictionary(row.dictionary);
    ASSERT_FALSE(encoded) << row.error;
    EXPECT_EQ(encoded.error(), row.error);
  }
  PropertyDictionary fine{{"bytes", Data{bad}}, {"text", "caf\xc3\xa9"}};
  auto encoded = try_encode_dictionary(fine);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*decode_dictionary(*encoded), fine);

  ::support::TempDir tmp;
  auto defaults = UserDefaults::standard(HostRoots{tmp / "run", tmp / "state"}, 501, "io.orvane");
  ASSERT_TRUE(defaults && defaults->set("kept", "v"));
  EXPECT_FALSE(defaults->set("name", bad));
  // Comparing the whole dictionary shows both that the earlier entry survived and that no part of
  // the refused one was stored.
  EXPECT_EQ(defaults->dictionary(), (PropertyDictionary{{"kept", "v"}}));
}

}  // namespace
}  // namespace orvane::host::storage
