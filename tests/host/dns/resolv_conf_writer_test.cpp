/*
 * Runs ResolvConfWriter in a temporary folder and checks that the host's resolver file survives a
 * spell of the tunnel's. write() keeps the host's file in the state folder and puts a marked one
 * in its place, clear() reverses that, and recover() does so for a file left by an earlier
 * process. The last test looks only at how the paths are formed.
 */
#include "host/dns/resolv_conf_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using orvane::host::DnsWriterError;
using orvane::host::ResolvConfWriter;
using orvane::host::ResolverSettings;

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& path, const std::string& text, mode_t mode) {
  // The unnamed stream is flushed and closed at the end of this statement; chmod then sets the
  // mode whatever the umask.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

class ResolvConfWriterTest : public ::testing::Test {
 protected:
  // A usual umask of 022 would turn a file created as 0666 into 0644 and hide the wrong mode. The
  // mask belongs to the whole process, so TearDown puts it back.
  void SetUp() override { old_umask_ = ::umask(0); }
  void TearDown() override { ::umask(old_umask_); }
  ResolvConfWriter::Paths paths() const { return {dir_ / "etc" / "resolv.conf", dir_ / "state" / "dns"}; }
  support::TempDir dir_;
  mode_t old_umask_ = 0;
  const ResolverSettings tunnel_{{"100.64.0.53", "fd00::53"}, {"corp.example"}};
  const std::string host_text_ = "nameserver 198.18.0.53\noptions edns0\n";
  // Only etc is made: the state folder is left to the writer, so tests can check the mode it gets
  // and that a refused write does not create it.
  void SetUpEtc() { fs::create_directories(dir_ / "etc"); }
};

// Under umask 0 every file and folder gets exactly its intended mode.
TEST_F(ResolvConfWriterTest, WritesMarkedFileAndRestoresHostFileWithItsMode) {
  SetUpEtc();
  // 0640 differs from the 0644 of the writer's own file, so the mode seen after clear() must be
  // the host's.
  put(paths().target, host_text_, 0640);
  ResolvConfWriter writer(paths());
  ASSERT_TRUE(writer.write(tunnel_));
  EXPECT_TRUE(writer.in_place());
  EXPECT_EQ(slurp(paths().target),
            std::string(ResolvConfWriter::kMarker) +
                "\nnameserver 100.64.0.53\nnameserver fd00::53\nsearch corp.example\n");
  EXPECT_EQ(mode_of(paths().target), 0644u);
  EXPECT_EQ(mode_of(paths().saved_dir), 0700u);
  EXPECT_EQ(*writer.saved_text(), host_text_);

  // A second write keeps the host's copy, not ours.
  ASSERT_TRUE(writer.write({{"100.64.0.54"}, {}}));
  EXPECT_EQ(*writer.saved_text(), host_text_);

  ASSERT_TRUE(writer.clear());
  EXPECT_EQ(slurp(paths().target), host_text_);
  EXPECT_EQ(mode_of(paths().target), 0640u);
  EXPECT_FALSE(writer.in_place());
  EXPECT_TRUE(fs::is_empty(paths().saved_dir));
  EXPECT_TRUE(writer.clear());  // nothing in place: nothing to do
}

TEST_F(ResolvConfWriterTest, KeepsASymbolicLinkAsALink) {
  SetUpEtc();
  put(dir_ / "stub.conf", "nameserver 127.0.0.53\n", 0644);
  fs::create_symlink("../stub.conf", paths().target);
  ResolvConfWriter writer(paths());
  ASSERT_TRUE(writer.write(tunnel_));
  EXPECT_FALSE(fs::is_symlink(paths().target));
  // The file the link named is never written through.
  EXPECT_EQ(slurp(dir_ / "stub.conf"), "nameserver 127.0.0.53\n");
  EXPECT_EQ(*writer.saved_text(), "nameserver 127.0.0.53\n");
  ASSERT_TRUE(writer.clear());
  ASSERT_TRUE(fs::is_symlink(paths().target));
  // The link's own text comes back, still relative to etc, not a resolved path.
  EXPECT_EQ(fs::read_symlink(paths().target), "../stub.conf");
}

TEST_F(ResolvConfWriterTest, AnAbsentHostFileIsAbsentAgainAfterClear) {
  SetUpEtc();
  ResolvConfWriter writer(paths());
  ASSERT_TRUE(writer.write(tunnel_));
  EXPECT_TRUE(fs::exists(paths().target));
  ASSERT_TRUE(writer.clear());
  EXPECT_FALSE(fs::exists(paths().target));
}

// A process that died with its file in place: the next start puts the host's file back.
TEST_F(ResolvConfWriterTest, RecoverRestoresAFileLeftByACrash) {
  SetUpEtc();
  put(paths().target, host_text_, 0644);
  // This writer is gone at the end of the statement without clear(), so the next one has only the
  // files to go by.
  ASSERT_TRUE(ResolvConfWriter(paths()).write(tunnel_));
  ResolvConfWriter next(paths());
  ASSERT_TRUE(next.recover());
  EXPECT_EQ(slurp(paths().target), host_text_);

  // Saved copies beside an unmarked file (a crash before the replacement) are dropped.
  fs::create_directories(paths().saved_dir);
  // The text differs from host_text_, so putting this stale copy back would show.
  put(paths().saved_dir / "resolv.conf.saved", "nameserver 198.18.9.9\n", 0644);
  ASSERT_TRUE(next.recover());
  EXPECT_EQ(slurp(paths().target), host_text_);
  EXPECT_TRUE(fs::is_empty(paths().saved_dir));

  // Our file without the host's copy is reported, and left alone.
  ASSERT_TRUE(next.write(tunnel_));
  fs::remove(paths().saved_dir / "resolv.conf.saved");
  auto lost = next.recover();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, DnsWriterError::Kind::NoSavedCopy);
  EXPECT_TRUE(next.in_place());
}

