// Pinned npm packages for tests: installed once per build tree with `npm install --prefix`,
// reused afterwards without asking npm again. Concurrent installers (parallel test processes)
// are serialised by a lock file, so a package is fetched once even when many tests want it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace support::npm {

struct Installed {
  std::filesystem::path prefix;       // the folder given to --prefix
  std::filesystem::path modules;      // prefix/node_modules, for NODE_PATH or require()
  std::filesystem::path package_dir;  // modules/NAME
  bool ran_npm = false;               // false when an earlier install was reused
};

struct Options {
  // Where packages live, one folder per name and version; empty means the build tree's
  // "npm" folder.
  std::filesystem::path root;
  // Passed to npm as they are (e.g. "--registry=...", "--cache=...").
  std::vector<std::string> extra_args;
  std::chrono::seconds limit{300};
};

// The build tree's folder for npm packages.
std::filesystem::path build_tree_root();

// Installs NAME@VERSION (an exact version) unless it is installed already. Errors are plain
// sentences naming the package: npm missing, the registry unreachable, the package or version
// unknown, or another npm failure with the end of npm's log.
tl::expected<Installed, std::string> install(std::string_view name, std::string_view version,
                                             const Options& options = {});

}  // namespace support::npm
