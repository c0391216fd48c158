/*
 * Installs one exact version of an npm package into a folder of its own and reuses it on later
 * calls. install checks name and version, takes a lock on the folder, and returns early if the
 * marker and the installed manifest agree with the request. Otherwise it runs npm, keeps the
 * output in a log, and sorts a failure into a readable message. The marker is written last, after
 * the manifest has been read back, so its presence stands for a finished install.
 */
#include "tests/support/npm/npm.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/child_process.h"

namespace support::npm {
namespace {

constexpr std::string_view kMarker = ".orvane-installed";

// Accepts "name" and "@scope/name". The slash is allowed only after a scope, and a scope may not
// be empty, so "a/b" and "@/x" are refused.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 214) return false;
  std::string_view bare = name;
  if (bare.front() == '@') {
    const auto slash = bare.find('/');
    if (slash == std::string_view::npos || slash == 1) return false;
    for (char c : bare.substr(1, slash - 1)) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')) {
        return false;
      }
    }
    bare = bare.substr(slash + 1);
  }
  // A leading '-' would also make npm read an unscoped package as an option.
  if (bare.empty() || bare.front() == '.' || bare.front() == '_' || bare.front() == '-') {
    return false;
  }
  for (char c : bare) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
          c == '~')) {
      return false;
    }
  }
  return true;
}

// An exact version: no ranges or tags, so the install is the same everywhere.
bool valid_version(std::string_view version) {
  // Requiring a digit first turns away tags such as "latest" and ranges such as "^1.2.0".
  if (version.empty() || version.size() > 64 || version.front() < '0' || version.front() > '9') {
    return false;
  }
  for (char c : version) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
          c == '-' || c == '+')) {
      return false;
    }
  }
  return true;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives an empty string when the manifest is missing, is not valid JSON or has no text version. A
// missing file reads as empty text, which the parser rejects without throwing. Since valid_version
// refuses an empty version, that result never counts as a match.
std::string installed_version(const std::filesystem::path& package_dir) {
  const auto manifest = nlohmann::json::parse(read_file(package_dir / "package.json"), nullptr,
                                              /*allow_exceptions=*/false);
  if (!manifest.is_object() || !manifest.contains("version") || !manifest["version"].is_string()) {
    return {};
  }
  return manifest["version"].get<std::string>();
}

class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644)) {
    // On failure the descriptor is closed and set to -1, so held() reports false and the
    // destructor has nothing left to close.
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The first few of npm's error lines (stack frames left out), or the last lines of the output
// when there are none.
std::string log_excerpt(const std::string& output) {
  std::istringstream lines(output);
  std::vector<std::string> errors, all;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    all.push_back(line);
    const bool error_line = line.rfind("npm ERR!", 0) == 0 || line.rfind("npm error", 0) == 0;
    // The length test drops lines that hold only the prefix: "npm error " is 10 characters.
    if (error_line && line.find("    at ") == std::string::npos && line.size() > 10) {
      errors.push_back(line);
    }
  }
  std::string out;
  if (!errors.empty()) {
    for (std::size_t i = 0; i < errors.size() && i < 5; ++i) out += "\n  " + errors[i];
  } else {
    // Starts five lines before the end: with 12 lines, at index 7.
    for (std::size_t i = all.size() > 5 ? all.size() - 5 : 0; i < all.size(); ++i) {
      out += "\n  " + all[i];
    }
  }
  return out;
}

bool mentions_any(const std::string& text, std::initializer_list<std::string_view> needles) {
  for (auto needle : needles) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::filesystem::path build_tree_root() {
  return ORVANE_NPM_ROOT;
}

tl::expected<Installed, std::string> install(std::string_view name, std::string_view version,
                                             const Options& options) {
  const std::string spec = std::string(name) + "@" + std::string(version);
  if (!valid_name(name)) return tl::unexpected("invalid npm package name: \"" + spec + "\"");
  if (!valid_version(version)) {
    return tl::unexpected("npm package version must be exact: \"" + spec + "\"");
  }
  std::string folder = spec;
  for (char& c : folder) {
    if (c == '/') c = '+';
  }
  Installed result;
  result.prefix = (options.root.empty() ? build_tree_root() : options.root) / folder;
  result.modules = result.prefix / "node_modules";
  result.package_dir = result.modules / std::string(name);

  std::error_code error;
  std::filesystem::create_directories(result.prefix, error);
  if (error) {
    return tl::unexpected("cannot create " + result.prefix.string() + " for " + spec + ": " +
                          error.message());
  }
  // Held until the function returns. A second process asking for the same package waits here, then
  // finds the marker and skips npm.
  const FileLock lock(result.prefix / ".install.lock");
  if (!lock.held()) return tl::unexpected("cannot lock " + result.prefix.string());

  // The marker is written only after npm succeeded, so an interrupted install is redone.
  const bool installed = std::filesystem::exists(result.prefix / kMarker) &&
                         installed_version(result.package_dir) == version;
  if (installed) return result;

  const auto npm = find_program("npm");
  if (!npm) {
    return tl::unexpected("cannot install " + spec +
                          ": npm is not installed (not found on PATH); install Node.js and npm");
  }
  std::vector<std::string> argv = {*npm,         "install",  "--prefix", result.prefix.string(),
                                   "--no-audit", "--no-fund"};
  argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());
  argv.push_back(spec);
  const auto run = run_command(argv, {}, options.limit);
  {
    // Written before the status is looked at, so the log exists for failed runs too; it holds the
    // latest run only.
    std::ofstream log(result.prefix / "npm-install.log", std::ios::trunc);
    log << run.output;
  }
  result.ran_npm = true;
  if (!run.ok()) {
    const std::string detail = " (npm exit status " + std::to_string(run.status) + "; log in " +
                               (result.prefix / "npm-install.log").string() + ")" +
                               log_excerpt(run.output);
    // 128 + 9 is the shell's way of reporting an end by SIGKILL, taken here to mean that the time
    // limit ran out.
    if (run.status == 128 + 9) {
      return tl::unexpected("npm did not finish installing " + spec + " within " +
                            std::to_string(options.limit.count()) + " s" + detail);
    }
    // Tested before the connection errors, because "network" in that list is an ordinary word that
    // may turn up in other output.
    if (mentions_any(run.output, {"E404", "ETARGET", "404 Not Found"})) {
      return tl::unexpected("the npm registry has no package " + spec + detail);
    }
    if (mentions_any(run.output, {"ECONNREFUSED", "ENOTFOUND", "EAI_AGAIN", "ETIMEDOUT",
                                  "ECONNRESET", "ENETUNREACH", "EHOSTUNREACH", "network"})) {
      return tl::unexpected("npm could not reach the registry to install " + spec + detail);
    }
    return tl::unexpected("npm could not install " + spec + detail);
  }
  const std::string got = installed_version(result.package_dir);
  // npm can exit with success and still leave another version: "1" passes valid_version, but npm
  // treats it as a range and may install 1.4.2. Such a result ends as an error, without a marker.
  if (got != version) {
    return tl::unexpected("npm install of " + spec + " left version \"" + got + "\" in " +
                          result.package_dir.string());
  }
  std::ofstream(result.prefix / kMarker, std::ios::trunc) << spec << '\n';
  return result;
}

}  // namespace support::npm
