/*
 * Reads stored configurations from a folder and explains the ones it refuses. Listing collects the
 * names first, checks their number, sorts them and then reads each file; a refused file stays in
 * the result with its state and problem, so one bad entry does not fail the listing. A single read
 * goes from file checks to decoding to a comparison of name and identifier, and stops at the first
 * failure. The two error builders at the end turn such a state, or a denied path, into a message
 * for the user.
 */
#include "host/vpn/configuration_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lib/files/access.h"

namespace orvane::host::vpn {

namespace fs = std::filesystem;

namespace {

// The file's bytes read through one descriptor, so the checks and the read see one file.
ConfigurationFile::State read_checked(const fs::path& path, bool as_root, std::string& bytes,
                                      std::string& problem) {
  using State = ConfigurationFile::State;
  // O_NOFOLLOW makes a link as the last path component fail with ELOOP. O_NONBLOCK keeps the open
  // of a FIFO from waiting for a writer, so that the regular-file check below can refuse it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (files::is_permission_error(errno)) {
      problem = "this user may not read it";
      return State::forbidden;
    }
    problem = errno == ELOOP ? "it is a symbolic link" : "it cannot be opened";
    return State::damaged;
  }
  struct stat st {};
  State state = State::ok;
  // The order matters: type comes before owner and mode, and size comes last, so `st_size` is used
  // for regular files alone. Each branch sets the state and falls through to the one close.
  if (::fstat(fd, &st) != 0) {
    problem = "it cannot be examined";
    state = State::damaged;
  } else if (S_ISDIR(st.st_mode)) {
    problem = "it is a folder, not a file";
    state = State::damaged;
  } else if (!S_ISREG(st.st_mode)) {
    problem = "it is not a regular file";
    state = State::damaged;
  } else if (as_root && st.st_uid != 0) {
    problem = "it is owned by user " + std::to_string(st.st_uid) + ", not root";
    state = State::unsafe;
  } else if (as_root && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // With mode 0660 a root reader ends here because of the group's write bit; 0640 passes.
    problem = "its group or other users may write it";
    state = State::unsafe;
  } else if (static_cast<std::size_t>(st.st_size) > kMaxConfigurationFile) {
    problem = "it is larger than a configuration can be";
    state = State::damaged;
  } else {
    // One byte more than the reported size, so growth since fstat shows. A file of exactly 1048576
    // bytes gets a buffer of 1048577; if that fills up, the file is over the limit and is refused
    // below. An unchanged 100-byte file stops at 100 of 101 bytes, and the last resize trims the
    // spare one.
    bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t at = 0;
    while (at < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + at, bytes.size() - at);
      // A signal can interrupt a read before any data arrives; the same position is then read
      // again.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    if (at > kMaxConfigurationFile) {
      problem = "it is larger than a configuration can be";
      state = State::damaged;
    }
    bytes.resize(std::min(at, kMaxConfigurationFile));
  }
  ::close(fd);
  return state;
}

}  // namespace