TEST_F(ResolvConfWriterTest, RefusesSettingsTheFileCannotCarryAndChangesNothing) {
  SetUpEtc();
  put(paths().target, host_text_, 0644);
  // A line break inside a value would add a line of its own to the file, such as a second
  // nameserver. The last domain has 254 characters, one more than a DNS name may have in text
  // form.
  const std::vector<ResolverSettings> bad = {
      {{}, {}},
      {{"not-an-address"}, {}},
      {{"198.18.0.1\nnameserver 6.6.6.6"}, {}},
      {{"fe80::1%eth0"}, {}},
      {{"198.18.0.1"}, {"corp.example\noptions ndots:15"}},
      {{"198.18.0.1"}, {"bad domain"}},
      {{"198.18.0.1"}, {std::string(254, 'a')}},
  };
  ResolvConfWriter writer(paths());
  for (const auto& settings : bad) {
    auto result = writer.write(settings);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, DnsWriterError::Kind::InvalidSettings);
    EXPECT_EQ(slurp(paths().target), host_text_);
    // The refusal has to come before even the host's copy is saved.
    EXPECT_FALSE(fs::exists(paths().saved_dir));
  }
}

TEST(ResolvConfWriterPaths, NamespaceFileAndStateRoot) {
  orvane::host::HostRoots roots{"/r", "/s"};
  // A named network namespace has its resolver file under /etc/netns, which ip netns exec shows as
  // /etc/resolv.conf inside; without a name the target is the host's own file.
  auto paths = ResolvConfWriter::Paths::for_roots(roots, "dev-a");
  EXPECT_EQ(paths.target, "/etc/netns/dev-a/resolv.conf");
  EXPECT_EQ(paths.saved_dir, "/s/dns");
  EXPECT_EQ(ResolvConfWriter::Paths::for_roots(roots).target, "/etc/resolv.conf");
}

}  // namespace
