/*
 * Checks the XDG autostart entry. The Exec line must be quoted correctly, and the entry is written
 * machine-wide when allowed and per-user otherwise. disable removes both copies but skips a
 * machine-wide file that cannot be removed. is_enabled reads which entry is in force: the user
 * file overrides the system one, and Hidden=true or X-GNOME-Autostart-enabled=false disable it.
 * The fixture builds system and user folders under a temporary root, and permission tests run in a
 * forked child that drops root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/linux/autostart_xdg.hpp"

namespace tovalin {
namespace {

namespace fs = std::filesystem;

// Returns the whole file as text, or an empty string when it cannot be opened.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the parent folders first, so a test can write into a folder it has just removed files
// from.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Returns the first line starting with "Exec=", or an empty string when there is none.
std::string exec_line(const std::string& text) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Exec=", 0) == 0) return line;
  }
  return {};
}

// Runs `body` in a child process that may not write to folders it does not own: as root
// it becomes nobody, otherwise the test's own permission bits already refuse.
int run_unprivileged(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    // If dropping root fails, the child exits with 99, a code no test body returns.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Returns -1 when the child did not exit normally, for example after a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class XdgAutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp creates the folder for the owner only; opening all permission bits lets the
    // unprivileged child reach the folders beneath it.
    char tmpl[] = "/tmp/tovalin-autostart-XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::permissions(root_, fs::perms::all);
    system_ = root_ / "etc" / "xdg" / "autostart";
    user_ = root_ / "home" / "autostart";
    fs::create_directories(system_);
    fs::create_directories(user_);
    // The home and user folders are writable by everyone, so the dropped child can create the
    // per-user entry.
    fs::permissions(root_ / "home", fs::perms::all);
    fs::permissions(user_, fs::perms::all);
  }
  void TearDown() override {
    // Tests may leave the system folder read-only, so owner permissions are restored before
    // remove_all deletes its contents.
    fs::permissions(system_, fs::perms::owner_all);
    fs::remove_all(root_);
  }
  XdgAutostart make(const std::string& exe = "/usr/bin/tovalin") {
    return XdgAutostart("tovalin", exe, {"--hidden"}, system_, user_);
  }
  fs::path system_file() const { return system_ / "tovalin.desktop"; }
  fs::path user_file() const { return user_ / "tovalin.desktop"; }

  fs::path root_, system_, user_;
};

TEST(DesktopExec, QuotesPathsWithReservedCharactersAndEscapesForTheKeyFile) {
  struct Case {
    const char* path;
    const char* line;
  } cases[] = {
      {"/usr/bin/tovalin", "Exec=/usr/bin/tovalin --hidden"},
      {"/opt/my apps/tovalin", "Exec=\"/opt/my apps/tovalin\" --hidden"},
      {"/opt/100%/tovalin", "Exec=/opt/100%%/tovalin --hidden"},
      {"/opt/a\"b$c`d/tovalin", "Exec=\"/opt/a\\\\\"b\\\\$c\\\\`d/tovalin\" --hidden"},
      {"/opt/back\\slash", "Exec=\"/opt/back\\\\\\\\slash\" --hidden"},
      // A line break in the path stays inside the one Exec line.
      {"/opt/x\ny", "Exec=\"/opt/x\\ny\" --hidden"},
  };
  // The folders do not exist; entry_text builds the text without touching them.
  for (const auto& c : cases) {
    XdgAutostart a("tovalin", c.path, {"--hidden"}, "/nonexistent", "/nonexistent");
    EXPECT_EQ(exec_line(a.entry_text()), c.line) << c.path;
  }
}

TEST_F(XdgAutostartTest, WritesMachineWideWhenAllowedAndRemovesBoth) {
  // Only root may write the unwritable-by-others system folder, so without root the test is
  // skipped.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to write the machine-wide folder";
  auto a = make();
  EXPECT_EQ(a.is_enabled(), false);
  EXPECT_EQ(a.enable(), std::nullopt);
  EXPECT_TRUE(fs::exists(system_file()));
  EXPECT_FALSE(fs::exists(user_file()));
  EXPECT_EQ(exec_line(read(system_file())), "Exec=/usr/bin/tovalin --hidden");
  EXPECT_EQ(a.is_enabled(), true);

  // A copy placed in the user folder checks that disable removes both entries.
  write(user_file(), read(system_file()));
  EXPECT_EQ(a.disable(), std::nullopt);
  EXPECT_FALSE(fs::exists(system_file()));
  EXPECT_FALSE(fs::exists(user_file()));
  EXPECT_EQ(a.is_enabled(), false);
  // Nothing left to remove still counts as removed.
  EXPECT_EQ(a.disable(), std::nullopt);
}

TEST_F(XdgAutostartTest, WritesPerUserWhenTheMachineWideFolderRefuses) {
  // Removing every write bit from the system folder leaves only the per-user folder writable.
  fs::permissions(system_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read |
                               fs::perms::others_exec);
  auto a = make();
  int rc = run_unprivileged([&] {
    if (a.enable()) return 1;
    if (a.is_enabled() != true) return 2;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(fs::exists(system_file()));
  ASSERT_TRUE(fs::exists(user_file()));
  EXPECT_EQ(exec_line(read(user_file())), "Exec=/usr/bin/tovalin --hidden");
  EXPECT_NE(read(user_file()).find("X-GNOME-Autostart-enabled=true"), std::string::npos);
}

TEST_F(XdgAutostartTest, MachineWideEntryThatCannotBeRemovedStaysInForce) {
  auto a = make();
  write(system_file(), a.entry_text());
  write(user_file(), a.entry_text());
  // The system folder is not writable by the child, so the machine-wide file cannot be deleted and
  // stays in force after disable.
  fs::permissions(system_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                               fs::perms::others_exec);
  int rc = run_unprivileged([&] {
    if (a.disable()) return 1;  // the refused machine-wide removal is skipped, not an error
    if (a.is_enabled() != true) return 2;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(fs::exists(system_file()));
  EXPECT_FALSE(fs::exists(user_file()));
}

TEST_F(XdgAutostartTest, ReadsTheEntryInForceAndItsDisabledMarkers) {
  // A minimal entry with no disabling key, which reads as enabled.
  const std::string head = "[Desktop Entry]\nType=Application\nName=tovalin\nExec=/x --hidden\n";
  struct Case {
    const char* name;
    std::optional<std::string> system, user;
    std::optional<bool> enabled;
  } cases[] = {
      {"nothing", std::nullopt, std::nullopt, false},
      {"system only", head, std::nullopt, true},
      {"user only", std::nullopt, head, true},
      {"user Hidden", head, head + "Hidden=true\n", false},
      {"user gnome-disabled", head, head + "X-GNOME-Autostart-enabled=false\n", false},
      {"user enabled over hidden system", head + "Hidden=true\n", head, true},
      {"system Hidden", head + "Hidden=true\n", std::nullopt, false},
      {"explicit Hidden=false", std::nullopt, head + "Hidden=false\n", true},
      {"unreadable", std::nullopt, std::string("not a key file\n"), std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove(system_file());
    fs::remove(user_file());
    if (c.system) write(system_file(), *c.system);
    if (c.user) write(user_file(), *c.user);
    // nullopt is expected when the user file cannot be read as a key file.
    EXPECT_EQ(make().is_enabled(), c.enabled) << c.name;
  }
}

TEST(AutostartCreate, TakesTheRunningExecutable) {
  std::string error;
  auto a = Autostart::Create("tovalin", {"--hidden"}, error);
  ASSERT_TRUE(a) << error;
  auto* x = dynamic_cast<XdgAutostart*>(a.get());
  ASSERT_TRUE(x);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  // Create takes the path from /proc/self/exe and quotes it with desktop_exec_arg before the
  // arguments.
  EXPECT_EQ(exec_line(x->entry_text()), "Exec=" + desktop_exec_arg(exe) + " --hidden");
}

}  // namespace
}  // namespace tovalin
