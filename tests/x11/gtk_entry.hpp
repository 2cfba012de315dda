#pragma once

// A GTK 3 text entry in a process of its own (gtk_entry.py): what an ordinary program
// receives from the keyboard, read back as text. Stopped and resumed by PID.

#include <chrono>
#include <string>
#include <thread>

#include "support/line_process.hpp"

namespace tovalin::testing {

class GtkEntry {
 public:
  explicit GtkEntry(const char* script)
      : process_({"/usr/bin/python3", script}),
        ready_(process_.read_line(std::chrono::seconds(20)) == "ready") {}

  bool ready() const { return ready_; }
  pid_t pid() const { return process_.pid(); }

  std::string text() { return ask("text"); }
  void clear() { ask("clear"); }

  // Polls until the text equals `want` or `timeout` passed; gives the last text read.
  std::string text_when(const std::string& want,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::string got = text();
    while (got != want && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      got = text();
    }
    return got;
  }

 private:
  std::string ask(const std::string& command) {
    if (!process_.say(command)) return {};
    return process_.read_line(std::chrono::seconds(5)).value_or("");
  }

  LineProcess process_;
  bool ready_ = false;
};

}  // namespace tovalin::testing
