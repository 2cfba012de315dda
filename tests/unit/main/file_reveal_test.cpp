#include "platform/file_reveal.hpp"

#include <gtest/gtest.h>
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
    dir_ = mkdtemp(tmpl);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    fs::create_directories(dir_ / "bin");
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  void install_opener() {
    fs::path script = dir_ / "bin" / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > "
                          << (dir_ / "args.tmp").string() << "\n/bin/mv "
                          << (dir_ / "args.tmp").string() << " " << (dir_ / "args").string()
                          << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  std::string args_seen() {
    for (int i = 0; i < 600 && !fs::exists(dir_ / "args"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ifstream in(dir_ / "args");
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  std::string old_path_;
};

TEST_F(FileRevealTest, OpensTheFolderWithThePathAsOneArgumentNeverThroughAShell) {
  install_opener();
  setenv("PATH", (dir_ / "bin").c_str(), 1);
  std::string folder = (dir_ / "a b;$(touch pwned)`touch pwned2`").string();
  auto error = FileReveal::Create()->reveal(folder + "/report.txt");
  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(args_seen(), folder + "\n");
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists("pwned2"));
}

TEST_F(FileRevealTest, GivesTheSystemsErrorWhenNoOpenerCanStart) {
  setenv("PATH", (dir_ / "bin").c_str(), 1);
  auto error = FileReveal::Create()->reveal("/tmp/some/file.txt");
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("xdg-open"), std::string::npos) << *error;
}

}  // namespace
}  // namespace tovalin
