#include "lib/files/owned_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace files {

namespace {

// The folder's own entry as the kernel reaches it: a trailing slash or "." makes the kernel follow
// the name before it, so "<parent>/state/" with `state` a link would be judged by the link's
// target. Those go, and the name itself is looked at. ".." is left to the kernel: the entry it
// reaches is a folder's own, and what it walked through are parents.
std::string own_entry(const std::filesystem::path& folder) {
  std::string text = folder.native();
  for (;;) {
    if (text.size() > 1 && text.back() == '/') {
      text.pop_back();
    } else if (text.size() > 2 && text.ends_with("/.")) {
      text.resize(text.size() - 2);
    } else {
      return text;
    }
  }
}

}  // namespace

std::optional<FolderFault> owned_folder_fault(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(own_entry(folder).c_str(), &st) != 0)
    return FolderFault{FolderFault::Kind::unreadable, errno};
  FolderFault fault{FolderFault::Kind::others_may_write, 0, st.st_uid, st.st_mode & 07777};
  if (!S_ISDIR(st.st_mode)) {
    fault.kind = FolderFault::Kind::not_a_folder;
    return fault;
  }
  const bool owner = st.st_uid == 0 || st.st_uid == ::geteuid();
  if (!owner || (st.st_mode & 0022) != 0) return fault;
  return std::nullopt;
}

std::optional<FolderFault> make_owned_folder(const std::filesystem::path& folder, mode_t mode) {
  // Walked as the kernel walks it, never lexically normalised: "a/link/../b" is made where the
  // kernel finds it, and the last name (before any trailing slash) takes `mode`.
  std::vector<std::filesystem::path> parts;
  for (const auto& part : folder) {
    if (!part.empty() && part != "/" && part != ".") parts.push_back(part);
  }
  std::filesystem::path current = folder.is_absolute() ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    current /= parts[i];
    if (parts[i] == "..") continue;
    const mode_t wanted = i + 1 == parts.size() ? mode : 0755;
    if (::mkdir(current.c_str(), wanted) == 0) {
      // Made here: its mode is ours to say, whatever the umask.
      if (::chmod(current.c_str(), wanted) != 0)
        return FolderFault{FolderFault::Kind::unreadable, errno};
    } else if (errno != EEXIST) {
      return FolderFault{FolderFault::Kind::unreadable, errno};
    }
  }
  return owned_folder_fault(folder);
}

std::string owned_folder_sentence(std::string_view what, const std::filesystem::path& folder,
                                  const FolderFault& fault, std::string_view mode) {
  const auto f = folder.string();
  const std::string head = std::string(what) + " " + f;
  if (fault.kind == FolderFault::Kind::unreadable) {
    return head + " could not be made or opened: " + std::strerror(fault.err);
  }
  const uid_t uid = ::geteuid();
  // Root's folder serves every user; a user's own serves that user alone.
  const std::string whose = uid == 0 ? "root's" : "root's or this user's";
  if (fault.kind == FolderFault::Kind::not_a_folder) {
    return head + " is not a folder (a link or a file); it must be a folder of " + whose +
           " that no one else may write: move it away and start again, and the folder is made";
  }
  char mode_text[16];
  std::snprintf(mode_text, sizeof mode_text, "%04o", static_cast<unsigned>(fault.mode));
  const std::string found =
      " (it is " +
      (fault.owner == 0 ? std::string("root") : "user " + std::to_string(fault.owner)) +
      "'s, mode " + mode_text + ")";
  // A folder whose owner is already sound needs only its mode mended.
  const bool owner_sound = fault.owner == 0 || fault.owner == uid;
  const std::string chmod = "chmod " + std::string(mode) + " " + f;
  return head + found + " must be a folder of " + whose +
         " that no one else may write; mend it with `" +
         (owner_sound ? chmod : "chown root " + f + " && " + chmod) + "`";
}

}  // namespace files
