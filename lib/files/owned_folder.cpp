#include "lib/files/owned_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace files {

std::optional<FolderFault> owned_folder_fault(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return FolderFault{FolderFault::Kind::unreadable, errno};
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
  std::filesystem::path current;
  const auto normal = folder.lexically_normal();
  for (const auto& part : normal) {
    current /= part;
    if (part.empty() || part == "/") continue;
    const mode_t wanted = current == normal ? mode : 0755;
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
