/*
 * Runs the relay link's reconnect loop. run_relay checks whether access is on, runs one
 * relay_session, records its error and the offline state, then waits for a settings change or
 * RECONNECT_DELAY. relay_session registers only when no id is stored, rereads the settings, and
 * opens the WebSocket only if access is still on and the server unchanged.
 */
#include "net/relay_link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <iostream>

#include "net/link_open.hpp"
#include "net/link_register.hpp"
#include "net/link_wake.hpp"

namespace tovalin {

namespace asio = boost::asio;
using link::Clock;

std::string ws_url(std::string_view base, std::string_view path) {
  std::string url(base);
  if (auto at = url.find("https://"); at != std::string::npos) url.replace(at, 8, "wss://");
  if (auto at = url.find("http://"); at != std::string::npos) url.replace(at, 7, "ws://");
  url.append(path);
  return url;
}

asio::awaitable<LinkResult> register_host(std::shared_ptr<Host> host,
                                          asio::thread_pool::executor_type blocking,
                                          LinkTimeouts timeouts) {
  const std::string server = host->config_copy().server;
  auto end = co_await link::register_at(host, server, blocking, timeouts);
  // An empty answer from register_at counts as success: LinkResult{} is nullopt.
  co_return end ? end->result : LinkResult{};
}

asio::awaitable<LinkResult> relay_session(std::shared_ptr<Host> host, const RelayDeps& deps) {
  const Config at_start = host->config_copy();
  // Only the id decides: a stored id without a secret is used as it is.
  if (!at_start.id) {
    auto end = co_await link::register_at(host, at_start.server, deps.blocking, deps.timeouts);
    // Without an end, registration was cut short; the settings check below then decides.
    if (end) co_return end->result;
  }
  const Config c = host->config_copy();
  // Changed while registering: the stored wake-up starts the next session at once.
  if (!c.enabled || c.server != at_start.server) co_return std::nullopt;
  co_return co_await link::open_and_serve(host, deps, c);
}

asio::awaitable<void> run_relay(std::shared_ptr<Host> host, RelayDeps deps) {
  for (;;) {
    if (!host->config_copy().enabled) {
      host->update(change::offline());
      co_await link::wait_changed(*host, std::nullopt);
      continue;
    }
    LinkResult result;
    try {
      result = co_await relay_session(host, deps);
    } catch (const std::exception& e) {
      // An exception becomes the session's error text, so the loop survives it and reconnects.
      result = e.what();
    }
    if (result) host->update(change::set_error(*result));
    // Offline is set after every session, including one that ended with success.
    host->update(change::offline());
    co_await link::wait_changed(*host, Clock::now() + RECONNECT_DELAY);
  }
}

void spawn_run_relay(asio::any_io_executor ex, std::shared_ptr<Host> host, RelayDeps deps) {
  // The strand serializes the loop's steps, which relay_session requires.
  asio::co_spawn(asio::make_strand(ex), run_relay(std::move(host), std::move(deps)),
                 [](std::exception_ptr e) {
                   // The loop is not restarted here; its stop is only reported.
                   if (e) std::cerr << "relay: the relay link stopped\n";
                 });
}

}  // namespace tovalin
