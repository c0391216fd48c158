// The check a provider program passes before root runs it, on small programs built for each case:
// what the kernel and the loader open by the name they are given (the program's interpreter, a
// library linked by its full path) is judged as a library found in a search folder is, a damaged
// program is refused in words, and what the loader finds by searching (through the RPATH of
// every loading object, processor subfolders, and its tokens in names and folders, past files of
// another class or machine, filtees too) is judged where the loader finds it, with every link and
// folder on the way there.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/auxv.h>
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

// Builds real programs and libraries from small C sources and asks unsafe_program_for_root about
// them. A test assembles a case with library() and program() or program_in(), changes owners,
// modes or links afterwards, and hands the path to expect_verdict(). Everything lies below `dir`,
// with `open` and `safe` as two folders that differ only in who may write them.
class ProviderProgram : public ::testing::Test {
 protected:
  // The cases give files to another user with chown and expect the rest to be root's, which only
  // holds when root creates them. GTEST_SKIP returns from SetUp, and the test body is then not
  // run.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: what root may run is judged by owner";
    // The loader's path is taken from this running test program, so no path for one machine or
    // distribution is written here. The assertion must come before the dereference below.
    auto self = elf::read_dynamic("/proc/self/exe");
    ASSERT_TRUE(self && self->interpreter) << "this test program names no interpreter";
    system_interpreter = *self->interpreter;
    for (const auto& folder : {open, safe}) fs::create_directories(folder);
    // The modes are set explicitly because the umask cuts what create_directories gives: under 022
    // `open` would come out as 0755 and no longer be writable by others.
    fs::permissions(open, fs::perms(0777));
    fs::permissions(safe, fs::perms(0755));
    // The 7 travels back through the calls: main exits 0 only if orvane_probe was found and gave
    // 7. With outer.c in between, main calls orvane_outer, which calls orvane_probe, so exit
    // status 0 also shows that the library behind the library was loaded.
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
    // A failed assertion returns from cc() alone, and its callers carry on. That is why the tests
    // ask HasFatalFailure() after building a case.
    ASSERT_TRUE(built.ok()) << built.output;
  }
  // A library without a name of its own: a program linked with it by path needs that path.
  void library(const fs::path& out, const std::string& source = "lib.c",
               std::vector<std::string> more = {}) {
    // The source stands before `more` because a linker working from left to right may drop a
    // library named before the object that needs it.
    std::vector<std::string> args{"-shared", "-fPIC", (dir / source).string()};
    args.insert(args.end(), more.begin(), more.end());
    args.insert(args.end(), {"-o", out.string()});
    cc(args);
  }
  fs::path program(std::vector<std::string> args, const std::string& source = "main.c") {
    // The counter keeps the programs of one test apart: program-1, program-2 and so on, all
    // directly in `dir`.
    const auto out = dir / ("program-" + std::to_string(++built));
    args.insert(args.begin(), (dir / source).string());
    args.insert(args.end(), {"-o", out.string()});
    cc(args);
    return out;
  }
  // A program in `base`/bin, for libraries found from its own folder.
  fs::path program_in(const fs::path& base, std::vector<std::string> args,
                      const std::string& source = "main.c") {
    // The name is fixed, so each program needs a `base` of its own, whose bin folder must already
    // exist. $ORIGIN is then <base>/bin, and $ORIGIN/../lib leads to <base>/lib.
    const auto out = base / "bin" / "program";
    args.insert(args.begin(), (dir / source).string());
    args.insert(args.end(), {"-o", out.string()});
    cc(args);
    return out;
  }

  // The check's verdict on `made`: refused in words holding `says`, or (none) passed, and then it
  // runs: the loader finds what was judged where it was judged.
  static void expect_verdict(const fs::path& made, const std::optional<std::string>& says) {
    // No value means root may run the program; otherwise the text gives the reason.
    const auto unsafe = unsafe_program_for_root(made);
    if (!says) {
      EXPECT_EQ(unsafe, std::nullopt);
      // Running the program checks the expectation itself: a case expected to pass whose library
      // the loader can't find, or finds elsewhere without orvane_probe, fails here.
      auto ran = support::run_command({made.string()});
      EXPECT_EQ(ran.status, 0) << ran.output;
    } else if (!unsafe) {
      ADD_FAILURE() << "root may run it";
    } else {
      // Only a part of the text is compared, so a case can name the end of a path, such as "/user
      // is not owned by root", without knowing the temporary folder.
      EXPECT_NE(unsafe->find(*says), std::string::npos) << *unsafe;
    }
  }

  // `dir` must stay declared before `open` and `safe`: members are initialised in the order of
  // declaration, and both are built from it.
  support::TempDir dir{"orvane-provider-program"};
  const fs::path open = dir / "open";
  const fs::path safe = dir / "safe";
  std::string system_interpreter;
  int built = 0;
};

