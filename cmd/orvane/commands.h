// The commands of the command line, each run with its parsed arguments in a session of the
// application library.
#pragma once

#include "cmd/orvane/cli.h"

namespace orvane::cmd {

int status(CommandSession& s, const Args& args, const Output& out);
int up(CommandSession& s, const Args& args, const Output& out);
int down(CommandSession& s, const Args& args, const Output& out);
int tenant(CommandSession& s, const Args& args, const Output& out);
int config(CommandSession& s, const Args& args, const Output& out);
int signIn(CommandSession& s, const Args& args, const Output& out);
int signOut(CommandSession& s, const Args& args, const Output& out);
int secondFactor(CommandSession& s, const Args& args, const Output& out);

int run_provider_command(int argc, char** argv);

}  // namespace orvane::cmd
