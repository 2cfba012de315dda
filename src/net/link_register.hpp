#pragma once

// Registration with the relay: POST "/api/register" and the reply's id and secret.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <string>

#include "net/link_common.hpp"

namespace tovalin::link {

// Registers at `server` and stores and saves the reply while `server` is still the
// configured one. Runs the request on `blocking`; a settings change that makes it
// pointless stops it. Must run on the session's strand.
asio::awaitable<Step> register_at(std::shared_ptr<Host> host, std::string server,
                                  asio::thread_pool::executor_type blocking, LinkTimeouts timeouts);

}  // namespace tovalin::link
