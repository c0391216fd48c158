// The facade's session over the connected session runner: every call of the port forwarded to
// the runner's session and its shared control. The core library builds these unless a test
// installs its own session builder.
#pragma once

#include <memory>

#include "core/client/facade/session_port.h"
#include "core/virarov/session/session.h"

namespace orvane::facade {

// A session of the runner built from the client's inputs. The login material is left empty:
// the device signs in by its key alone (registration and setup keys belong to authentication).
std::shared_ptr<Session> make_connected_session(
    SessionInputs inputs, virarov::session::SessionEnvironment environment = {});

// The same builder as a factory, for install_session_factory.
SessionFactory connected_session_factory(virarov::session::SessionEnvironment environment = {});

// The runner's session behind a facade session built here, for tests and benches; null for any
// other session.
std::shared_ptr<virarov::session::Session> runner_session(const std::shared_ptr<Session>& session);

}  // namespace orvane::facade
