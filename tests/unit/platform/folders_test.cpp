/*
 * Tests the platform layer against real files in per-test temporary folders. KnownFolders is
 * checked to resolve the config and Downloads folders from HOME, XDG variables and user-dirs.dirs.
 * DataProtection is checked to encrypt with a per-user key it creates on first use, to reject
 * altered blobs, and to converge on one key under racing instances. replace_file is checked to
 * write whole files at mode 0600, through symbolic links and, as an unprivileged user, in place
 * when the folder is read-only. remove_stale_temporaries is checked to remove only old leftovers.
 * Environment changes are scoped by EnvGuard.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/atomic_file.hpp"
#include "platform/data_protection.hpp"
#include "platform/known_folders.hpp"
#include "support/env_guard.hpp"

namespace tovalin {
namespace {

using test::EnvGuard;
namespace fs = std::filesystem;

// Makes a unique folder under /tmp and removes it with all its contents on destruction.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tovalin-folders-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Gives only the permission bits, or 0 when stat fails, so a missing file never matches an
// expected mode.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// An absolute XDG_CONFIG_HOME wins; an unset, empty or relative one falls back to HOME/.config,
// and with a relative HOME there is no answer.
TEST(KnownFolders, RoamingAppDataFollowsXdgConfigHome) {
  struct Case {
    std::optional<std::string> home;
    std::optional<std::string> config_home;
    std::optional<fs::path> want;
  } cases[] = {
      {"/home/u", "/cfg", fs::path("/cfg")},
      {"/home/u", std::nullopt, fs::path("/home/u/.config")},
      {"/home/u", "", fs::path("/home/u/.config")},
      {"/home/u", "relative/cfg", fs::path("/home/u/.config")},  // only absolute values count
      {"relative", std::nullopt, std::nullopt},
      {"relative", "/cfg", fs::path("/cfg")},
  };
  // One instance serves every case, so the environment must be read on each call.
  auto folders = KnownFolders::Create();
  for (const auto& c : cases) {
    EnvGuard home("HOME", c.home);
    EnvGuard config("XDG_CONFIG_HOME", c.config_home);
    EXPECT_EQ(folders->roaming_app_data(), c.want)
        << c.home.value_or("-") << " " << c.config_home.value_or("-");
  }
}

// Cases cover no file, $HOME expansion, indentation and spaces around "=", a trailing slash,
// escaped quotes, a relative value, a prefixed key and a repeated key where the last one wins.
TEST(KnownFolders, DownloadsComesFromUserDirsOrDefaultsToHome) {
  TempDir tmp;
  const fs::path home = tmp.path() / "home";
  const fs::path config = home / ".config";
  fs::create_directories(config);
  struct Case {
    std::optional<std::string> user_dirs;
    fs::path want;
  } cases[] = {
      {std::nullopt, home / "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n", home / "Загрузки"},
      {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
       "  XDG_DOWNLOAD_DIR = \"/srv/dl/\"\n",
       "/srv/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Files\\\"\"\n", home / "My \"Files\""},
      {"XDG_DOWNLOAD_DIR=\"relative/dl\"\n", home / "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", home},
      {"XDG_DOWNLOAD_DIR_OLD=\"/old\"\nXDG_DOWNLOAD_DIR=\"/a\"\nXDG_DOWNLOAD_DIR=\"/b\"\n", "/b"},
  };
  EnvGuard home_env("HOME", home.string());
  EnvGuard config_env("XDG_CONFIG_HOME", std::nullopt);
  auto folders = KnownFolders::Create();
  for (const auto& c : cases) {
    // Removed before each case so a case without a file really has none.
    fs::remove(config / "user-dirs.dirs");
    if (c.user_dirs) std::ofstream(config / "user-dirs.dirs") << *c.user_dirs;
    EXPECT_EQ(folders->downloads(), c.want) << c.user_dirs.value_or("(none)");
  }
  // A relative HOME leaves no answer, even with the default of HOME/Downloads.
  EnvGuard bad_home("HOME", "relative");
  EXPECT_EQ(folders->downloads(), std::nullopt);
}

// XDG_DATA_HOME points into the temporary folder, so keys are made there. tmp_ is declared first
// so it exists before the guard and is removed after the variable is restored.
class Protection : public ::testing::Test {
 protected:
  fs::path key_folder() const { return tmp_.path() / "data" / "app.murbeck.tovalin"; }
  std::vector<fs::path> key_files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(key_folder(), ec)) out.push_back(e.path());
    return out;
  }
  // Eight instances protect "0".."7" at once; every blob must open with the key that is left.
  void expect_racing_instances_agree(const std::string& context) const {
    constexpr int kInstances = 8;
    std::vector<std::optional<Bytes>> blobs(kInstances);
    std::vector<std::thread> threads;
    for (int k = 0; k < kInstances; ++k) {
      // Each thread makes its own instance, as separate processes would.
      threads.emplace_back(
          [&, k] { blobs[k] = DataProtection::Create()->protect(to_bytes(std::to_string(k))); });
    }
    for (auto& t : threads) t.join();
    // A fresh instance after all threads have ended must open every blob with the single key left.
    auto p = DataProtection::Create();
    for (int k = 0; k < kInstances; ++k) {
      ASSERT_TRUE(blobs[k]) << context;
      EXPECT_EQ(p->unprotect(*blobs[k]), to_bytes(std::to_string(k))) << context;
    }
  }

  TempDir tmp_;
  EnvGuard data_{"XDG_DATA_HOME", (tmp_.path() / "data").string()};
};

TEST_F(Protection, RoundTripsWithAPrivateKeyMadeOnFirstUse) {
  auto p = DataProtection::Create();
  const Bytes plain = to_bytes("device secret ж");
  // A garbage blob is rejected before any key exists, and the check below shows no key file was
  // made.
  EXPECT_EQ(p->unprotect(Bytes(40, 1)), std::nullopt);
  EXPECT_TRUE(key_files().empty());  // unprotect never makes a key

  const auto blob = p->protect(plain);
  ASSERT_TRUE(blob);
  // One version byte, a 12-byte nonce, the plaintext and a 16-byte tag: "device secret ж" is 16
  // bytes in UTF-8, so 45 in all.
  EXPECT_EQ(blob->size(), 1 + 12 + plain.size() + 16);
  EXPECT_EQ(p->unprotect(*blob), plain);
  EXPECT_NE(p->protect(plain), blob);  // a fresh nonce each time
  // An empty plaintext round-trips too.
  EXPECT_EQ(p->unprotect(*p->protect({})), Bytes{});
  // Another instance of the same user reads it.
  EXPECT_EQ(DataProtection::Create()->unprotect(*blob), plain);

  const auto files = key_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(mode_of(files[0]), 0600u);
  EXPECT_EQ(fs::file_size(files[0]), 32u);
}

TEST_F(Protection, RefusesEveryAlteredOrShortBlob) {
  auto p = DataProtection::Create();
  const Bytes blob = *p->protect(to_bytes("passcode"));
  // Version byte, nonce, ciphertext and tag.
  for (std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{14}, blob.size() - 1}) {
    Bytes bad = blob;
    bad[at] ^= 0x01;
    EXPECT_EQ(p->unprotect(bad), std::nullopt) << at;
  }
  // 28 is one byte short of 29, the smallest blob (an empty plaintext).
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{28}, blob.size() - 1}) {
    EXPECT_EQ(p->unprotect(std::span(blob).first(n)), std::nullopt) << n;
  }
}

TEST_F(Protection, ABlobOfAnotherKeyDoesNotUnprotect) {
  const Bytes blob = *DataProtection::Create()->protect(to_bytes("passcode"));
  // The next instance finds no key, so unprotect fails until protect makes a different key.
  for (const auto& f : key_files()) fs::remove(f);
  auto p = DataProtection::Create();
  EXPECT_EQ(p->unprotect(blob), std::nullopt);  // no key at all
  ASSERT_TRUE(p->protect(to_bytes("x")));       // a new key
  EXPECT_EQ(p->unprotect(blob), std::nullopt);
}

// A key file of the wrong size decrypts nothing, so it is replaced; instances that
// find it broken at the same time agree on one new key.
TEST_F(Protection, AnUnusableKeyIsReplacedOnceByRacingInstances) {
  // Sizes 0, 5 and 33, none of them the 32 bytes a key has.
  for (const std::string& broken : {std::string(), std::string("short"), std::string(33, 'k')}) {
    fs::create_directories(key_folder());
    std::ofstream(key_folder() / "protection.key", std::ios::binary | std::ios::trunc) << broken;
    expect_racing_instances_agree("broken key of " + std::to_string(broken.size()) + " bytes");
    // Only the key file remains, with no temporaries left by the racing writers.
    EXPECT_EQ(key_files(), std::vector<fs::path>{key_folder() / "protection.key"});
    EXPECT_EQ(fs::file_size(key_folder() / "protection.key"), 32u);
    EXPECT_EQ(mode_of(key_folder() / "protection.key"), 0600u);
  }
}

TEST_F(Protection, InstancesRacingForTheFirstKeyShareOne) {
  expect_racing_instances_agree("no key yet");
  EXPECT_EQ(key_files().size(), 1u);
}

// With neither XDG_DATA_HOME nor an absolute HOME, there is nowhere for the key, so both
// directions fail.
TEST_F(Protection, FailsCleanlyWithoutAUsableHome) {
  EnvGuard data("XDG_DATA_HOME", std::nullopt);
  EnvGuard home("HOME", "relative");
  auto p = DataProtection::Create();
  EXPECT_EQ(p->protect(to_bytes("x")), std::nullopt);
  EXPECT_EQ(p->unprotect(Bytes(40, 1)), std::nullopt);
}

TEST(ReplaceFile, WritesAPrivateFileWholeOrNothing) {
  TempDir tmp;
  const fs::path file = tmp.path() / "config.json";
  ASSERT_TRUE(replace_file(file, "first"));
  ASSERT_TRUE(replace_file(file, "second, longer"));
  EXPECT_EQ(read_file(file), "second, longer");
  EXPECT_EQ(mode_of(file), 0600u);
  // A single entry shows no temporary file was left beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);

  // A missing parent folder fails.
  EXPECT_FALSE(replace_file(tmp.path() / "missing" / "config.json", "x"));
  fs::create_directory(tmp.path() / "folder");
  EXPECT_FALSE(replace_file(tmp.path() / "folder", "x"));  // cannot replace a folder
  EXPECT_TRUE(fs::is_directory(tmp.path() / "folder"));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 2);
}

// Sorted so comparisons do not depend on directory order.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// The links must survive, the final target gets the text, and no temporary files appear in either
// folder.
TEST(ReplaceFile, WritesBesideTheTargetOfASymbolicLink) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "cfg");
  fs::create_directories(tmp.path() / "dotfiles");
  const fs::path link = tmp.path() / "cfg" / "config.json";
  const fs::path target = tmp.path() / "dotfiles" / "tovalin.json";
  // A relative link to an absolute one, as dotfile managers chain them.
  fs::create_symlink("../dotfiles/hop.json", link);
  fs::create_symlink(target, tmp.path() / "dotfiles" / "hop.json");
  for (const char* text : {"made through the links", "then replaced"}) {
    std::error_code ec;
    ASSERT_TRUE(replace_file(link, text, &ec)) << ec.message();
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_symlink(tmp.path() / "dotfiles" / "hop.json"));
    EXPECT_EQ(read_file(target), text);
    EXPECT_EQ(names_in(tmp.path() / "cfg"), std::vector<std::string>{"config.json"});
    EXPECT_EQ(names_in(tmp.path() / "dotfiles"),
              (std::vector<std::string>{"hop.json", "tovalin.json"}));
  }

  const fs::path loop = tmp.path() / "cfg" / "loop.json";
  fs::create_symlink("loop.json", loop);
  std::error_code ec;
  // A link to itself cannot be resolved and reports too_many_symbolic_link_levels.
  EXPECT_FALSE(replace_file(loop, "x", &ec));
  EXPECT_EQ(ec, std::errc::too_many_symbolic_link_levels);
  EXPECT_TRUE(fs::is_symlink(loop));
}

// Runs `fn` as a user whom file modes bind: as root (which writes anywhere) in a child
// process that became "nobody"; the files it needs must then belong to that user.
constexpr uid_t NOBODY = 65534;
bool as_unprivileged(const std::function<bool()>& fn) {
  // A non-root user is already bound by file modes, so fn runs directly.
  if (::geteuid() != 0) return fn();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // setgid comes before setuid because after setuid the process may no longer change its group.
    // Exit code 2 marks a failure to drop rights.
    if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) ::_exit(2);
    ::_exit(fn() ? 0 : 1);
  }
  int status = 0;
  // Anything but a normal exit with status 0, including a failed fork or wait, counts as failure.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The folder becomes read and execute only, so no new file can be made in it. replace_file must
// then overwrite the existing file, truncating the longer old text.
TEST(ReplaceFile, WritesInPlaceWhenTheFolderRefusesANewFile) {
  TempDir tmp;
  const fs::path folder = tmp.path() / "locked";
  const fs::path file = folder / "config.json";
  fs::create_directories(folder);
  std::ofstream(file) << "an old and longer text";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  // As root, the files are given to nobody so the child owns them and the folder mode binds it.
  if (::geteuid() == 0) {
    for (const auto& p : {tmp.path(), folder, file})
      ASSERT_EQ(::chown(p.c_str(), NOBODY, NOBODY), 0);
  }
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);

  EXPECT_TRUE(as_unprivileged([&] { return replace_file(file, "new"); }));
  EXPECT_EQ(read_file(file), "new");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"config.json"});
  // With no file to write into, the refusal stands.
  EXPECT_FALSE(as_unprivileged([&] { return replace_file(folder / "other.json", "x"); }));
  // Write permission is restored so TempDir can remove the folder.
  fs::permissions(folder, fs::perms::owner_all);
}

// Only temporaries of config.json with a six-character suffix older than the five-minute
// backdating are removed. That means Ab3xYz and 000000 go, while fresh, seven-character,
// empty-suffix and other-file ones stay.
TEST(RemoveStaleTemporaries, RemovesOnlyOldLeftoversOfTheFile) {
  TempDir tmp;
  const fs::path file = tmp.path() / "config.json";
  std::ofstream(file) << "{}";
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  for (const char* name :
       {"config.json.tmp-Ab3xYz", "config.json.tmp-000000", "config.json.tmp-fresh1",
        "config.json.tmp-toolong", "other.json.tmp-Ab3xYz", "config.json.tmp-"}) {
    std::ofstream(tmp.path() / name) << "{\"server\":";
    if (std::string_view(name) != "config.json.tmp-fresh1")
      fs::last_write_time(tmp.path() / name, old);
  }
  remove_stale_temporaries(file);
  // A fresh one may belong to a save of another running copy.
  EXPECT_EQ(names_in(tmp.path()),
            (std::vector<std::string>{"config.json", "config.json.tmp-", "config.json.tmp-fresh1",
                                      "config.json.tmp-toolong", "other.json.tmp-Ab3xYz"}));
  // The target itself is left untouched.
  EXPECT_EQ(read_file(file), "{}");
}

}  // namespace
}  // namespace tovalin
