#pragma once

// Starts a private Xvfb for a test on a free display number and stops it by PID.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace tovalin::testing {

class Xvfb {
 public:
  // geometry like "1920x1080x24"; `extra` goes to the server's command line after the
  // usual arguments (e.g. {"-extension", "MIT-SHM"}); `display` is the display number to
  // take, or -1 for the first free one. ok() is false when Xvfb is missing or failed.
  explicit Xvfb(const std::string& geometry = "1920x1080x24",
                const std::vector<std::string>& extra = {}, int display = -1) {
    int fds[2];
    if (pipe(fds) != 0) return;
    // Built before fork: the child of a threaded process must not allocate.
    std::vector<std::string> args = {"Xvfb",     "-displayfd", std::to_string(fds[1]),
                                     "-screen",  "0",          geometry,
                                     "-noreset", "-nolisten",  "tcp"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (display >= 0) args.insert(args.begin() + 1, ":" + std::to_string(display));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) {
        dup2(devnull, 1);
        dup2(devnull, 2);
      }
      execvp("Xvfb", argv.data());
      _exit(127);
    }
    close(fds[1]);
    if (pid_ < 0) {
      close(fds[0]);
      return;
    }
    std::string num;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') num += c;
    close(fds[0]);
    if (num.empty()) {
      stop();
      return;
    }
    display_ = ":" + num;
  }
  ~Xvfb() { stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

  // Sets DISPLAY for this process (and the programs it starts).
  void export_display() const { setenv("DISPLAY", display_.c_str(), 1); }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
      pid_ = -1;
    }
    display_.clear();
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Runs a shell-free command line (argv) to completion and gives its standard output.
inline std::string run_capture(const std::vector<std::string>& argv, int* status = nullptr) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

}  // namespace tovalin::testing
