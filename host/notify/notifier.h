// Process-crossing notifications by name, as the platform's notify centre gives them: a post
// replaces the counter file `<run>/notify/NAME` (0644) with one holding the next count; observers
// watch the folder with inotify and are called on their watcher thread. Posts that land together
// may be seen as one, as there. Posters take `<run>/notify/.lock`, a file of their own user's
// alone; observers lock nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "host/storage/host_roots.h"

namespace orvane::host::notify {

class Observation {
 public:
  // Stops the observation; no callback runs after the destructor returns.
  virtual ~Observation() = default;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // False for a name that cannot be one file name, or when the counter cannot be written.
  virtual bool post(std::string_view name) = 0;
  virtual std::unique_ptr<Observation> observe(std::string_view name,
                                               std::function<void()> callback) = 0;
};

class FileNotifier final : public Notifier {
 public:
  explicit FileNotifier(const HostRoots& roots) : dir_(roots.run / "notify") {}
  bool post(std::string_view name) override;
  // Nothing for a bad name or when inotify cannot be set up.
  std::unique_ptr<Observation> observe(std::string_view name,
                                       std::function<void()> callback) override;
  // The counter's value: posts so far (0 before the first).
  std::uint64_t counter(std::string_view name) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace orvane::host::notify