// The cases share one set of folders and run in the order of the table, so files made by one are
// still there for the next.
TEST_F(ProviderProgram, WhatIsOpenedByItsFullNameIsJudged) {
  struct Case {
    std::string name;
    // Held as a function so that nothing is built until the loop reaches the case, under its own
    // trace and after the cases it relies on.
    std::function<fs::path()> make;
    std::optional<std::string> says;  // nullopt: root may run it
  };
  // The copy belongs to root with mode 0755, so in a case that uses it unchanged only the folder
  // it lies in can decide the verdict.
  const auto copy_interpreter = [&](const fs::path& to) {
    fs::copy_file(system_interpreter, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms(0755));
  };
  const Case cases[] = {
      {"a library linked by its full path, in a folder others may write",
       [&] {
         // The library has no soname, so the linker records the path it was given as the needed
         // name, and the loader opens exactly that path without searching.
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
         // This relies on safe/libabs.so from the case before. The file and its folder are root's
         // alone, but the recorded path goes through open/link, and whoever may write `open` can
         // point that link elsewhere.
         fs::create_directory_symlink(safe, open / "link");
         return program({(open / "link" / "libabs.so").string()});
       },
       open.string() + " may be written by other users"},
      {"a library linked by its full path through another user's link in a sticky folder",
       [&] {
         const auto sticky = dir / "sticky";
         fs::create_directory(sticky);
         // The folder is writable by everyone, but its sticky bit stops users from replacing each
         // other's entries. The expected words therefore name the link and its owner, not the
         // folder.
         fs::permissions(sticky, fs::perms(01777));
         library(safe / "liblinked.so");
         fs::create_symlink(safe / "liblinked.so", sticky / "liblinked.so");
         auto made = program({(sticky / "liblinked.so").string()});
         // Another user's only once linked: where links in sticky folders are protected
         // (fs.protected_symlinks, as on a Debian host), root's linker would not follow it.
         EXPECT_EQ(::lchown((sticky / "liblinked.so").c_str(), 65534, 65534), 0);
         return made;
       },
       (dir / "sticky" / "liblinked.so").string() + " is not owned by root"},
      {"the program reached through a link in another user's folder",
       [&] {
         // The path resolves in two steps: safe/program to theirs/program to the program itself.
         // Both ends lie in root's folders, so only a check that follows each link in turn meets
         // `theirs`.
         const auto theirs = dir / "theirs";
         fs::create_directory(theirs);
         EXPECT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
         auto made = program({}, "plain.c");
         fs::create_symlink(made, theirs / "program");
         fs::create_symlink(theirs / "program", safe / "program");
         return safe / "program";
       },
       (dir / "theirs").string() + " is not owned by root"},
      {"a library linked by its full path that another user owns",
       [&] {
         // The folder is root's alone, so the owner of the file is the one ground for refusal: an
         // owner can rewrite a file whatever its folder allows.
         library(safe / "libowned.so");
         EXPECT_EQ(::chown((safe / "libowned.so").c_str(), 65534, 65534), 0);
         return program({(safe / "libowned.so").string()});
       },
       (safe / "libowned.so").string() + " is not owned by root"},
      {"a library of root's that loads one by its full path from a folder others may write",
       [&] {
         // The program itself names only safe/libouter.so, which would pass. The refusal comes
         // from what that library needs in turn, so the check has to go on into the libraries' own
         // needs.
         library(open / "libinner.so");
         library(safe / "libouter.so", "outer.c", {(open / "libinner.so").string()});
         return program({(safe / "libouter.so").string()}, "outer_main.c");
       },
       open.string() + " may be written by other users"},
      {"a library linked by a full path that is missing",
       [&] {
         // The library has to exist while the program is linked. Removing it afterwards leaves its
         // full path in the program, and a needed file that can't be looked at is a refusal, not
         // something to pass over.
         library(safe / "libgone.so");
         auto made = program({(safe / "libgone.so").string()});
         fs::remove(safe / "libgone.so");
         return made;
       },
       (safe / "libgone.so").string() + " cannot be examined"},
      {"an interpreter in a folder others may write",
       [&] {
         copy_interpreter(open / "ld.so");
         // The option sets the name stored in the program's PT_INTERP segment, which the kernel
         // opens when the program starts. plain.c needs no library of the test's, which leaves the
         // interpreter as the point in question.
         return program({"-Wl,--dynamic-linker=" + (open / "ld.so").string()}, "plain.c");
       },
       open.string() + " may be written by other users"},
      {"an interpreter of root's in a folder of root's alone",
       [&] {
         copy_interpreter(safe / "ld.so");
         // Since this case must pass, the program is also run, and so really started through the
         // copied interpreter.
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
         // The damage is made by hand, as a linker writes a terminated name. The input stream is
         // closed by its block before the same file is written again; rewriting it in place keeps
         // its mode.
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
           // p_filesz counts the terminating zero, so the last byte of the segment is that zero.
           // For "ld.so" the size is 6 and index 5 is overwritten, leaving no end within the
           // segment. Changing a byte does not move the string's buffer, so `header` and `ph` stay
           // valid.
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
    // Stops before the verdict if a build failed, since `made` would then name a file that is
    // absent or incomplete.
    if (::testing::Test::HasFatalFailure()) return;
    expect_verdict(made, c.says);
  }
}

// What the loader finds by searching is judged where the loader finds it: through the RPATH of
// every object that loaded a library without a RUNPATH of its own, in the folders it tries first
// for the processor, under names and folders with the loader's tokens expanded, past a file it
// passes over, through links, and for filtees; audit libraries are refused. Each program
// lies in <case>/bin with its libraries in <case>/lib; what passes runs, so the loader found what
// was judged.
TEST_F(ProviderProgram, WhatTheLoaderFindsByItsSearchIsJudged) {
  // What $LIB is expected to stand for, so that $ORIGIN/../$LIB from <base>/bin gives, on x86-64,
  // <base>/lib/x86_64-linux-gnu. It must agree with the loader's own expansion, because one of the
  // $LIB cases runs its program.
  const std::string lib_token =
#if defined(__x86_64__)
      "lib/x86_64-linux-gnu";
#elif defined(__aarch64__)
      "lib/aarch64-linux-gnu";
#else
      "lib";
#endif
  // The kernel hands each process its platform name, for instance "x86_64", and the loader puts it
  // in place of $PLATFORM. getauxval gives 0 when there is no such entry, hence the check before
  // the pointer is used as a string.
  const auto platform = reinterpret_cast<const char*>(::getauxval(AT_PLATFORM));
  ASSERT_NE(platform, nullptr);
  struct Case {
    std::string name;
    // Builds the case's program in `base` and gives it.
    std::function<fs::path(const fs::path& base)> make;
    std::optional<std::string> says;  // nullopt: root may run it
  };
  // Whether this becomes an RPATH or a RUNPATH depends on the dtags option beside it; without one,
  // the linker's default decides.
  const auto origin_lib = "-Wl,-rpath,$ORIGIN/../lib";
  // Called after linking or copying, so the contents stay a valid library. The file is also made
  // writable by everyone, yet the cases expect the words about its owner.
  const auto owned_by_nobody = [](const fs::path& file) {
    EXPECT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    fs::permissions(file, fs::perms(0666));
  };
  // <base>/lib/libl.so needs libm2.so by its name alone and names no folder of its own (or the
  // RUNPATH in `own`); the program needs libl.so and names <base>/lib in its RPATH or RUNPATH.
  const auto chain = [&](const fs::path& base, const std::string& dtags,
                         std::vector<std::string> own = {}) {
    // libm2.so is built first because libl.so is linked against it. The `-rpath-link` folder only
    // helps the linker find libm2.so behind libl.so and is not stored in the program. The cases
    // pass --disable-new-dtags, giving an RPATH, which the loader also applies to the needs of
    // libraries; a RUNPATH would serve the program's own needs alone.
    const auto lib = base / "lib";
    library(lib / "libm2.so", "lib.c", {"-Wl,-soname,libm2.so"});
    own.insert(own.end(), {"-Wl,-soname,libl.so", "-L" + lib.string(), "-lm2"});
    library(lib / "libl.so", "outer.c", own);
    return program_in(
        base, {"-L" + lib.string(), "-ll", "-Wl,-rpath-link," + lib.string(), dtags, origin_lib},
        "outer_main.c");
  };
  // A folder of <base> that another user owns (or, `ours`, root).
  const auto folder = [](const fs::path& path, bool ours = false) {
    // The mode is fixed at 0755 so that the owner is the only difference between the two kinds of
    // folder. The path is returned so a call can stand inside another expression, as when a link
    // is made to the new folder.
    fs::create_directories(path);
    fs::permissions(path, fs::perms(0755));
    if (!ours) {
      EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    return path;
  };
  // <base>/<in>/libt.so, which the program in <base>/bin needs by that name and finds through the
  // RPATH (or RUNPATH, by `dtags`) it is given.
  const auto needs_libt = [&](const fs::path& base, const std::string& in,
                              const std::string& search,
                              const std::string& dtags = "-Wl,--disable-new-dtags") {
    // `in` is where the linker finds the library, `search` where the loader will look. They may
    // differ, and a case then puts links or other files into the searched folder after linking.
    fs::create_directories(base / in);
    library(base / in / "libt.so", "lib.c", {"-Wl,-soname,libt.so"});
    return program_in(base, {"-L" + (base / in).string(), "-lt", dtags, "-Wl,-rpath," + search});
  };
  // A copy of `from` made for another machine, or (`elf_class`) of the other ELF class.
  const auto retarget = [](const fs::path& from, const fs::path& to, bool elf_class) {
    std::string bytes;
    {
      std::ifstream in(from, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Guards the cast below: without a whole ELF header in `bytes`, the fields would be read past
    // its end.
    ASSERT_GT(bytes.size(), sizeof(Elf64_Ehdr));
    auto& header = *reinterpret_cast<Elf64_Ehdr*>(bytes.data());
    if (elf_class) {
      // The value is flipped relative to the file's own, so the result never matches the original:
      // x86-64 becomes AArch64, and any other machine becomes x86-64. Only the header field
      // changes, and `from` is left as it was.
      header.e_ident[EI_CLASS] = header.e_ident[EI_CLASS] == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64;
    } else {
      header.e_machine = header.e_machine == EM_X86_64 ? EM_AARCH64 : EM_X86_64;
    }
    std::ofstream(to, std::ios::binary | std::ios::trunc) << bytes;
  };
  // Each case gets a fresh `base`, so unlike the table above these do not depend on each other.
  // The base is unknown when the table is built, which is why the expected words hold only the end
  // of a path.
  const Case cases[] = {
      {"a library reached through a link into another user's folder holding a link to root's",
       [&](const fs::path& base) {
         // The loader's way is lib/libt.so, user/libt.so, real/libt.so. The first and last folders
         // are root's, but the owner of `user` can replace the link in the middle. The relative
         // target counts from <base>/lib, where the link lies.
         auto made = needs_libt(base, "real", "$ORIGIN/../lib");
         folder(base / "user");
         fs::create_symlink(base / "real" / "libt.so", base / "user" / "libt.so");
         fs::create_symlink("../user/libt.so", base / "lib" / "libt.so");
         return made;
       },
       "/user is not owned by root"},
      {"the same links through root's folders alone",
       [&](const fs::path& base) {
         // The counterpart of the case above: with `user` root's, the same two links pass, so
         // links as such are no ground for refusal.
         auto made = needs_libt(base, "real", "$ORIGIN/../lib");
         folder(base / "user", true);
         fs::create_symlink(base / "real" / "libt.so", base / "user" / "libt.so");
         fs::create_symlink("../user/libt.so", base / "lib" / "libt.so");
         return made;
       },
       std::nullopt},
      {"a search folder reached through a link in another user's folder",
       [&](const fs::path& base) {
         // Here the search folder itself is the link: via leads to user/lib, whose "../lib" counts
         // from <base>/user and so gives <base>/lib. The library and its folder are root's; the
         // way to them is not.
         auto made = needs_libt(base, "lib", "$ORIGIN/../via", "-Wl,--enable-new-dtags");
         folder(base / "user");
         fs::create_symlink("../lib", base / "user" / "lib");
         fs::create_symlink(base / "user" / "lib", base / "via");
         return made;
       },
       "/user is not owned by root"},
      {"a folder the loader tries first for the processor, linked to another user's empty one",
       [&](const fs::path& base) {
         // Nothing is in the linked folder, so the loader goes on and takes root's lib/libt.so.
         // The case is still refused, because the folder's owner could put a library there that
         // would be taken first.
         auto made = needs_libt(base, "lib", "$ORIGIN/../lib");
         fs::create_symlink(folder(base / "user"), base / "lib" / "glibc-hwcaps");
         return made;
       },
       "/user is not owned by root"},
      {"a missing library the loader passes over, linked into another user's folder",
       [&](const fs::path& base) {
         // lib/libt.so points at a file that does not exist, and the loader would move on to
         // more/libt.so. The owner of `user` could create that file at any time, so the failed
         // first attempt counts too.
         auto made = needs_libt(base, "more", "$ORIGIN/../lib:$ORIGIN/../more");
         folder(base / "user");
         fs::create_symlink("../user/libt.so", base / "lib" / "libt.so");
         return made;
       },
       "/user is not owned by root"},
      {"a library of another machine passed over for the next folder's, another user's",
       [&](const fs::path& base) {
         // The first libt.so found has the right name but the wrong machine, so the loader goes on
         // to the one in `more`. A check that stopped at the first name would judge root's copy
         // and miss the file really loaded.
         auto made = needs_libt(base, "more", "$ORIGIN/../lib:$ORIGIN/../more");
         retarget(base / "more" / "libt.so", base / "lib" / "libt.so", false);
         owned_by_nobody(base / "more" / "libt.so");
         return made;
       },
       "more/libt.so is not owned by root"},
      {"a library of the other class passed over for the next folder's, of root's",
       [&](const fs::path& base) {
         // Passing here includes running, which shows that the loader does step over the file of
         // the other class and loads more/libt.so.
         auto made = needs_libt(base, "more", "$ORIGIN/../lib:$ORIGIN/../more");
         retarget(base / "more" / "libt.so", base / "lib" / "libt.so", true);
         return made;
       },
       std::nullopt},
      {"an auxiliary filtee of a library, in another user's folder",
       [&](const fs::path& base) {
         // The program needs only libt.so; the filtee is named by full path inside that library,
         // so the check has to read this entry as well as the needed names.
         library(folder(base / "user") / "libaux.so", "lib.c");
         library(
             base / "lib" / "libt.so", "lib.c",
             {"-Wl,-soname,libt.so", "-Wl,--auxiliary=" + (base / "user" / "libaux.so").string()});
         return program_in(base, {"-L" + (base / "lib").string(), "-lt", origin_lib});
       },
       "/user is not owned by root"},
      {"a filtee found through the program's RPATH, another user's",
       [&](const fs::path& base) {
         // The filtee is given by bare name and libt.so has no search path of its own, so it is
         // looked for through the program's RPATH. That makes --disable-new-dtags necessary here.
         const auto lib = base / "lib";
         library(lib / "libfiltee.so", "lib.c", {"-Wl,-soname,libfiltee.so"});
         owned_by_nobody(lib / "libfiltee.so");
         library(lib / "libt.so", "lib.c", {"-Wl,-soname,libt.so", "-Wl,--filter=libfiltee.so"});
         return program_in(base,
                           {"-L" + lib.string(), "-lt", "-Wl,--disable-new-dtags", origin_lib});
       },
       "lib/libfiltee.so is not owned by root"},
      {"filtees of root's, one auxiliary and missing",
       [&](const fs::path& base) {
         // libgone.so is never built. The loader treats a missing auxiliary filtee as no error,
         // so, unlike a missing needed library, it must not lead to a refusal.
         const auto lib = base / "lib";
         library(lib / "libfiltee.so", "lib.c", {"-Wl,-soname,libfiltee.so"});
         library(lib / "libt.so", "lib.c",
                 {"-Wl,-soname,libt.so", "-Wl,--filter=libfiltee.so",
                  "-Wl,--auxiliary=" + (lib / "libgone.so").string()});
         return program_in(base,
                           {"-L" + lib.string(), "-lt", "-Wl,--disable-new-dtags", origin_lib});
       },
       std::nullopt},
      {"a program that asks for an audit library",
       [&](const fs::path& base) {
         // No libaudit.so is built: asking for an audit library is enough for a refusal, wherever
         // it might be found.
         return program_in(base, {"-Wl,--audit=libaudit.so"}, "plain.c");
       },
       "(DT_AUDIT libaudit.so)"},
      {"a library that asks for an audit library",
       [&](const fs::path& base) {
         library(base / "lib" / "libt.so", "lib.c",
                 {"-Wl,-soname,libt.so", "-Wl,--depaudit=libaudit.so"});
         return program_in(base, {"-L" + (base / "lib").string(), "-lt", origin_lib});
       },
       "(DT_DEPAUDIT libaudit.so)"},
      {"a library's need found through the program's RPATH, owned by another user",
       [&](const fs::path& base) {
         auto made = chain(base, "-Wl,--disable-new-dtags");
         owned_by_nobody(base / "lib" / "libm2.so");
         return made;
       },
       "lib/libm2.so is not owned by root"},
      {"the same need of root's",
       [&](const fs::path& base) { return chain(base, "-Wl,--disable-new-dtags"); }, std::nullopt},
      {"a library with a RUNPATH of its own searches there, not in the program's RPATH",
       [&](const fs::path& base) {
         // In libl.so's RUNPATH, $ORIGIN is the library's own folder, so ../other from <base>/lib
         // is <base>/other. An object with a RUNPATH is not served by its loaders' RPATH, so
         // lib/libm2.so may belong to another user without changing the verdict: the loader takes
         // other/libm2.so.
         const auto other = base / "other";
         fs::create_directories(other);
         library(other / "libm2.so", "lib.c", {"-Wl,-soname,libm2.so"});
         auto made = chain(base, "-Wl,--disable-new-dtags",
                           {"-Wl,--enable-new-dtags", "-Wl,-rpath,$ORIGIN/../other"});
         owned_by_nobody(base / "lib" / "libm2.so");
         return made;
       },
       std::nullopt},
      {"a library in a folder the loader tries first for the processor, owned by another user",
       [&](const fs::path& base) {
         // lib/libl.so stays root's, and the other user's copy lies in the subfolder tried before
         // it. The refusal is expected whatever processor runs the test.
         auto made = chain(base, "-Wl,--disable-new-dtags");
         const auto hwcaps = base / "lib" / "glibc-hwcaps" / "x86-64-v2";
         fs::create_directories(hwcaps);
         fs::copy_file(base / "lib" / "libl.so", hwcaps / "libl.so");
         owned_by_nobody(hwcaps / "libl.so");
         return made;
       },
       "glibc-hwcaps/x86-64-v2/libl.so is not owned by root"},
      {"a needed name that starts with ${ORIGIN} and no slash, owned by another user",
       [&](const fs::path& base) {
         // $ORIGIN is <base>/bin with no slash after it, so ${ORIGIN}libx.so becomes
         // <base>/binlibx.so, beside the bin folder. The name holds a slash only once expanded, so
         // it has to be expanded before deciding between opening it as a path and searching for
         // it.
         library(base / "binlibx.so", "lib.c", {"-Wl,-soname,${ORIGIN}libx.so"});
         owned_by_nobody(base / "binlibx.so");
         return program_in(base, {(base / "binlibx.so").string()});
       },
       "binlibx.so is not owned by root"},
      {"a needed name below $ORIGIN, of root's",
       [&](const fs::path& base) {
         // The linker copies the soname, not the path it was given, into the program's needed
         // names. At run time that reads <base>/bin/../lib/libq.so, so the program needs no RPATH.
         library(base / "lib" / "libq.so", "lib.c", {"-Wl,-soname,$ORIGIN/../lib/libq.so"});
         return program_in(base, {(base / "lib" / "libq.so").string()});
       },
       std::nullopt},
      {"a needed name below $ORIGIN that another user owns",
       [&](const fs::path& base) {
         library(base / "lib" / "libq.so", "lib.c", {"-Wl,-soname,$ORIGIN/../lib/libq.so"});
         owned_by_nobody(base / "lib" / "libq.so");
         return program_in(base, {(base / "lib" / "libq.so").string()});
       },
       "lib/libq.so is not owned by root"},
      {"a needed name below $ORIGIN in a folder others may write",
       [&](const fs::path& base) {
         library(base / "lib" / "libq.so", "lib.c", {"-Wl,-soname,$ORIGIN/../lib/libq.so"});
         // The library stays root's; opening its folder to everyone is enough, since others could
         // then replace the file.
         fs::permissions(base / "lib", fs::perms(0777));
         return program_in(base, {(base / "lib" / "libq.so").string()});
       },
       "lib may be written by other users"},
      {"a RUNPATH under $LIB, of root's",
       [&](const fs::path& base) {
         // Inside this case `folder` is a path and hides the helper of the same name. The linker
         // gets the real folder through -L, while the program stores the unexpanded token for the
         // loader.
         const auto folder = base / lib_token;
         fs::create_directories(folder);
         library(folder / "libt.so", "lib.c", {"-Wl,-soname,libt.so"});
         return program_in(base, {"-L" + folder.string(), "-lt", "-Wl,--enable-new-dtags",
                                  "-Wl,-rpath,$ORIGIN/../$LIB"});
       },
       std::nullopt},
      {"a RUNPATH under $LIB holding a library another user owns",
       [&](const fs::path& base) {
         const auto folder = base / lib_token;
         fs::create_directories(folder);
         library(folder / "libt.so", "lib.c", {"-Wl,-soname,libt.so"});
         owned_by_nobody(folder / "libt.so");
         return program_in(base, {"-L" + folder.string(), "-lt", "-Wl,--enable-new-dtags",
                                  "-Wl,-rpath,$ORIGIN/../$LIB"});
       },
       "libt.so is not owned by root"},
      {"a needed name under ${PLATFORM} that another user owns",
       [&](const fs::path& base) {
         // For the platform "x86_64" the needed name expands to <base>/bin/../lib/x86_64/libp.so,
         // which is where the library is put.
         const auto folder = base / "lib" / platform;
         fs::create_directories(folder);
         library(folder / "libp.so", "lib.c", {"-Wl,-soname,$ORIGIN/../lib/${PLATFORM}/libp.so"});
         owned_by_nobody(folder / "libp.so");
         return program_in(base, {(folder / "libp.so").string()});
       },
       "libp.so is not owned by root"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto base = dir / ("case-" + std::to_string(++n));
    fs::create_directories(base / "bin");
    fs::create_directories(base / "lib");
    // Set explicitly so that the umask can't make <base> itself a ground for refusal and hide the
    // one the case is about.
    fs::permissions(base, fs::perms(0755));
    const auto made = c.make(base);
    if (::testing::Test::HasFatalFailure()) return;
    expect_verdict(made, c.says);
  }
}

}  // namespace
}  // namespace orvane::cmd
