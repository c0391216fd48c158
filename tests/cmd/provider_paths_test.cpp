// The check a provider program passes before root runs it, on small programs built for each case:
// what the kernel and the loader open by the name they are given (the program's interpreter, a
// library linked by its full path) is judged as a library found in a search folder is, and a
// damaged program is refused in words.
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "cmd/orvane/provider_paths.h"
#include "lib/elf/dynamic.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace orvane::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProviderProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: what root may run is judged by owner";
    auto self = elf::read_dynamic("/proc/self/exe");
    ASSERT_TRUE(self && self->interpreter) << "this test program names no interpreter";
    system_interpreter = *self->interpreter;
    for (const auto& folder : {open, safe}) fs::create_directories(folder);
    fs::permissions(open, fs::perms(0777));
    fs::permissions(safe, fs::perms(0755));
    std::ofstream(dir / "lib.c") << "int orvane_probe(void) { return 7; }\n";
    std::ofstream(dir / "outer.c")
        << "int orvane_probe(void);\nint orvane_outer(void) { return orvane_probe(); }\n";
    std::ofstream(dir / "main.c") << "int orvane_probe(void);\n"
                                     "int main(void) { return orvane_probe() == 7 ? 0 : 1; }\n";
    std::ofstream(dir / "outer_main.c")
        << "int orvane_outer(void);\nint main(void) { return orvane_outer() == 7 ? 0 : 1; }\n";
    std::ofstream(dir / "plain.c") << "int main(void) { return 0; }\n";
  }

  // Compiles with the build's C compiler; the output file is named last.
  void cc(std::vector<std::string> args) {
    args.insert(args.begin(), ORVANE_C_COMPILER);
    auto built = support::run_command(args, {}, 120s);
    ASSERT_TRUE(built.ok()) << built.output;
  }
  // A library without a name of its own: a program linked with it by path needs that path.
  void library(const fs::path& out, const std::string& source = "lib.c",
               std::vector<std::string> more = {}) {
    std::vector<std::string> args{"-shared", "-fPIC", (dir / source).string()};
    args.insert(args.end(), more.begin(), more.end());
    args.insert(args.end(), {"-o", out.string()});
    cc(args);
  }
  fs::path program(std::vector<std::string> args, const std::string& source = "main.c") {
    const auto out = dir / ("program-" + std::to_string(++built));
    args.insert(args.begin(), (dir / source).string());
    args.insert(args.end(), {"-o", out.string()});
    cc(args);
    return out;
  }

  support::TempDir dir{"orvane-provider-program"};
  const fs::path open = dir / "open";
  const fs::path safe = dir / "safe";
  std::string system_interpreter;
  int built = 0;
};

TEST_F(ProviderProgram, WhatIsOpenedByItsFullNameIsJudged) {
  struct Case {
    std::string name;
    std::function<fs::path()> make;
    std::optional<std::string> says;  // nullopt: root may run it
  };
  const auto copy_interpreter = [&](const fs::path& to) {
    fs::copy_file(system_interpreter, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms(0755));
  };
  const Case cases[] = {
      {"a library linked by its full path, in a folder others may write",
       [&] {
         library(open / "libabs.so");
         return program({(open / "libabs.so").string()});
       },
       open.string() + " may be written by other users"},
      {"the same library in a folder of root's alone",
       [&] {
         library(safe / "libabs.so");
         return program({(safe / "libabs.so").string()});
       },
       std::nullopt},
      {"a library of root's reached through a link in a folder others may write",
       [&] {
         fs::create_directory_symlink(safe, open / "link");
         return program({(open / "link" / "libabs.so").string()});
       },
       open.string() + " may be written by other users"},
      {"a library linked by its full path that another user owns",
       [&] {
         library(safe / "libowned.so");
         EXPECT_EQ(::chown((safe / "libowned.so").c_str(), 65534, 65534), 0);
         return program({(safe / "libowned.so").string()});
       },
       (safe / "libowned.so").string() + " is not owned by root"},
      {"a library of root's that loads one by its full path from a folder others may write",
       [&] {
         library(open / "libinner.so");
         library(safe / "libouter.so", "outer.c", {(open / "libinner.so").string()});
         return program({(safe / "libouter.so").string()}, "outer_main.c");
       },
       open.string() + " may be written by other users"},
      {"a library linked by a full path that is missing",
       [&] {
         library(safe / "libgone.so");
         auto made = program({(safe / "libgone.so").string()});
         fs::remove(safe / "libgone.so");
         return made;
       },
       (safe / "libgone.so").string() + " cannot be examined"},
      {"an interpreter in a folder others may write",
       [&] {
         copy_interpreter(open / "ld.so");
         return program({"-Wl,--dynamic-linker=" + (open / "ld.so").string()}, "plain.c");
       },
       open.string() + " may be written by other users"},
      {"an interpreter of root's in a folder of root's alone",
       [&] {
         copy_interpreter(safe / "ld.so");
         return program({"-Wl,--dynamic-linker=" + (safe / "ld.so").string()}, "plain.c");
       },
       std::nullopt},
      {"an interpreter that another user owns",
       [&] {
         copy_interpreter(safe / "ld-owned.so");
         EXPECT_EQ(::chown((safe / "ld-owned.so").c_str(), 65534, 65534), 0);
         return program({"-Wl,--dynamic-linker=" + (safe / "ld-owned.so").string()}, "plain.c");
       },
       (safe / "ld-owned.so").string() + " is not owned by root"},
      {"an interpreter named relative to the current folder",
       [&] { return program({"-Wl,--dynamic-linker=ld.so"}, "plain.c"); },
       "its interpreter ld.so relative to the current folder"},
      {"the system's interpreter", [&] { return program({}, "plain.c"); }, std::nullopt},
      {"an interpreter whose name does not end",
       [&] {
         auto made = program({}, "plain.c");
         std::string bytes;
         {
           std::ifstream in(made, std::ios::binary);
           bytes.assign(std::istreambuf_iterator<char>(in), {});
         }
         const auto& header = *reinterpret_cast<const Elf64_Ehdr*>(bytes.data());
         for (std::size_t i = 0; i < header.e_phnum; ++i) {
           const auto& ph = *reinterpret_cast<const Elf64_Phdr*>(bytes.data() + header.e_phoff +
                                                                 i * sizeof(Elf64_Phdr));
           if (ph.p_type == PT_INTERP) bytes[ph.p_offset + ph.p_filesz - 1] = 'x';
         }
         std::ofstream(made, std::ios::binary | std::ios::trunc) << bytes;
         return made;
       },
       "its interpreter's name does not end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto made = c.make();
    if (::testing::Test::HasFatalFailure()) return;
    const auto unsafe = unsafe_program_for_root(made);
    if (!c.says) {
      EXPECT_EQ(unsafe, std::nullopt);
      // What passed runs: the loader finds what was judged where it was judged.
      auto ran = support::run_command({made.string()});
      EXPECT_EQ(ran.status, 0) << ran.output;
      continue;
    }
    if (!unsafe) {
      ADD_FAILURE() << "root may run it";
      continue;
    }
    EXPECT_NE(unsafe->find(*c.says), std::string::npos) << *unsafe;
  }
}

}  // namespace
}  // namespace orvane::cmd
