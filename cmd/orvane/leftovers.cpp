#include "cmd/orvane/leftovers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "host/dns/resolv_conf_writer.h"
#include "host/tunnel/tunnel_settings.h"

namespace orvane::cmd {

namespace {

std::string info_of(const host::ipc::Error& error, const char* key) {
  auto it = error.user_info.find(key);
  return it != error.user_info.end() ? it->second : std::string("-");
}

std::optional<pid_t> pid_of(const host::ipc::Error& error) {
  auto it = error.user_info.find("pid");
  if (it == error.user_info.end()) return std::nullopt;
  try {
    return static_cast<pid_t>(std::stol(it->second));
  } catch (...) {
    return std::nullopt;
  }
}

bool already_served(const host::ipc::Error& error) {
  return error.domain == host::ipc::kDomain &&
         error.code == static_cast<std::int64_t>(host::ipc::Code::AlreadyServed);
}

}  // namespace

CleanUpLocks::~CleanUpLocks() {
  if (network_namespace) network_namespace->remove_file();
}

CleanUpLocks takeCleanUpLocks(const std::filesystem::path& lockFile,
                              const std::filesystem::path& namespaceFolder) {
  CleanUpLocks out;
  auto channel = host::ipc::ProcessLock::take_existing(lockFile);
  if (!channel) {
    if (already_served(channel.error())) {
      out.state = CleanUpLocks::State::channelServed;
      out.owner = pid_of(channel.error());
    } else {
      out.detail = "the provider's lock " + lockFile.string() + " could not be taken (errno " +
                   info_of(channel.error(), "errno") + ")";
    }
    return out;
  }
  if (!*channel) {
    out.state = CleanUpLocks::State::noProvider;
    return out;
  }
  out.channel = std::move(*channel);
  auto ns = host::ipc::take_namespace_lock(namespaceFolder);
  if (!ns) {
    const auto& error = ns.error();
    if (already_served(error)) {
      out.state = CleanUpLocks::State::namespaceOwned;
      out.owner = pid_of(error);
    } else if (info_of(error, "step") == "folder") {
      out.detail = "the namespace lock folder " + namespaceFolder.string() +
                   " must be a folder of root's that no one else may write (errno " +
                   info_of(error, "errno") + "); mend it with `chown root " +
                   namespaceFolder.string() + " && chmod 0700 " + namespaceFolder.string() + "`";
    } else {
      out.detail = "the network namespace's lock in " + namespaceFolder.string() +
                   " could not be taken (step " + info_of(error, "step") + ", errno " +
                   info_of(error, "errno") + ")";
    }
    out.channel.reset();
    return out;
  }
  out.network_namespace = std::move(*ns);
  out.state = CleanUpLocks::State::held;
  return out;
}

LeftoverCleanUp cleanUpAfterEndedProvider(const host::HostRoots& roots,
                                          const std::filesystem::path& lockFile,
                                          const std::filesystem::path& namespaceFolder) {
  // No lock file: no provider ever ran on this channel.
  struct stat st {};
  if (::lstat(lockFile.c_str(), &st) != 0) return {};
  const bool root = ::geteuid() == 0;
  std::optional<CleanUpLocks> locks;
  if (root) {
    locks.emplace(takeCleanUpLocks(lockFile, namespaceFolder));
    using State = CleanUpLocks::State;
    switch (locks->state) {
      case State::held:
        break;
      case State::noProvider:
      case State::channelServed:
        return {};
      case State::namespaceOwned:
        return {LeftoverCleanUp::Outcome::namespaceOwned, {}, locks->owner};
      case State::failed:
        return {LeftoverCleanUp::Outcome::failed, locks->detail, {}};
    }
  } else if (host::ipc::probe_lock(lockFile).holder == host::ipc::LockState::Holder::held) {
    // Without root nothing is changed, only said: a provider runs, and owns its settings. A lock
    // this user may not look at (root's) says nothing either way, so a resolver file still the
    // tunnel's is left to root, who can tell.
    return {};
  }
  // The resolver file as the provider of this namespace picks it (none: it leaves DNS alone).
  host::LinuxTunnel::Options options;
  std::shared_ptr<host::ResolvConfWriter> writer;
  if (auto paths = host::ResolvConfWriter::Paths::for_process(roots)) {
    writer = std::make_shared<host::ResolvConfWriter>(*paths);
    options.dns = writer;
  }
  const bool resolverLeft = writer && writer->in_place();
  if (!root) {
    if (!resolverLeft) return {};
    return {LeftoverCleanUp::Outcome::needsRoot, writer->paths().target.string(), {}};
  }
  auto cleaned = host::LinuxTunnel::clean_up_leftovers(options);
  if (!cleaned) return {LeftoverCleanUp::Outcome::failed, cleaned.error().message(), {}};
  if (!resolverLeft && *cleaned == 0) return {};
  std::string what;
  if (*cleaned > 0) what = "its routing rule";
  if (resolverLeft) {
    what += what.empty() ? "" : " and ";
    what += "its resolver file " + writer->paths().target.string();
  }
  return {LeftoverCleanUp::Outcome::removed, what, {}};
}

}  // namespace orvane::cmd
