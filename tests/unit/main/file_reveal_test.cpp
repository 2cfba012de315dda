#include "platform/file_reveal.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tovalin {
namespace {

namespace fs = std::filesystem;

// Without a file manager on the bus the folder is opened by xdg-open, found on PATH; here
// a stand-in that writes down the arguments it was given, one a line.
class FileRevealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovalin-reveal-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so the buffer must be writable and the returned path
    // is the unique directory.
    dir_ = mkdtemp(tmpl);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // No bus can be reached at this address, so a reveal here always ends up at the xdg-open
    // fallback.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    fs::create_directories(dir_ / "bin");
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // The script writes to args.tmp and then renames it to args, so args_seen never reads a
  // half-written list.
  void install_opener() {
    fs::path script = dir_ / "bin" / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > "
                          << (dir_ / "args.tmp").string() << "\n/bin/mv "
                          << (dir_ / "args.tmp").string() << " " << (dir_ / "args").string()
                          << "\n";
    // owner_all gives the script execute permission; without it the search on PATH would pass over
    // it.
    fs::permissions(script, fs::perms::owner_all);
  }
  std::string args_seen() {
    // 600 polls of 50 ms wait up to 30 seconds; if args never appears the empty read fails the
    // comparison.
    for (int i = 0; i < 600 && !fs::exists(dir_ / "args"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ifstream in(dir_ / "args");
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Runs the main context, as the event loop would, until the reveal has finished.
  static std::optional<std::string> reveal(const std::string& path) {
    // The outer optional is empty until the callback runs; the inner one is empty on success and
    // holds the error text otherwise.
    std::optional<std::optional<std::string>> result;
    FileReveal::Create()->reveal(path, [&](std::optional<std::string> e) { result = e; });
    // The callback must not run inside reveal itself, only from the main context.
    EXPECT_FALSE(result) << "answered before the event loop ran";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!result && std::chrono::steady_clock::now() < end) {
      // With may_block FALSE the iteration returns false when nothing was dispatched, so a short
      // sleep keeps the loop from spinning.
      if (!g_main_context_iteration(nullptr, FALSE)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    EXPECT_TRUE(result) << "never answered";
    // On timeout the text "never answered" is returned as if it were an error, so the caller's
    // equality check fails too.
    return result.value_or("never answered");
  }

  fs::path dir_;
  std::string old_path_;
};

// A program started for a test whose first output line says it is ready; stopped by PID.
class Helper {
 public:
  explicit Helper(std::vector<std::string> argv) {
    int out[2];
    // If the pipe cannot be made, pid_ stays -1 and line_ stays empty, which the callers treat as
    // not started.
    if (pipe(out) != 0) return;
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // The child's stdout becomes the pipe's write end, so its first printed line reaches line_.
      dup2(out[1], 1);
      close(out[0]);
      execv(args[0], args.data());
      // If exec fails, the child exits without writing, and the parent reads end of file with an
      // empty line.
      _exit(127);
    }
    // The parent closes its copy of the write end so the read sees end of file once the child
    // closes its own.
    close(out[1]);
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line_ += c;
    close(out[0]);
  }
  ~Helper() {
    if (pid_ > 0) {
      // SIGTERM then waitpid, so the child is reaped and no zombie is left behind.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& line() const { return line_; }

 private:
  pid_t pid_ = -1;
  std::string line_;
};

// A private session bus with no services of its own, for the whole suite.
class FileRevealOnABus : public FileRevealTest {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps suites running at the same time from sharing a config file.
    config_ = fs::temp_directory_path() / ("tovalin-bus-" + std::to_string(getpid()) + ".conf");
    std::ofstream(config_) << "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                              "<auth>EXTERNAL</auth><policy context=\"default\">"
                              "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                              "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                              "</busconfig>\n";
    // --print-address=1 writes the bus address to stdout as the first line, which becomes both the
    // readiness signal and the address used by SetUp.
    bus_ = new Helper({"/usr/bin/dbus-daemon", "--config-file=" + config_.string(), "--nofork",
                       "--print-address=1"});
  }
  static void TearDownTestSuite() {
    // The process's shared connection would end the process when the bus goes away.
    if (GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(c, FALSE);
      g_object_unref(c);
    }
    delete bus_;
    bus_ = nullptr;
    fs::remove(config_);
  }
  void SetUp() override {
    FileRevealTest::SetUp();
    // An empty first line means the daemon never printed its address.
    if (bus_->line().empty()) GTEST_SKIP() << "dbus-daemon did not start";
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_->line().c_str(), 1);
    install_opener();
    setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
  }

  static Helper* bus_;
  static fs::path config_;
};

Helper* FileRevealOnABus::bus_ = nullptr;
fs::path FileRevealOnABus::config_;

TEST_F(FileRevealTest, OpensTheFolderWithThePathAsOneArgumentNeverThroughAShell) {
  install_opener();
  setenv("PATH", (dir_ / "bin").c_str(), 1);
  // The folder name holds characters that a shell would treat as command substitution; through a
  // shell they would create pwned files in the working directory.
  std::string folder = (dir_ / "a b;$(touch pwned)`touch pwned2`").string();
  auto error = reveal(folder + "/report.txt");
  EXPECT_EQ(error, std::nullopt);
  // One line means the whole folder path, spaces included, arrived as a single argument.
  EXPECT_EQ(args_seen(), folder + "\n");
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists("pwned2"));
}

TEST_F(FileRevealTest, GivesTheSystemsErrorWhenNoOpenerCanStart) {
  // The bin directory is empty here, because install_opener was not called, so starting xdg-open
  // fails.
  setenv("PATH", (dir_ / "bin").c_str(), 1);
  auto error = reveal("/tmp/some/file.txt");
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("xdg-open"), std::string::npos) << *error;
}

TEST_F(FileRevealOnABus, AsksTheFileManagerAndWaitsForNoSlowAnswer) {
  const fs::path record = dir_ / "shown";
  Helper manager({"/usr/bin/python3", TOVALIN_FILE_MANAGER1, "3000", record.string()});
  ASSERT_EQ(manager.line(), "ready");
  EXPECT_EQ(reveal("/tmp/dl/report.txt"), std::nullopt);
  std::ifstream in(record);
  std::string uri;
  std::getline(in, uri);
  EXPECT_EQ(uri, "file:///tmp/dl/report.txt");
  // fs::exists is checked without waiting, so this only catches a folder opener that ran before
  // reveal answered.
  EXPECT_FALSE(fs::exists(dir_ / "args")) << "the folder was opened as well";
}

TEST_F(FileRevealOnABus, OpensTheFolderWhenNoFileManagerServesTheBus) {
  EXPECT_EQ(reveal("/tmp/dl/report.txt"), std::nullopt);
  // The reported folder is the parent of the file, with no trailing slash.
  EXPECT_EQ(args_seen(), "/tmp/dl\n");
}

}  // namespace
}  // namespace tovalin