bool plain_identifier(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

ConfigurationFile read_configuration_file(const fs::path& dir, std::string name, bool as_root) {
  using State = ConfigurationFile::State;
  ConfigurationFile file;
  // Built before `name` is moved from on the next line.
  file.path = dir / (name + ".json");
  file.name = std::move(name);
  std::string bytes;
  file.state = read_checked(file.path, as_root, bytes, file.problem);
  if (file.state != State::ok) return file;
  // Returns a copy of the entry as it stands. `configuration` is assigned after the last check, so
  // a refused entry never carries one.
  auto fail = [&file](std::string problem) {
    file.state = State::damaged;
    file.problem = std::move(problem);
    return file;
  };
  if (!plain_identifier(file.name)) return fail("its name is not a configuration identifier");
  if (bytes.empty()) return fail("it is empty");
  auto dict = decode_dictionary(bytes);
  if (!dict) return fail("it is not a configuration: it is corrupt or cut short");
  auto configuration = from_dictionary(*dict);
  if (!configuration)
    return fail("it is not a configuration: a field is missing or of the wrong kind");
  // Name and content must agree, so a sound file copied to another name is refused under that name
  // instead of giving two entries with one identifier.
  if (configuration->identifier != file.name) {
    return fail("the identifier it holds is not its file name");
  }
  file.configuration = std::move(configuration);
  return file;
}

tl::expected<std::vector<ConfigurationFile>, Error> list_configuration_files(const fs::path& dir,
                                                                             bool as_root) {
  std::vector<ConfigurationFile> out;
  const auto unreadable = [&dir](int err) {
    if (files::is_permission_error(err)) {
      return permission_error(ErrorCode::configurationReadWriteFailed,
                              "read the VPN configurations' folder", dir, R_OK | X_OK);
    }
    auto error = vpn_error(ErrorCode::configurationReadWriteFailed);
    error.description = "The VPN configurations' folder " + dir.string() + " cannot be read.";
    error.user_info["path"] = dir.string();
    return error;
  };
  // Only a folder that is not there means no configurations; one this user may not reach
  // may hold some.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return out;
    return tl::unexpected(unreadable(errno));
  }
  std::error_code ec;
  std::vector<std::string> names;
  // The error_code forms report failure through `ec` instead of throwing. A failed step also ends
  // the loop, so `ec` has to be checked afterwards, or a partial list would pass for a full one.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    // "providers.json" named provider programs once; it is no configuration and is not read.
    if (name.size() > 5 && name.ends_with(".json") && name[0] != '.' && name != "providers.json") {
      // Cuts the five characters of ".json": "3fa.json" becomes "3fa". The size test above ensures
      // that something is left. Names that are not plain identifiers are kept too, and are refused
      // when read.
      names.push_back(name.substr(0, name.size() - 5));
    }
  }
  if (ec) return tl::unexpected(unreadable(ec.value()));
  // Counted before any file is opened, so an overfull folder costs no reads; 256 entries pass, 257
  // do not.
  if (names.size() > kMaxConfigurations) {
    auto error = vpn_error(ErrorCode::configurationReadWriteFailed);
    error.description = "The VPN configurations' folder " + dir.string() +
                        " holds more files than the service keeps.";
    error.user_info["path"] = dir.string();
    return tl::unexpected(error);
  }
  // Directory iteration has no set order; sorting makes the result the same from run to run.
  std::sort(names.begin(), names.end());
  for (auto& name : names) out.push_back(read_configuration_file(dir, std::move(name), as_root));
  return out;
}

// Meant for an entry whose state is not ok: whatever is neither forbidden nor unsafe gets the
// wording for damage, with `problem` as the reason.
Error configuration_file_error(const ConfigurationFile& file) {
  if (file.state == ConfigurationFile::State::forbidden) {
    return permission_error(ErrorCode::configurationReadWriteFailed,
                            "read the VPN configuration file", file.path, R_OK);
  }
  auto error = vpn_error(ErrorCode::configurationReadWriteFailed);
  const auto path = file.path.string();
  const auto remove = "`orvane config remove " + file.name + "`";
  if (file.state == ConfigurationFile::State::unsafe) {
    error.description = "The VPN configuration file " + path + " is refused: " + file.problem +
                        ", and this command runs as root. Remove it with " + remove +
                        ", or make it root's and writable by root alone (chown root " + path +
                        "; chmod 0640 " + path + ").";
  } else {
    error.description = "The VPN configuration file " + path + " is damaged: " + file.problem +
                        ". Remove it with " + remove + " (or move it away), then try again.";
  }
  error.user_info["path"] = path;
  return error;
}

Error permission_error(ErrorCode code, std::string_view what, const fs::path& path, int wanted) {
  auto sentence = files::refusal_sentence(what, path, wanted);
  // Capitalises the sentence by overwriting its first character, so refusal_sentence must return
  // text that is not empty and begins with a "t".
  sentence[0] = 'T';
  auto error = vpn_error(code);
  error.description = sentence + ".";
  error.user_info["reason"] = "permissionDenied";
  error.user_info["path"] = path.string();
  return error;
}

}  // namespace orvane::host::vpn
