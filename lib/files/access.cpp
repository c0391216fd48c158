/*
 * Explains a refused file access in words: which folder or file refuses it, and what privilege
 * would help. refusal_sentence builds the text from access_refusal, which walks the path from the
 * top and asks privilege_for about the refuser. It is meant for use after an access has failed,
 * since the last component is blamed without being tested.
 */
#include "lib/files/access.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace files {

namespace {

namespace fs = std::filesystem;

// AT_EACCESS tests the effective user, as real accesses do. Other errors, such as a missing file,
// are not refusals.
bool refused(const fs::path& path, int wanted) {
  return ::faccessat(AT_FDCWD, path.c_str(), wanted, AT_EACCESS) != 0 && is_permission_error(errno);
}

mode_t group_bits(int wanted) {
  mode_t bits = 0;
  if (wanted & R_OK) bits |= S_IRGRP;
  if (wanted & W_OK) bits |= S_IWGRP;
  if (wanted & X_OK) bits |= S_IXGRP;
  return bits;
}

// For mode 0640 and a group other than root's, reading suggests that group, but writing gives only
// "run as root".
std::string privilege_for(const fs::path& refuser, int wanted) {
  struct stat st {};
  // Root's own group adds nothing to "root"; a group whose bits would not pass adds nothing.
  if (::stat(refuser.c_str(), &st) != 0 || st.st_gid == 0 ||
      (st.st_mode & group_bits(wanted)) != group_bits(wanted)) {
    return "run as root";
  }
  const auto* group = ::getgrgid(st.st_gid);
  const std::string name = group ? group->gr_name : "of id " + std::to_string(st.st_gid);
  return "run as root, or as a member of group " + name;
}

}  // namespace

bool is_permission_error(int err) {
  return err == EACCES || err == EPERM;
}

AccessRefusal access_refusal(const fs::path& path, int wanted) {
  const auto absolute = path.lexically_normal();
  fs::path prefix;
  for (auto it = absolute.begin(); it != absolute.end(); ++it) {
    prefix /= *it;
    if (std::next(it) == absolute.end()) break;
    // Passing through a folder needs its execute bit; "/" itself is skipped.
    if (prefix.has_relative_path() && refused(prefix, X_OK)) {
      return {prefix, privilege_for(prefix, X_OK)};
    }
  }
  return {absolute, privilege_for(absolute, wanted)};
}

std::string refusal_sentence(std::string_view what, const fs::path& path, int wanted) {
  const auto refusal = access_refusal(path, wanted);
  std::string out = "this user (uid " + std::to_string(::geteuid()) + ") may not " +
                    std::string(what) + " " + path.string();
  if (refusal.refuser != path.lexically_normal()) {
    out += " (the folder " + refusal.refuser.string() + " refuses it)";
  }
  return out + ": " + refusal.privilege;
}

}  // namespace files
