#pragma once

// Opening the host WebSocket: URL, connection, TLS and the upgrade, each within its
// time limit and cut short by a settings change that makes it pointless.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "net/link_common.hpp"

namespace tovalin::link {

// Opens the host WebSocket for the settings `c` and, once it is open, runs the message
// loop on it. Must run on the session's strand.
asio::awaitable<LinkResult> open_and_serve(std::shared_ptr<Host> host, const RelayDeps& deps,
                                           Config c);

}  // namespace tovalin::link
