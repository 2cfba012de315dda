#pragma once

// A GTK 3 text entry in a process of its own (gtk_entry.py): what an ordinary program
// receives from the keyboard, read back as text. Stopped and resumed by PID.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace tovalin::testing {

class GtkEntry {
 public:
  explicit GtkEntry(const char* script) {
    int in[2], out[2];
    if (pipe(in) != 0) return;
    if (pipe(out) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execl("/usr/bin/python3", "python3", script, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    ready_ = read_line(std::chrono::seconds(20)) == "ready";
  }
  ~GtkEntry() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) {
      kill(pid_, SIGCONT);
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  GtkEntry(const GtkEntry&) = delete;
  GtkEntry& operator=(const GtkEntry&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }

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
    const std::string line = command + "\n";
    if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    return read_line(std::chrono::seconds(5)).value_or("");
  }

  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::string line;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{from_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char c;
      if (read(from_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line += c;
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  bool ready_ = false;
};

}  // namespace tovalin::testing
