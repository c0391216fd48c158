#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/config/tenant_config.h"

namespace orvane::cmd {

struct ProviderPrograms {
  // The provider executable for the tenant's bundle, with its arguments; empty when none can run.
  std::map<std::string, std::vector<std::string>> commands;
  // Where it was looked for, and why a program found there was refused, for a message.
  std::vector<std::string> searched;
  std::string refusal;
};

// The provider program is found only relative to this executable: beside it (an installation)
// or in the build tree's layout. Nothing a configuration file says can name it, and as root a
// program that another user owns or may write is refused: it would run as root.
ProviderPrograms provider_programs(const app::TenantConfig& config);

// Why root must not run `program`, or nothing: the judgement `provider_programs` makes of a
// program it finds (the program, its interpreter, and the libraries and filtees it loads by their
// full path or from every folder the loader may find them in, each with every folder and link on
// the way to it; a program that asks for audit libraries is refused).
std::optional<std::string> unsafe_program_for_root(const std::filesystem::path& program);

}  // namespace orvane::cmd
