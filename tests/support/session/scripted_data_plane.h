// A stand-in for a generation's data plane, for session tests and benches: a real UDP socket on
// loopback as the shared socket, the engine's recording stage subsystems, and an I/O runtime
// that takes the engine's commands, applies ConfigureTunnel through the platform on a plain
// thread and reports TunnelConfigured (or TunnelConfigureFailed) back, as the command pump does.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/virarov/session/session.h"

namespace support {

namespace vs = orvane::virarov::session;

struct ScriptedDataPlaneLog {
  std::mutex mutex;
  std::vector<orvane::virarov::model::event::EngineCommand> commands;
  std::atomic<int> spawned{0};
  std::atomic<int> shut_down{0};
  std::atomic<int> sockets_open{0};
  // What each generation handed its I/O runtime (under `mutex`): the gathered direct paths,
  // the shared socket's address, the relays management authorised, and the home relay's dial
  // URL (empty without a home relay).
  struct Started {
    vs::DirectTransport direct;
    vs::SocketAddr local;
    std::set<std::string> authorized_relays;
    std::string home_relay;
  };
  std::vector<Started> started;
  // The threads that applied ConfigureTunnel: joined when the log goes, so none outlives the
  // test that holds it.
  struct Configurers {
    Configurers() = default;
    Configurers(const Configurers&) = delete;
    Configurers& operator=(const Configurers&) = delete;
    ~Configurers();
    void start(std::function<void()> body);

   private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
  };
  Configurers configurers;
};

// Binds on `bind`'s address (its port ignored: an ephemeral one) so loopback tests stay local.
vs::DataPlaneFactory scripted_data_plane(std::shared_ptr<ScriptedDataPlaneLog> log);

}  // namespace support
