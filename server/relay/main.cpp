// tovalin-relay: the relay server's command line.

#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "server.hpp"

namespace {

// Printed to stdout by --help and to stderr after every command-line error.
constexpr std::string_view USAGE =
    "usage: tovalin-relay [options]\n"
    "  --listen ADDR:PORT   address to serve on (default 127.0.0.1:8080; port 0 picks one)\n"
    "  --state DIR          where registrations are kept (default\n"
    "                       $XDG_STATE_HOME/tovalin-relay, else ~/.local/state/tovalin-relay)\n"
    "  --tls-cert FILE      certificate chain (PEM); with --tls-key serves https and wss\n"
    "  --tls-key FILE       private key (PEM)\n"
    "  --downloads DIR      folder holding tovalin.dmg (served at /mac) and\n"
    "                       tovalin-setup.exe (served at /windows)\n"
    "  --expire-days N      free a registration whose host has not connected for N days\n"
    "                       (default 90); its host then registers anew\n"
    "  --unauthenticated-per-address N\n"
    "                       connections not yet authenticated from one address (an IPv6\n"
    "                       address counted by its /64; default 64); more are refused\n"
    "  --unauthenticated-total N\n"
    "                       such connections in all (default 2048, lowered to fit the\n"
    "                       descriptor limit); when all are taken, the oldest of the\n"
    "                       busiest address is closed to make room\n"
    "  --help               this text\n"
    "The relay hands out the 900 computer IDs 100 to 999; when all are taken, registration\n"
    "answers 503 until one expires. One relay at a time may use a state folder.\n";

// Test-only: shortens the wait for the host's answer.
constexpr std::string_view CONSENT_TIMEOUT_OPTION = "--consent-timeout-ms";
// Test-only: sets both caps on unauthenticated connections, for many clients on one address.
constexpr std::string_view UNAUTHENTICATED_OPTION = "--unauthenticated-max";
// Set separately by these two options; UNAUTHENTICATED_OPTION sets both caps at once.
constexpr std::string_view PER_ADDRESS_OPTION = "--unauthenticated-per-address";
constexpr std::string_view TOTAL_OPTION = "--unauthenticated-total";
// Distinct from the 1 returned when the relay cannot be created.
constexpr int EXIT_USAGE = 2;

// XDG_STATE_HOME counts only when set and non-empty. Otherwise the folder goes under HOME, or
// under the current directory when HOME is unset or empty.
std::filesystem::path default_state_dir() {
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg) {
    return std::filesystem::path(xdg) / "tovalin-relay";
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : ".") / ".local" / "state" / "tovalin-relay";
}

// A whole number from 1 up to a million, written plainly.
std::optional<int> positive(const std::string& text) {
  constexpr long MAX = 1'000'000;
  char* end = nullptr;
  errno = 0;
  // Setting errno to zero beforehand lets an out-of-range strtol be told apart from success.
  const long n = std::strtol(text.c_str(), &end, 10);
  // The first-character test rejects the leading spaces and signs strtol would accept, and *end
  // rejects trailing text. So "+5", " 5", "12x" and "0" fail, while "007" gives 7.
  if (text.empty() || text[0] < '0' || text[0] > '9' || *end || errno || n <= 0 || n > MAX)
    return std::nullopt;
  return static_cast<int>(n);
}

int usage_error(const std::string& message) {
  // USAGE is a string_view with no terminating null, so it is printed with an explicit length.
  std::fprintf(stderr, "tovalin-relay: %s\n%.*s", message.c_str(), static_cast<int>(USAGE.size()),
               USAGE.data());
  return EXIT_USAGE;
}

// Services are usually started with a low soft limit on descriptors; every connection needs
// one, so the relay takes all that the hard limit allows.
void raise_descriptor_limit() {
  rlimit files{};
  // Returns without change when the limit cannot be read or the soft limit already equals the hard
  // one; a failing setrlimit is ignored.
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
}

}  // namespace

int main(int argc, char** argv) {
  // Raised first, before any socket or file is opened.
  raise_descriptor_limit();
  tovalin::relay::RelayOptions options;
  std::optional<std::filesystem::path> state;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fwrite(USAGE.data(), 1, USAGE.size(), stdout);
      return 0;
    }
    // Every remaining option takes a value. A last argument is refused here, while an unknown
    // option followed by something is refused only after that value is consumed.
    if (i + 1 >= argc) return usage_error("unknown option or missing value: " + std::string(arg));
    const std::string value = argv[++i];
    if (arg == "--listen") {
      options.listen = value;
    } else if (arg == "--state") {
      state = value;
    } else if (arg == "--tls-cert") {
      options.tls_cert = value;
    } else if (arg == "--tls-key") {
      options.tls_key = value;
    } else if (arg == "--downloads") {
      options.downloads = value;
    } else if (arg == "--expire-days") {
      const auto days = positive(value);
      if (!days) return usage_error("bad value for " + std::string(arg));
      options.expire_days = *days;
    } else if (arg == UNAUTHENTICATED_OPTION) {
      const auto n = positive(value);
      if (!n) return usage_error("bad value for " + std::string(arg));
      options.unauthenticated_per_address = static_cast<std::size_t>(*n);
      options.unauthenticated_total = static_cast<std::size_t>(*n);
    } else if (arg == PER_ADDRESS_OPTION || arg == TOTAL_OPTION) {
      const auto n = positive(value);
      if (!n) return usage_error("bad value for " + std::string(arg));
      auto& cap = arg == TOTAL_OPTION ? options.unauthenticated_total
                                      : options.unauthenticated_per_address;
      cap = static_cast<std::size_t>(*n);
    } else if (arg == CONSENT_TIMEOUT_OPTION) {
      const auto ms = positive(value);
      if (!ms) return usage_error("bad value for " + std::string(arg));
      options.consent_timeout = std::chrono::milliseconds(*ms);
    } else {
      return usage_error("unknown option: " + std::string(arg));
    }
  }
  // The default folder is computed only when --state was not given.
  options.state_dir = state ? *state : default_state_dir();

  std::string error;
  auto relay = tovalin::relay::Relay::create(std::move(options), &error);
  if (!relay) {
    std::fprintf(stderr, "tovalin-relay: %s\n", error.c_str());
    return 1;
  }

  // Signals are watched on their own small loop so the relay's loop stays its own.
  boost::asio::io_context signals_ioc;
  boost::asio::signal_set signals(signals_ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    // Runs on the signal thread. A cancelled wait reports an error code and does nothing.
    if (!ec) relay->stop();
  });
  std::thread signal_thread([&] { signals_ioc.run(); });

  // Printed only after creation succeeded, using the address the relay reports instead of the
  // --listen text.
  std::fprintf(stderr, "tovalin-relay: listening on %s\n", relay->local_address().c_str());
  // Flushed before run() takes over the thread.
  std::fflush(stderr);
  relay->run();

  // The handler captures relay and signals by reference, so the wait is cancelled, its loop
  // stopped and the thread joined before those locals are destroyed.
  signals.cancel();
  signals_ioc.stop();
  signal_thread.join();
  std::fprintf(stderr, "tovalin-relay: stopped\n");
  return 0;
}
