// A folder whose entries are made and replaced by name is only as sound as the folder itself:
// whoever may write it may plant, rename or remove what is in it. One judgement serves every such
// folder (the provider channel's, the state and run roots): a folder, not a link, of root's or
// this process's user, that no one else may write, sticky or not (in a sticky folder anyone may
// still take a name first).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace files {

struct FolderFault {
  enum class Kind {
    unreadable,        // lstat failed: `err` says why (ENOENT when missing)
    not_a_folder,      // a link, a file or anything else
    others_may_write,  // another owner, or group or world write
  };
  Kind kind = Kind::unreadable;
  int err = 0;
  uid_t owner = 0;
  mode_t mode = 0;
};

// Nothing when `folder` is sound. The folder's own entry is judged as the kernel reaches it: a
// trailing slash or "." does not lead the judgement through a link.
std::optional<FolderFault> owned_folder_fault(const std::filesystem::path& folder);

// Makes `folder` with `mode` (whatever the umask) and any missing parents 0755 when it is missing,
// walking its names as the kernel does (".." after a link is the link target's parent), then
// judges it.
std::optional<FolderFault> make_owned_folder(const std::filesystem::path& folder, mode_t mode);

// The fault as a person reads it, beginning with `what` ("the state folder") and the path, and
// ending with what mends it: `chmod <mode>` for a folder others may write (with `chown root`
// first when another user owns it), moving it away for anything that is not a folder.
std::string owned_folder_sentence(std::string_view what, const std::filesystem::path& folder,
                                  const FolderFault& fault, std::string_view mode);

}  // namespace files
