// orvane-devnet: the local service kit. One configuration file describes an organisation; the
// kit runs its services, its devices (each in the network namespace it is started in), and
// prints what the devices report.
//
//   orvane-devnet init   SAMPLE CONFIG      (the sample with fresh secrets, written 0600)
//   orvane-devnet check  CONFIG [STATE_DIR]  (with STATE_DIR: also undoes, in this namespace, what
//                                          killed device runners left)
//   orvane-devnet serve  CONFIG STATE_DIR [--no-turn] [--no-relay] [--map-only-peers N]
//                        [--relay-instance NAME]
//   orvane-devnet device CONFIG STATE_DIR NAME [--setup-key-file FILE]
//                        [--offer-ufrag-chars N]  (its offers and answers carry an N-character
//                                                  ufrag)
//                        [--after-stop idle|up|service]  (a provider that ended after a stop is
//                                                 started again idle, or brought up (the
//                                                 default), or the channel is held as a service
//                                                 manager holds it, starting one on a connection)
//                        [--channel-group GROUP]  (the group the provider's channel is opened to)
//                        [--oversized-signals N]  (its first N offers and answers are padded past
//                                                  the receivers' stream cap)
//   orvane-devnet control STATE_DIR COMMAND   (reload | management|rendezvous|relay|coturn down|up
//                                              | relay up as NAME)
//   orvane-devnet status STATE_DIR
//   orvane-devnet ping   ADDRESS [COUNT]
//   orvane-devnet impair IF_A IF_B LOSS DELAY_MS SEED
//   orvane-devnet scan   CONFIG DIR...     (names every file under DIR holding a secret of CONFIG)
#include <csignal>
#include <thread>
#include <cstdio>
#include <string>
#include <vector>

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "cmd/devnet/config.h"
#include "cmd/devnet/device.h"
#include "cmd/devnet/ping.h"
#include "cmd/devnet/services.h"
#include "cmd/devnet/status.h"
#include "core/relay_client/client.h"
#include "lib/files/files.h"
#include "tests/support/impair/impair.h"

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop.store(true); }

int usage() {
  std::fprintf(stderr,
               "usage: orvane-devnet init SAMPLE CONFIG\n"
               "       orvane-devnet check CONFIG [STATE_DIR]\n"
               "       orvane-devnet serve CONFIG STATE_DIR [--no-turn] [--no-relay]\n"
               "                           [--map-only-peers N] [--relay-instance NAME]\n"
               "       orvane-devnet device CONFIG STATE_DIR NAME [--setup-key-file FILE]\n"
               "                           [--offer-ufrag-chars N] [--after-stop idle|up|service]\n"
               "                           [--channel-group GROUP]\n"
               "                           [--oversized-signals N]\n"
               "       orvane-devnet control STATE_DIR reload|management down|management up|\n"
               "                             rendezvous down|rendezvous up|relay down|relay up|\n"
               "                             coturn down|coturn up|relay up as NAME\n"
               "       orvane-devnet status STATE_DIR\n"
               "       orvane-devnet ping ADDRESS [COUNT]\n"
               "       orvane-devnet impair IF_A IF_B LOSS DELAY_MS SEED\n"
               "       orvane-devnet scan CONFIG DIR...\n");
  return 2;
}

}  // namespace

