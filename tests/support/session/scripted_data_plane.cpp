/*
 * Builds data planes that carry no packets but record what a session asks of them. The factory
 * gives each DataPlane the same log; the session must prepare the socket before spawn_io, which
 * notes its address and inputs and starts a pump. The pump copies commands into the log and hands
 * tunnel configuration to threads the log owns, whose outcome goes back through the engine handle.
 * Shutting down the returned Io ends the pump but not those threads.
 */
#include "tests/support/session/scripted_data_plane.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/this_coro.hpp>

#include "lib/async/task.h"

namespace support {
namespace {

namespace asio = boost::asio;
namespace v = orvane::virarov;

// Owns one generation's pump and holds a share of the log, so the counter it raises at shutdown
// still exists then.
class Io final : public vs::GenerationIo {
 public:
  Io(async::Task<void> pump, std::shared_ptr<ScriptedDataPlaneLog> log)
      : pump_(std::move(pump)), log_(std::move(log)) {}
  asio::awaitable<void> shutdown() override {
    pump_.abort();
    // The abort only asks the pump to stop; joining it first means `shut_down` rises once no more
    // commands can be recorded by it.
    auto ended = co_await pump_.join();
    (void)ended;
    ++log_->shut_down;
  }

 private:
  async::Task<void> pump_;
  std::shared_ptr<ScriptedDataPlaneLog> log_;
};

// Parameters are taken by value so the coroutine frame keeps the receiver, platform and log alive.
// It ends by itself when the command channel yields nothing more.
asio::awaitable<void> run_pump(
    v::engine::EngineHandle engine,
    std::shared_ptr<async::Receiver<v::model::event::EngineCommand>> commands,
    std::shared_ptr<v::model::platform::Platform> platform,
    std::shared_ptr<ScriptedDataPlaneLog> log) {
  for (;;) {
    auto command = co_await commands->recv();
    if (!command) co_return;
    {
      // Held for the push alone, never across the co_await above.
      std::lock_guard lock(log->mutex);
      log->commands.push_back(*command);
    }
    const auto* configure = command->get_if<v::model::event::engine_command::ConfigureTunnel>();
    if (!configure) continue;
    // The platform call blocks: run it on a plain thread and report back from there.
    log->configurers.start([engine, platform, config = configure->config,
                            revision = configure->revision] {
      auto fd = platform->configure_tunnel(config);
      // The closure's captures are const, so sending goes through a copy of the handle. A refused
      // send is dropped, as the engine may have gone by the time the platform answers.
      auto copy = engine;
      if (!fd) {
        v::model::event::EngineEvent failed = v::model::event::engine_event::TunnelConfigureFailed{
            revision, v::model::error::Platform{std::move(fd.error())}};
        (void)copy.try_send(std::move(failed));
        return;
      }
      ::close(*fd);
      v::model::event::EngineEvent done =
          v::model::event::engine_event::TunnelConfigured{config, revision};
      (void)copy.try_send(std::move(done));
    });
  }
}

class DataPlane final : public vs::GenerationDataPlane {
 public:
  DataPlane(std::shared_ptr<v::model::platform::Platform> platform, vs::SocketAddr bind,
            std::shared_ptr<ScriptedDataPlaneLog> log)
      : platform_(std::move(platform)), bind_(bind), log_(std::move(log)) {}
  // Gives back the count taken in prepare_shared_udp, so `sockets_open` returns to zero once every
  // data plane is destroyed.
  ~DataPlane() override {
    if (fd_ >= 0) {
      ::close(fd_);
      --log_->sockets_open;
    }
  }

  tl::expected<void, v::model::error::Error> prepare_shared_udp() override {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0)
      return tl::unexpected(v::model::error::Transient{"protected shared UDP preparation failed"});
    // Counted as soon as the descriptor exists: if protecting or binding fails below, `fd_` stays
    // set and the destructor still closes and uncounts it.
    ++log_->sockets_open;
    if (!platform_->protect_socket(fd_)) {
      return tl::unexpected(v::model::error::Transient{"protected shared UDP preparation failed"});
    }
    auto address = bind_;
    address.port = 0;
    sockaddr_storage ss{};
    const auto len = address.to_sockaddr(ss);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      return tl::unexpected(v::model::error::Transient{"protected shared UDP preparation failed"});
    }
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &local_len);
    local_ = *vs::SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&local));
    return {};
  }
  int shared_udp_fd() const override { return fd_; }
  vs::SocketAddr shared_udp_local() const override { return local_; }
  std::unique_ptr<v::engine::lifecycle::EngineSubsystems> take_engine_subsystems() override {
    return std::make_unique<v::engine::lifecycle::StubSubsystems>();
  }
  tl::expected<std::unique_ptr<vs::GenerationIo>, v::model::error::Error> spawn_io(
      const asio::any_io_executor& executor, v::engine::EngineHandle engine,
      async::Receiver<v::model::event::EngineCommand> commands,
      vs::IoRuntimeInputs inputs) override {
    {
      // `home_relay` stays empty unless there is both an adapter and a manager behind it.
      ScriptedDataPlaneLog::Started started{inputs.direct, local_, inputs.authorized_relays, {}};
      if (inputs.relay_adapter) {
        if (auto* manager = inputs.relay_adapter->manager()) {
          started.home_relay = manager->home_dial_url();
        }
      }
      std::lock_guard lock(log_->mutex);
      log_->started.push_back(std::move(started));
    }
    // Raised after the entry is stored, so a test that sees `spawned` at 2 finds at least two
    // entries in `started`.
    ++log_->spawned;
    auto receiver =
        std::make_shared<async::Receiver<v::model::event::EngineCommand>>(std::move(commands));
    auto pump = async::spawn(executor, run_pump(std::move(engine), receiver, platform_, log_));
    return std::make_unique<Io>(std::move(pump), log_);
  }

 private:
  std::shared_ptr<v::model::platform::Platform> platform_;
  vs::SocketAddr bind_;
  std::shared_ptr<ScriptedDataPlaneLog> log_;
  int fd_ = -1;
  vs::SocketAddr local_;
};

}  // namespace

// Takes no lock, so no start() may run at the same time.
ScriptedDataPlaneLog::Configurers::~Configurers() {
  for (auto& thread : threads_) {
    // A configurer dropping the last share of the log is at its own end and cannot join itself.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

void ScriptedDataPlaneLog::Configurers::start(std::function<void()> body) {
  // Pumps of several generations can share one log and start threads at once. Finished threads
  // stay in the list until the log goes.
  std::lock_guard lock(mutex_);
  threads_.emplace_back(std::move(body));
}

vs::DataPlaneFactory scripted_data_plane(std::shared_ptr<ScriptedDataPlaneLog> log) {
  return [log](std::shared_ptr<v::model::platform::Platform> platform,
               vs::SocketAddr bind) -> std::unique_ptr<vs::GenerationDataPlane> {
    return std::make_unique<DataPlane>(std::move(platform), bind, log);
  };
}

}  // namespace support
