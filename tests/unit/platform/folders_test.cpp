#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "platform/atomic_file.hpp"
#include "platform/data_protection.hpp"
#include "platform/known_folders.hpp"
#include "support/env_guard.hpp"

namespace tovalin {
namespace {

using test::EnvGuard;
namespace fs = std::filesystem;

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

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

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
  auto folders = KnownFolders::Create();
  for (const auto& c : cases) {
    EnvGuard home("HOME", c.home);
    EnvGuard config("XDG_CONFIG_HOME", c.config_home);
    EXPECT_EQ(folders->roaming_app_data(), c.want)
        << c.home.value_or("-") << " " << c.config_home.value_or("-");
  }
}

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
    fs::remove(config / "user-dirs.dirs");
    if (c.user_dirs) std::ofstream(config / "user-dirs.dirs") << *c.user_dirs;
    EXPECT_EQ(folders->downloads(), c.want) << c.user_dirs.value_or("(none)");
  }
  EnvGuard bad_home("HOME", "relative");
  EXPECT_EQ(folders->downloads(), std::nullopt);
}

class Protection : public ::testing::Test {
 protected:
  fs::path key_folder() const { return tmp_.path() / "data" / "app.murbeck.tovalin"; }
  std::vector<fs::path> key_files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(key_folder(), ec)) out.push_back(e.path());
    return out;
  }

  TempDir tmp_;
  EnvGuard data_{"XDG_DATA_HOME", (tmp_.path() / "data").string()};
};

TEST_F(Protection, RoundTripsWithAPrivateKeyMadeOnFirstUse) {
  auto p = DataProtection::Create();
  const Bytes plain = to_bytes("device secret ж");
  EXPECT_EQ(p->unprotect(Bytes(40, 1)), std::nullopt);
  EXPECT_TRUE(key_files().empty());  // unprotect never makes a key

  const auto blob = p->protect(plain);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->size(), 1 + 12 + plain.size() + 16);
  EXPECT_EQ(p->unprotect(*blob), plain);
  EXPECT_NE(p->protect(plain), blob);  // a fresh nonce each time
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
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{28}, blob.size() - 1}) {
    EXPECT_EQ(p->unprotect(std::span(blob).first(n)), std::nullopt) << n;
  }
}

TEST_F(Protection, ABlobOfAnotherKeyDoesNotUnprotect) {
  const Bytes blob = *DataProtection::Create()->protect(to_bytes("passcode"));
  for (const auto& f : key_files()) fs::remove(f);
  auto p = DataProtection::Create();
  EXPECT_EQ(p->unprotect(blob), std::nullopt);  // no key at all
  ASSERT_TRUE(p->protect(to_bytes("x")));       // a new key
  EXPECT_EQ(p->unprotect(blob), std::nullopt);
  // A key file of the wrong size is not used.
  std::ofstream(key_files()[0], std::ios::trunc) << "short";
  EXPECT_EQ(p->protect(to_bytes("x")), std::nullopt);
}

TEST_F(Protection, InstancesRacingForTheFirstKeyShareOne) {
  constexpr int kInstances = 8;
  std::vector<std::optional<Bytes>> blobs(kInstances);
  std::vector<std::thread> threads;
  for (int k = 0; k < kInstances; ++k) {
    threads.emplace_back(
        [&, k] { blobs[k] = DataProtection::Create()->protect(to_bytes(std::to_string(k))); });
  }
  for (auto& t : threads) t.join();
  auto p = DataProtection::Create();
  for (int k = 0; k < kInstances; ++k) {
    ASSERT_TRUE(blobs[k]);
    EXPECT_EQ(p->unprotect(*blobs[k]), to_bytes(std::to_string(k)));
  }
  EXPECT_EQ(key_files().size(), 1u);
}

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
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);

  EXPECT_FALSE(replace_file(tmp.path() / "missing" / "config.json", "x"));
  fs::create_directory(tmp.path() / "folder");
  EXPECT_FALSE(replace_file(tmp.path() / "folder", "x"));  // cannot replace a folder
  EXPECT_TRUE(fs::is_directory(tmp.path() / "folder"));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace tovalin