static int runDevnet(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  auto logger = spdlog::stderr_color_mt("devnet");
  spdlog::set_default_logger(logger);
  spdlog::set_pattern("%H:%M:%S.%e %L %v");
  spdlog::cfg::load_env_levels();  // SPDLOG_LEVEL=debug for more
  struct sigaction action{};
  action.sa_handler = on_signal;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  const std::string& command = args[0];
  if (args.size() < 2) return usage();
  if (command == "ping") {
    // ping ADDRESS [COUNT]: exit 0 when every echo was answered.
    const int count = args.size() > 2 ? std::atoi(args[2].c_str()) : 1;
    if (count < 1 || count > 100) return usage();
    auto r = orvane::devnet::ping(args[1], count, std::chrono::milliseconds(200),
                                  std::chrono::milliseconds(1000));
    if (r.error) {
      std::fprintf(stderr, "orvane-devnet: %s\n", r.error->c_str());
      return 2;
    }
    double sum = 0, min = 1e9, max = 0;
    for (double v : r.rtt_ms) sum += v, min = std::min(min, v), max = std::max(max, v);
    std::printf("%d/%d answered", r.received, r.sent);
    if (!r.rtt_ms.empty()) std::printf(", rtt min/avg/max %.2f/%.2f/%.2f ms", min, sum / r.rtt_ms.size(), max);
    std::printf("\n");
    return r.received == r.sent ? 0 : 1;
  }
  if (command == "impair") {
    // impair IF_A IF_B LOSS DELAY_MS SEED: joins two interfaces of this namespace like a cable
    // with seeded loss and delay both ways, until stopped.
    if (args.size() != 6) return usage();
    impair::Settings settings;
    try {
      settings.loss = std::stod(args[3]);
      settings.delay = std::chrono::milliseconds(std::stoi(args[4]));
      settings.seed = std::stoull(args[5]);
    } catch (const std::exception&) {
      return usage();
    }
    if (settings.loss < 0 || settings.loss > 1 || settings.delay.count() < 0 ||
        settings.delay > std::chrono::seconds(10)) {
      return usage();
    }
    try {
      const int a = impair::open_packet_socket(args[1]);
      const int b = impair::open_packet_socket(args[2]);
      impair::Settings back = settings;
      back.seed = settings.seed + 1;
      impair::Forwarder forwarder(a, b, settings, back);
      std::printf("ready\n");
      std::fflush(stdout);
      while (!g_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const auto up = forwarder.a_to_b();
      const auto down = forwarder.b_to_a();
      std::printf("a->b forwarded %llu dropped %llu; b->a forwarded %llu dropped %llu\n",
                  static_cast<unsigned long long>(up.forwarded),
                  static_cast<unsigned long long>(up.dropped),
                  static_cast<unsigned long long>(down.forwarded),
                  static_cast<unsigned long long>(down.dropped));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "orvane-devnet: %s\n", e.what());
      return 1;
    }
    return 0;
  }
  if (command == "control") {
    // control STATE_DIR WORDS...: one command to the running services.
    if (args.size() < 3) return usage();
    std::string line = args[2];
    for (std::size_t i = 3; i < args.size(); ++i) line += " " + args[i];
    if (!orvane::devnet::is_control_command(line)) return usage();
    std::string error;
    if (!orvane::devnet::send_control(args[1], line, error)) {
      std::fprintf(stderr, "orvane-devnet: %s\n", error.c_str());
      return 1;
    }
    return 0;
  }
  if (command == "status") {
    if (args.size() != 2) return usage();
    return orvane::devnet::print_status(args[1], stdout) ? 0 : 1;
  }
  if (command == "init") {
    // init SAMPLE OUT: the sample with fresh secrets, written 0600.
    if (args.size() != 3) return usage();
    auto text = files::read_capped(args[1], orvane::devnet::kMaxConfigBytes);
    if (!text) {
      std::fprintf(stderr, "orvane-devnet: the sample: %s\n", text.error().message().c_str());
      return 2;
    }
    auto fresh = orvane::devnet::with_fresh_secrets(*text);
    if (!fresh) {
      std::fprintf(stderr, "orvane-devnet: %s\n", fresh.error().c_str());
      return 2;
    }
    if (auto written = files::write_atomic(args[2], *fresh, 0600); !written) {
      std::fprintf(stderr, "orvane-devnet: %s\n", written.error().message().c_str());
      return 1;
    }
    return 0;
  }
  auto config = orvane::devnet::load_config(args[1]);
  if (!config) {
    std::fprintf(stderr, "orvane-devnet: %s\n", config.error().c_str());
    return 2;
  }
  if (command == "check") {
    if (args.size() != 2 && args.size() != 3) return usage();
    if (args.size() == 3) {
      for (const auto& name : orvane::devnet::clean_router_leftovers(*config, args[2])) {
        std::printf(
            "device %s: removed the routing table and forwarding setting its killed runner left\n",
            name.c_str());
      }
    }
    std::printf("%s: %zu devices, %zu setup keys, %zu policies, %zu routes, zone %s\n",
                config->organisation.c_str(), config->devices.size(), config->setup_keys.size(),
                config->policies.size(), config->routes.size(),
                config->dns_zone.empty() ? "-" : config->dns_zone.c_str());
    return 0;
  }
  if (command == "scan") {
    if (args.size() < 3) return usage();
    std::vector<std::filesystem::path> dirs(args.begin() + 2, args.end());
    const auto found = orvane::devnet::files_holding_secrets(*config, dirs, args[1]);
    for (const auto& f : found) std::printf("secret found in %s\n", f.c_str());
    return found.empty() ? 0 : 1;
  }
  if (command == "serve") {
    if (args.size() < 3) return usage();
    orvane::devnet::ServeOptions options;
    options.state_dir = args[2];
    options.config_path = args[1];
    for (std::size_t i = 3; i < args.size(); ++i) {
      if (args[i] == "--no-turn") options.turn = false;
      else if (args[i] == "--no-relay") options.relay = false;
      else if (args[i] == "--relay-instance" && i + 1 < args.size()) {
        options.relay_instance = args[++i];
        if (!orvane::devnet::is_relay_instance_name(options.relay_instance)) return usage();
      }
      else if (args[i] == "--map-only-peers" && i + 1 < args.size()) {
        // Bounded: the overlay's top addresses hold them.
        const long n = std::strtol(args[++i].c_str(), nullptr, 10);
        if (n < 1 || n > 5000) return usage();
        options.map_only_peers = static_cast<std::size_t>(n);
      }
      else return usage();
    }
    return orvane::devnet::serve(*config, options, g_stop);
  }
  if (command == "device") {
    if (args.size() < 4 || args.size() % 2 != 0) return usage();
    orvane::devnet::DeviceOptions options;
    options.state_dir = args[2];
    options.name = args[3];
    for (std::size_t i = 4; i + 1 < args.size(); i += 2) {
      if (args[i] == "--setup-key-file") {
        // A key to try instead of the device's own, from a file so it never sits on a command
        // line.
        auto key = files::read_capped(args[i + 1], 512);
        if (!key) {
          std::fprintf(stderr, "orvane-devnet: the setup key file: %s\n",
                       key.error().message().c_str());
          return 2;
        }
        while (!key->empty() && (key->back() == '\n' || key->back() == '\r')) key->pop_back();
        options.setup_key_override = *key;
      } else if (args[i] == "--after-stop") {
        if (args[i + 1] != "idle" && args[i + 1] != "up" && args[i + 1] != "service")
          return usage();
        options.idle_after_stop = args[i + 1] == "idle";
        options.service_manager = args[i + 1] == "service";
      } else if (args[i] == "--channel-group") {
        options.channel_group = args[i + 1];
      } else if (args[i] == "--offer-ufrag-chars") {
        // Bounded: a test of a peer's hostile offers needs no more than a rendezvous message holds.
        const long n = std::strtol(args[i + 1].c_str(), nullptr, 10);
        if (n < 1 || n > 1'000'000) return usage();
        options.offer_ufrag_chars = static_cast<std::size_t>(n);
      } else if (args[i] == "--oversized-signals") {
        const long n = std::strtol(args[i + 1].c_str(), nullptr, 10);
        if (n < 1 || n > 1'000) return usage();
        options.oversized_signals = static_cast<std::size_t>(n);
      } else {
        return usage();
      }
    }
    // The relay's certificate comes from the kit's CA, which the relay client must trust too.
    if (auto ca = files::read_capped(options.state_dir / "ca.pem", 64 * 1024)) {
      orvane::relay_client::set_extra_trust_anchors(*ca);
    }
    return orvane::devnet::run_device(*config, options, g_stop);
  }
  return usage();
}

int main(int argc, char** argv) {
  try {
    return runDevnet(argc, argv);
  } catch (...) {
    // Last resort: the services and devices have been unwound; what was thrown is not printed.
    std::fprintf(stderr, "orvane-devnet: ended on an internal fault\n");
    return 1;
  }
}
