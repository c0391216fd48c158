// The network path as the underlay protector and the host DNS controller see it: the running
// links that carry a default route of the main table, and what kinds they are. The rtnetlink
// monitor delivers the current path when started and again whenever it changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <tl/expected.hpp>

#include "host/netmon/link_facts.h"

namespace orvane::host {

struct PathInterface {
  std::string name;
  LinkKind kind = LinkKind::other;
  friend bool operator==(const PathInterface&, const PathInterface&) = default;
};

struct NetworkPath {
  enum class Status { satisfied, unsatisfied };
  Status status = Status::unsatisfied;
  // A satisfied path reaches resolvers; nothing here narrows it further.
  bool supports_dns = false;
  bool uses_wifi = false;
  bool uses_cellular = false;
  bool uses_wired = false;
  // Path interfaces in route preference order (lowest metric first, then link index).
  std::vector<PathInterface> interfaces;
  friend bool operator==(const NetworkPath&, const NetworkPath&) = default;
};
const char* to_string(NetworkPath::Status status);

// The path the facts give: running links with a main-table default route, minus `excluded`
// kinds.
NetworkPath compute_path(const LinkFacts& facts, const std::vector<LinkKind>& excluded = {});

// The one physical interface the path uses, if it names exactly one: a satisfied path of a
// single kind (wifi, cellular or wired) whose interfaces of that kind all have one name. Two
// uplinks, or a path of mixed kinds, give none.
std::optional<PathInterface> choose_underlay(const NetworkPath& path);

class PathMonitor {
 public:
  using Handler = std::function<void(const NetworkPath&)>;
  virtual ~PathMonitor() = default;
  // Delivers the current path, then each change, on the monitor's own thread.
  virtual void start(Handler handler) = 0;
  // After cancel returns no handler call runs or follows. Not from inside the handler.
  virtual void cancel() = 0;
};

// Enters the named network namespace (/run/netns/NAME) on the calling thread; an empty name
// stays where the thread is. The errno on failure; a name that is not a plain file name is
// EINVAL.
tl::expected<void, int> enter_network_namespace(const std::string& name);

class RtnlPathMonitor final : public PathMonitor {
 public:
  struct Options {
    std::string netns;  // empty: the creating process's namespace
    std::vector<LinkKind> excluded;
  };
  explicit RtnlPathMonitor(Options options);
  ~RtnlPathMonitor() override;

  void start(Handler handler) override;
  void cancel() override;

 private:
  void run(int wake, Handler handler);

  Options options_;
  std::mutex lock_;
  std::thread thread_;
  int wake_fd_ = -1;
};

}  // namespace orvane::host
