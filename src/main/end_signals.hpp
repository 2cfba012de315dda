#pragma once

// Ending the event loop from outside: SIGTERM, SIGINT and SIGHUP.

#include <functional>
#include <utility>

namespace tovalin {

// Installs handlers for SIGTERM, SIGINT and SIGHUP. The handler itself runs `at_signal`
// at once, on whatever thread takes the signal, so that its work is done whether the loop
// is busy, not yet running or already ended; `at_signal` must be async-signal-safe. Then
// `on_signal` gets the signal's number on the default main context. Main thread, once;
// false when the handlers could not be installed.
bool watch_end_signals(std::function<void(int signo)> on_signal, void (*at_signal)());

}  // namespace tovalin
