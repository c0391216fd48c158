// `orvane provider ...` against the real provider process.
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include "contract/fence_record.h"
#include "host/ipc/client.h"
#include "tests/platform/provider/member_group.h"
#include "tests/support/child_process.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"

namespace orvane::cmd {
// Declared by hand, so a changed parameter list in the definition shows up only when linking.
int run_provider_command(int argc, char** argv);
}

namespace {

using namespace std::chrono_literals;

// Takes the arguments by value because argv needs writable strings that outlive the call. The list
// starts with the first option, not a program name, and has no null pointer after the last entry.
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  return orvane::cmd::run_provider_command(static_cast<int>(argv.size()), argv.data());
}

// Two lowercase digits per byte, high half first: 0x4f becomes "4f", and no bytes give "".
std::string hex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

TEST(ProviderCommands, ConfigureStartSendStatusStop) {
  support::TempDir dir{"provider-cli"};
  auto run_root = (dir / "run").string();
  auto state_root = (dir / "state").string();
  std::string group = provider_test::member_group_name();
  // As root, the provider runs on a machine of its own: one provider runs in a namespace.
  std::optional<support::netns::Namespace> machine;
  // Where namespaces are unavailable `machine` stays empty, and the spawn callback returns true
  // without joining one.
  if (!support::netns::unavailable_reason())
    machine.emplace(support::netns::make_offline_machine("pc"));
  // The roots go through env(1): setting them in the forked copy would allocate there.
  auto child = support::Child::spawn(
      {"env", "ORVANE_RUN_ROOT=" + run_root, "ORVANE_STATE_ROOT=" + state_root,
       ORVANE_PROVIDER_BINARY, "--group", group},
      [&] { return !machine || machine->join(); });
  auto socket = (dir / "run/provider.sock").string();
  bool up = false;
  // Sleeps up to 3000 times 10ms, about 30 seconds; each probing connection is dropped at once.
  for (int i = 0; i < 3000 && !up; ++i) {
    up = orvane::host::ipc::Client::connect(socket).has_value();
    if (!up) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(up) << child.output();

  orvane::contract::FenceRecord record;
  record.tombstoneKind = orvane::contract::TombstoneKind::reactivationPending;
  EXPECT_EQ(run({"--socket", socket, "configure", "--fence-hex", hex(record.encode())}), 0);
  EXPECT_EQ(run({"--socket", socket, "start", "setupKey=K"}), 1);  // refused: reactivation pending
  // "zz" has no hex digits, so the command fails with 1.
  EXPECT_EQ(run({"--socket", socket, "configure", "--fence-hex", "zz"}), 1);
  // Dropping the fence is what lets the next start succeed on the same provider.
  EXPECT_EQ(run({"--socket", socket, "configure", "--no-fence"}), 0);
  EXPECT_EQ(run({"--socket", socket, "start", "authMode=true"}), 0);
  ::testing::internal::CaptureStdout();
  // One capture spans both commands, so the expected text is the reply line followed by the status
  // line.
  EXPECT_EQ(run({"--socket", socket, "send", R"({"type":"getStatus"})"}), 0);
  EXPECT_EQ(run({"--socket", socket, "status"}), 0);
  auto printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "{\"type\":\"status\",\"status\":{\"type\":\"signInRequired\"}}\nconnected\n");
  // An unknown subcommand returns 2, distinct from the 1 of a refused start.
  EXPECT_EQ(run({"--socket", socket, "bogus"}), 2);
  EXPECT_EQ(run({"--socket", socket, "stop"}), 0);
  // Waiting for the exit first keeps the last status from reaching a provider still shutting down.
  EXPECT_EQ(child.wait(30s), 0);
  EXPECT_EQ(run({"--socket", socket, "status"}), 1);  // nothing listens any more
}

}  // namespace
