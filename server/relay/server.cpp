/*
 * Builds and runs the relay. create checks the listen address, takes the state lock, opens the
 * registry, loads TLS and the embedded pages, and binds the acceptor; any failure returns nullptr
 * and releases what was already taken. run starts three coroutines on the one event loop: the
 * accept loop, the seen/expiry sweep and the broken-peer watch. The accept loop lets a connection
 * in only if it gets a ticket from the unauthenticated count. serve_socket then tunes the socket,
 * does the TLS handshake when TLS is set, and passes socket and ticket to serve_http.
 */
#include "server.hpp"

#include <netinet/tcp.h>
#include <sys/resource.h>

#include <charconv>
#include <cstdio>

#include "relay_impl.hpp"

#ifdef TOVALIN_HAVE_ASSETS
#include "app/assets.hpp"
#endif

namespace tovalin::relay {

using namespace std::chrono_literals;

namespace {

// A handshake that is not done in this time fails, and serve_socket drops the connection and its
// ticket.
constexpr auto TLS_HANDSHAKE_TIMEOUT = 15s;
// Descriptors kept out of the connection caps: the listening socket, state files, the log.
constexpr std::size_t RESERVED_DESCRIPTORS = 64;
// Floor for the total cap, even when the descriptor limit leaves less room than this.
constexpr std::size_t MIN_UNAUTHENTICATED = 16;
// Pause after a failed accept before trying again.
constexpr auto ACCEPT_RETRY = 100ms;
// What a connection beyond the caps gets before it is closed; plain text only.
constexpr std::string_view TOO_MANY_CONNECTIONS =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

std::string display_ip(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

// Splits at the last colon so IPv6 hosts keep their colons, and strips brackets: "[::1]:8080"
// gives host "::1" and port 8080. Only literal addresses parse, since make_address does no name
// lookup. A missing colon, an empty, non-numeric or trailing-junk port, or a port above 65535
// gives nullopt.
std::optional<tcp::endpoint> parse_listen(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return std::nullopt;
  }
  beast::error_code aec;
  auto address = asio::ip::make_address(std::string(host), aec);
  if (aec) return std::nullopt;
  return tcp::endpoint(address, static_cast<unsigned short>(port));
}

// The caps on unauthenticated connections that the descriptor limit leaves room for: hosts
// and admitted viewers may need two per computer ID, and the unauthenticated get what is left,
// but at least half.
std::pair<std::size_t, std::size_t> connection_caps(const RelayOptions& o) {
  std::size_t total = o.unauthenticated_total;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    const std::size_t soft = files.rlim_cur;
    const std::size_t room = soft > RESERVED_DESCRIPTORS ? soft - RESERVED_DESCRIPTORS : 0;
    const std::size_t paired = 2 * (std::size_t{o.last_id} - o.first_id + 1);
    // Example: soft limit 1024 gives room 960; IDs 100..999 give paired 1800, so room minus paired
    // is 0 and share is 480; total becomes min(2048, max(480, 16)) = 480. If getrlimit fails or
    // there is no limit, the configured total stays.
    const std::size_t share = std::max(room / 2, room > paired ? room - paired : 0);
    total = std::min(total, std::max(share, MIN_UNAUTHENTICATED));
  }
  // The per-address cap never exceeds the total cap.
  return {std::min(o.unauthenticated_per_address, total), total};
}

}  // namespace

// Builds the whole line first (the extra 3 bytes are ": " and the line feed), writes it with one
// fwrite and flushes so it shows at once.
void log_to_stderr(std::string_view line) {
  std::string out;
  out.reserve(line.size() + SERVER_NAME.size() + 3);
  out.append(SERVER_NAME).append(": ").append(line).append("\n");
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

// Completion handler for every co_spawn. A null pointer means the coroutine ended normally. An
// exception is logged here and not rethrown, so one failing connection does not stop ioc.run().
void swallow(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log_to_stderr(std::string("internal error: ") + ex.what());
  } catch (...) {
    log_to_stderr("internal error");
  }
}

Relay::Impl::Impl(RelayOptions o, Registry r, StateLock lock)
    : options(std::move(o)),
      state_lock(std::move(lock)),
      registry(std::move(r)),
      guard(options.guess),
      register_limit(options.register_max, options.register_window),
      unauthenticated(connection_caps(options).first, connection_caps(options).second),
      acceptor(ioc) {
  // Fills in defaults so later code can call log and today without checking.
  if (!options.log) options.log = log_to_stderr;
  if (!options.today) options.today = current_day;
}

asio::awaitable<void> Relay::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    // The acceptor was closed or cancelled, so the loop ends.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning.
      asio::steady_timer pause(ioc, ACCEPT_RETRY);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    beast::error_code rec;
    const auto remote = socket.remote_endpoint(rec);
    // The peer left before its address could be read; the socket closes when it goes out of scope.
    if (rec) continue;
    // Counted by address key and descriptor. The ticket then goes with the connection to
    // serve_http and the WebSocket peer.
    auto ticket = unauthenticated.take(address_key(remote.address()), socket.native_handle());
    if (!ticket) {
      // Refused before anything is read or kept: one attempt to say so, never a wait.
      if (!tls) {
        socket.non_blocking(true, rec);
        socket.write_some(asio::buffer(TOO_MANY_CONNECTIONS), rec);
        socket.shutdown(tcp::socket::shutdown_send, rec);
      }
      continue;
    }
    // Each connection runs in its own coroutine; its exceptions go to swallow.
    asio::co_spawn(ioc, serve_socket(std::move(socket), std::move(ticket)), swallow);
  }
}

