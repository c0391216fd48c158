// The process-wide runtime on which the core's asynchronous calls run as tasks.
#pragma once

#include <boost/asio/io_context.hpp>

namespace orvane::ffi {

// Started on first use with its worker threads ("orvane-core"); lives until the process ends.
boost::asio::io_context& core_runtime();

}  // namespace orvane::ffi
