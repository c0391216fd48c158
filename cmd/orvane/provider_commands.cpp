// `orvane provider ...`: talks to the provider process over its channel, the way the desktop
// application's VPN manager does, for operators and tests.
//
//   orvane provider [--socket PATH] configure [--fence-hex HEX | --no-fence]
//   orvane provider [--socket PATH] start [KEY=VALUE ...]
//   orvane provider [--socket PATH] stop [REASON]
//   orvane provider [--socket PATH] send JSON
//   orvane provider [--socket PATH] status
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/orvane/cli.h"
#include "contract/fence_record.h"
#include "host/ipc/client.h"
#include "host/storage/host_roots.h"
#include "host/storage/property_value.h"
#include "lib/files/access.h"
#include "lib/utf8/utf8.h"

namespace orvane::cmd {

namespace {

using namespace std::chrono_literals;

constexpr const char* kUsage =
    "usage: orvane provider [--socket PATH] COMMAND\n"
    "  configure [--fence-hex HEX | --no-fence]  store the provider configuration (the fence "
    "record)\n"
    "  start [KEY=VALUE ...]                      start the tunnel with string options\n"
    "  stop [REASON]                              stop the tunnel (default reason userInitiated)\n"
    "  send JSON                                  send one message and print the reply\n"
    "  status                                     print the tunnel's session status\n";

// Frame kinds of the provider channel.
enum Kind : std::uint8_t {
  kStart = 1,
  kStop = 2,
  kMessage = 3,
  kSetConfiguration = 4,
  kStatus = 5
};

std::optional<std::string> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]);
    int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "orvane provider: %s\n", what.c_str());
  return 1;
}

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int call(host::ipc::Client& client, std::uint8_t kind, const std::string& payload,
         std::string* reply = nullptr) {
  auto frame = client.call(kind, payload, 60s);
  if (!frame) {
    // The provider's or the channel's error, by its domain, code and description.
    std::fprintf(stderr, "orvane provider: %s %lld: %s\n", clean(frame.error().domain, 200).c_str(),
                 static_cast<long long>(frame.error().code),
                 clean(frame.error().description, 2000).c_str());
    return 1;
  }
  if (reply) *reply = frame->payload;
  return 0;
}

}  // namespace

int run_provider_command(int argc, char** argv) {
  std::vector<std::string_view> args(argv, argv + argc);
  std::string socket = (host::HostRoots::from_environment().run / "provider.sock").string();
  std::size_t at = 0;
  if (at + 1 < args.size() && args[at] == "--socket") {
    socket = std::string(args[at + 1]);
    at += 2;
  }
  if (at >= args.size()) return usage();
  const auto command = args[at++];
  if (command == "help" || command == "--help" || command == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const std::vector<std::string_view> rest(args.begin() + static_cast<std::ptrdiff_t>(at),
                                           args.end());

  std::string payload;
  std::uint8_t kind = 0;
  if (command == "configure") {
    host::PropertyDictionary configuration;
    if (rest.size() == 2 && rest[0] == "--fence-hex") {
      auto bytes = fromHex(rest[1]);
      if (!bytes) return fail("the fence is not hexadecimal text");
      // Refused here already, so an operator sees why the provider would refuse the start.
      auto* begin = reinterpret_cast<const std::uint8_t*>(bytes->data());
      if (auto record = contract::FenceRecord::decode({begin, bytes->size()}); !record) {
        std::fprintf(stderr, "warning: %s\n", record.error().text().c_str());
      }
      configuration[std::string(contract::kFenceConfigurationKey)] = host::Data{*bytes};
    } else if (!(rest.empty() || (rest.size() == 1 && rest[0] == "--no-fence"))) {
      return usage();
    }
    kind = kSetConfiguration;
    payload = *host::try_encode_dictionary(configuration);
  } else if (command == "start") {
    host::PropertyDictionary options;
    for (auto arg : rest) {
      auto eq = arg.find('=');
      if (eq == std::string_view::npos || eq == 0) return usage();
      options[std::string(arg.substr(0, eq))] = std::string(arg.substr(eq + 1));
    }
    // Options travel as JSON text: bytes that are not UTF-8 are refused here, by name.
    auto encoded = host::try_encode_dictionary(options);
    if (!encoded) {
      std::fprintf(stderr, "orvane provider: the start options are refused: %s\n",
                   clean(encoded.error(), 300).c_str());
      return 2;
    }
    kind = kStart;
    payload = std::move(*encoded);
  } else if (command == "stop") {
    if (rest.size() > 1) return usage();
    kind = kStop;
    payload = rest.empty() ? "userInitiated" : std::string(rest[0]);
  } else if (command == "send") {
    if (rest.size() != 1) return usage();
    if (!utf8::is_valid(rest[0])) {
      std::fprintf(stderr, "orvane provider: the message to send is not UTF-8 text\n");
      return 2;
    }
    kind = kMessage;
    payload = "\x01" + std::string(rest[0]);
  } else if (command == "status") {
    if (!rest.empty()) return usage();
    kind = kStatus;
  } else {
    return usage();
  }

  auto client = host::ipc::Client::connect(socket);
  if (!client) {
    auto err = client.error().user_info.find("errno");
    if (err != client.error().user_info.end() &&
        files::is_permission_error(std::atoi(err->second.c_str()))) {
      return fail(files::refusal_sentence("use the provider's channel", socket, W_OK));
    }
    // Served by another user's process (nothing was sent), or a queue that stayed full.
    if (client.error().user_info.count("uid") != 0) return fail(client.error().description);
    if (client.error().code == static_cast<std::int64_t>(host::ipc::Code::TimedOut)) {
      return fail("the provider on " + socket +
                  " took no connection in time (its queue is full); try again");
    }
    return fail("no provider listens on " + socket + " (start one with `orvane up`)");
  }
  std::string reply;
  if (int status = call(**client, kind, payload, &reply); status != 0) return status;
  if (kind == kMessage) {
    if (reply.empty() || reply[0] != 1) return fail("the provider answered without data");
    // What came over the channel reaches the terminal without its control characters.
    std::printf("%s\n", clean(std::string_view(reply).substr(1), reply.size()).c_str());
  } else if (kind == kStatus) {
    std::printf("%s\n", clean(reply, 4096).c_str());
  }
  return 0;
}

}  // namespace orvane::cmd