asio::awaitable<void> Relay::Impl::serve_socket(tcp::socket socket,
                                                ConnectionCount::Ticket ticket) {
  beast::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) co_return;
  // Option errors are ignored: no_delay turns off Nagle batching, and TCP_NOTSENT_LOWAT limits how
  // much unsent data the kernel holds.
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_NOTSENT_LOWAT>(
                        UNSENT_KERNEL_BYTES),
                    ec);
  // The display form is for logs; the address key is what the limits count by.
  Client client{display_ip(remote.address()), address_key(remote.address())};
  if (tls) {
    TlsStream stream(beast::tcp_stream(std::move(socket)), *tls);
    beast::get_lowest_layer(stream).expires_after(TLS_HANDSHAKE_TIMEOUT);
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
    if (hec) co_return;
    co_await serve_http(std::move(stream), std::move(client), std::move(ticket));
  } else {
    co_await serve_http(PlainStream(std::move(socket)), std::move(client), std::move(ticket));
  }
}

Relay::Relay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Relay::~Relay() {
  if (!impl_) return;
  // run returns, and wind_up runs there after the loop stops.
  impl_->ioc.stop();
  // Pairings first, then the event loop with the coroutines that still hold peers.
  impl_->hosts.clear();
}

// error must not be null. The listen address is checked before the lock is taken, and the lock is
// taken before the registry is opened.
std::unique_ptr<Relay> Relay::create(RelayOptions options, std::string* error) {
  const auto endpoint = parse_listen(options.listen);
  if (!endpoint) {
    *error = "invalid listen address " + options.listen;
    return nullptr;
  }
  auto lock = StateLock::take(options.state_dir, error);
  if (!lock) return nullptr;
  // Impl's default for today does not exist yet, so the fallback is applied here.
  const Day today = options.today ? options.today() : current_day();
  auto registry =
      Registry::open(options.state_dir, error, options.first_id, options.last_id, today);
  if (!registry) return nullptr;
  auto impl = std::make_unique<Impl>(std::move(options), std::move(*registry), std::move(*lock));

  // A certificate without a key, or a key without a certificate, is refused.
  if (impl->options.tls_cert || impl->options.tls_key) {
    if (!impl->options.tls_cert || !impl->options.tls_key) {
      *error = "--tls-cert and --tls-key go together";
      return nullptr;
    }
    impl->tls.emplace(ssl::context::tls_server);
    beast::error_code ec;
    // Allows TLS 1.2 and later only. An error here is overwritten by the next call and goes
    // unreported.
    impl->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                               ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                               ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                           ec);
    impl->tls->use_certificate_chain_file(impl->options.tls_cert->string(), ec);
    if (ec) {
      *error = "cannot load certificate " + impl->options.tls_cert->string() + ": " + ec.message();
      return nullptr;
    }
    impl->tls->use_private_key_file(impl->options.tls_key->string(), ssl::context::pem, ec);
    if (ec) {
      *error = "cannot load key " + impl->options.tls_key->string() + ": " + ec.message();
      return nullptr;
    }
  }

#ifdef TOVALIN_HAVE_ASSETS
  // pages maps a name to its MIME type and body; assets with no body are skipped.
  for (const EmbeddedAsset* asset : embedded_assets().iter()) {
    auto body = embedded_assets().get(asset->key);
    if (!body) continue;
    // Keys are file names, with or without a leading "/".
    std::string_view name = asset->key;
    if (name.starts_with('/')) name.remove_prefix(1);
    impl->pages.emplace(std::string(name),
                        std::pair{std::string(asset->mime), std::string(as_text(*body))});
  }
#endif

  beast::error_code ec;
  auto& acceptor = impl->acceptor;
  // Each step runs only if the one before it succeeded, so the first error is the one reported.
  // reuse_address lets a restart bind a port that still has connections in TIME_WAIT.
  acceptor.open(endpoint->protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(*endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot listen on " + impl->options.listen + ": " + ec.message();
    return nullptr;
  }
  return std::unique_ptr<Relay>(new Relay(std::move(impl)));
}

std::string Relay::local_address() const {
  beast::error_code ec;
  const auto ep = impl_->acceptor.local_endpoint(ec);
  // IPv6 is bracketed so parse_listen can read the result back.
  if (ep.address().is_v6())
    return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// With port 0 in the listen address, this is the port the system chose.
std::uint16_t Relay::port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void Relay::run() {
  // Nothing spawned here runs until ioc.run() below.
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), swallow);
  asio::co_spawn(impl_->ioc, impl_->sweep_loop(), swallow);
  asio::co_spawn(impl_->ioc, impl_->broken_watch(), swallow);
  // Days given to a file from before they were kept are written, so that a restart does not
  // give them again; a failing disk is retried.
  if (impl_->registry.needs_save()) impl_->registry_changed();
  impl_->log("up to ", std::to_string(impl_->unauthenticated.total_max()),
             " unauthenticated connections, ", std::to_string(impl_->unauthenticated.per_address()),
             " per address");
  // Returns after stop(); wind_up then saves whatever is still unsaved.
  impl_->ioc.run();
  impl_->wind_up();
}

void Relay::stop() { impl_->ioc.stop(); }

}  // namespace tovalin::relay
