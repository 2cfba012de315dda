/*
 * Tests of Host, which holds the loaded settings, emits a host:state view to the app after
 * changes, and saves the settings through a data protection. FakeAppHandle records emitted events
 * and window calls, and FakeDataProtection lets protection failures be forced. The tests follow
 * Host from load, through named view changes, patches and received files, to saves. They cover
 * concurrent saves, failures that must leave the old file in place, and the error text shown when
 * settings cannot be written or protected.
 */
#include "net/host.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "common/json_text.hpp"
#include "platform/fake/fake_app.hpp"
#include "support/env_guard.hpp"

namespace tovalin {
namespace {

using test::EnvGuard;

// Reads the whole file as raw bytes. A missing file gives an empty string, which parse_settings
// refuses.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each test gets a fresh temporary folder, and the settings path sits in a subfolder that does not
// exist yet, so load and save must cope with missing folders.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovalin-host-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ / "app.murbeck.tovalin" / "config.json";
    app_ = std::make_shared<FakeAppHandle>();
    protection_ = std::make_shared<FakeDataProtection>();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Uses the fixture's path and fake protection instead of the folder and platform protection that
  // Host::load(app) picks.
  std::shared_ptr<Host> load() { return Host::load(app_, path_, protection_); }
  void write_settings(const Config& c) {
    std::filesystem::create_directories(path_.parent_path());
    // Writes protected settings text, as an earlier save would have, using the same fake so load
    // can unprotect it.
    std::ofstream(path_, std::ios::binary) << *settings_text(c, *protection_);
  }
  // Reads the file back with the same protection, so secrets come back in clear for comparison.
  Config saved() { return read_settings(path_, protection_.get()); }
  // Returns every payload emitted since the last clear, and fails the test if any event is not
  // host:state.
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& e : app_->emitted()) {
      EXPECT_EQ(e.event, "host:state");
      out.push_back(e.payload_json);
    }
    return out;
  }

  // Initialised when the fixture is constructed, before SetUp, so every load in these tests sees
  // this server in the environment.
  EnvGuard env_{SERVER_ENV, "https://env.test"};
  std::filesystem::path dir_;
  std::filesystem::path path_;
  std::shared_ptr<FakeAppHandle> app_;
  std::shared_ptr<FakeDataProtection> protection_;
};

// to_json writes compact JSON with fields in declaration order. Absent id, pending and error
// become null, and files become an array of name, path and size objects, with size spanning the
// full unsigned 64-bit range.
TEST(HostViewJson, IsCompactInKeyOrder) {
  HostView v;
  EXPECT_EQ(to_json(v),
            R"({"id":null,"online":false,"enabled":false,"server":"","passcode":"",)"
            R"("auto_approve":false,"pending":null,"viewer":false,"error":null,"files":[]})");
  // Positional order: id, online, enabled, server, passcode, auto_approve, pending, viewer, error,
  // files.
  v = HostView{4294967295u, true,
               true,        "s\"",
               "p\\",       true,
               "10.0.0.1",  true,
               "ошибка",    {{"a.txt", "/d/a.txt", 18446744073709551615ull}, {"b", "/d/b", 0}}};
  EXPECT_EQ(to_json(v),
            R"({"id":4294967295,"online":true,"enabled":true,"server":"s\"","passcode":"p\\",)"
            R"("auto_approve":true,"pending":"10.0.0.1","viewer":true,"error":"ошибка","files":[)"
            R"({"name":"a.txt","path":"/d/a.txt","size":18446744073709551615},)"
            R"({"name":"b","path":"/d/b","size":0}]})");
  EXPECT_EQ(to_json(ReceivedFile{"x\n", "/p", 3}), R"({"name":"x\n","path":"/p","size":3})");
}

// Load emits exactly one state built from the settings read, with online, viewer, pending and
// error at rest, and creates no file when none exists. A saved secret is unprotected in memory,
// while the passcode stays protected on disk.
TEST_F(HostTest, LoadEmitsTheSettingsReadAndWritesNothing) {
  auto host = load();
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_EQ(states(), std::vector<std::string>{to_json(HostView{std::nullopt,
                                                                false,
                                                                false,
                                                                "https://env.test",
                                                                "",
                                                                false,
                                                                std::nullopt,
                                                                false,
                                                                std::nullopt,
                                                                {}})});

  write_settings(Config{"https://file.test", 77, "sec", "pass12", true, true});
  app_->clear_emitted();
  host = load();
  EXPECT_EQ(states(), std::vector<std::string>{to_json(HostView{77,
                                                                false,
                                                                true,
                                                                "https://file.test",
                                                                "pass12",
                                                                true,
                                                                std::nullopt,
                                                                false,
                                                                std::nullopt,
                                                                {}})});
  EXPECT_EQ(host->config_copy().secret, "sec");
  EXPECT_EQ(read_file(path_).find("pass12"), std::string::npos);
}

// A file from format_settings holds secret and passcode in clear. Load keeps them, and the next
// save writes protected values that read back as the same record.
TEST_F(HostTest, AClearTextFileIsProtectedAtTheNextSave) {
  std::filesystem::create_directories(path_.parent_path());
  std::ofstream(path_) << format_settings(
      Config{"s", 4, "clear-secret", "clear-pass", false, true});
  auto host = load();
  EXPECT_EQ(host->config_copy().secret, "clear-secret");
  EXPECT_EQ(host->config_copy().passcode, "clear-pass");
  host->save();
  const std::string text = read_file(path_);
  EXPECT_EQ(text.find("clear-"), std::string::npos);
  EXPECT_EQ(saved(), host->config_copy());
}

// Host::load(app) takes its folder from the app handle and uses the platform protection, whose key
// goes under XDG_DATA_HOME. The passcode survives a second load, and config.json is the only entry
// in the settings folder.
TEST_F(HostTest, LoadFromTheAppUsesItsFolderAndThePlatformProtection) {
  EnvGuard data("XDG_DATA_HOME", (dir_ / "data").string());
  app_->config_dir = path_.parent_path();
  auto host = Host::load(app_);
  EXPECT_EQ(host->config_path, path_);
  host->with_config([](Config& c) { c.passcode = "letmein1"; });
  host->save();
  EXPECT_EQ(read_file(path_).find("letmein1"), std::string::npos);
  EXPECT_EQ(Host::load(app_)->config_copy().passcode, "letmein1");
  // The key lives apart from the settings file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path_.parent_path()),
                          std::filesystem::directory_iterator()),
            1);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "data" / "app.murbeck.tovalin"));
}

// Flags sent on decide_tx come out of decide_rx in send order, and an empty channel gives nullopt.
TEST_F(HostTest, TheDecisionChannelCarriesFlagsInOrder) {
  auto host = load();
  host->decide_tx.try_send(true);
  host->decide_tx.try_send(false);
  std::lock_guard lk(host->decide_rx_mu);
  EXPECT_EQ(host->decide_rx.try_receive(), true);
  EXPECT_EQ(host->decide_rx.try_receive(), false);
  EXPECT_EQ(host->decide_rx.try_receive(), std::nullopt);
}

// A with_config edit emits nothing by itself. snapshot builds the view from the current record,
// emits it and returns that same view.
TEST_F(HostTest, SnapshotEmitsTheViewItReturns) {
  auto host = load();
  app_->clear_emitted();
  host->with_config([](Config& c) { c.id = 5; });  // shows up with the next update
  const HostView v = host->snapshot();
  EXPECT_EQ(v.id, 5u);
  EXPECT_EQ(states(), std::vector<std::string>{to_json(v)});
}

// Each step applies a named change to the host and the same edit to the expected view, and update
// must return and emit exactly that view. The trace fixes the rules: offline keeps an error while
// online clears it. viewer_left also drops a pending join, and offline clears online, viewer and
// pending together.
TEST_F(HostTest, NamedChangesMoveTheView) {
  using change::Fn;
  struct Step {
    const char* name;
    Fn fn;
    std::function<void(HostView&)> expect;  // applied to the previous view
  };
  const std::vector<Step> steps = {
      {"online", change::online(), [](HostView& v) { v.online = true; }},
      {"set_error", change::set_error("сервер недоступен: x"),
       [](HostView& v) { v.error = "сервер недоступен: x"; }},
      {"offline keeps the error", change::offline(), [](HostView& v) { v.online = false; }},
      {"online clears it", change::online(),
       [](HostView& v) {
         v.online = true;
         v.error.reset();
       }},
      {"join_pending", change::join_pending("192.0.2.1"),
       [](HostView& v) { v.pending = "192.0.2.1"; }},
      {"decided", change::decided(), [](HostView& v) { v.pending.reset(); }},
      {"viewer_on", change::viewer_on(), [](HostView& v) { v.viewer = true; }},
      {"join_pending beside a viewer", change::join_pending("192.0.2.2"),
       [](HostView& v) { v.pending = "192.0.2.2"; }},
      {"viewer_left", change::viewer_left(),
       [](HostView& v) {
         v.viewer = false;
         v.pending.reset();
       }},
      {"no_passcode", change::no_passcode(),
       [](HostView& v) { v.error = "задайте пасскод — без него подключиться нельзя"; }},
      {"save_failed", change::save_failed(),
       [](HostView& v) {
         v.error = "не удалось сохранить файл (слишком большой или недоступна папка загрузок)";
       }},
      {"viewer_on again", change::viewer_on(), [](HostView& v) { v.viewer = true; }},
      {"join_pending again", change::join_pending("192.0.2.3"),
       [](HostView& v) { v.pending = "192.0.2.3"; }},
      {"offline", change::offline(),
       [](HostView& v) {
         v.online = false;
         v.viewer = false;
         v.pending.reset();
       }},
  };
  auto host = load();
  host->update(change::online());
  // One online and offline cycle gives a known starting view for the first step's edit.
  HostView want = host->update(change::offline());
  for (const auto& s : steps) {
    s.expect(want);
    // Clearing before each step leaves only that step's emission for states() to check.
    app_->clear_emitted();
    EXPECT_EQ(to_json(host->update(s.fn)), to_json(want)) << s.name;
    EXPECT_EQ(states(), std::vector<std::string>{to_json(want)}) << s.name;
  }
}

// apply_patch saves even an empty patch, raises changed, clears any shown error and emits the view
// it returns. Non-null fields overwrite the record as given, and null fields leave it alone.
TEST_F(HostTest, ApplyPatchSavesSignalsAndClearsTheError) {
  auto host = load();
  host->update(change::set_error("x"));
  app_->clear_emitted();
  const HostView v = host->apply_patch(Patch{});
  EXPECT_EQ(saved(), host->config_copy());
  // One apply_patch gives one take, and a second try finds nothing left.
  EXPECT_TRUE(host->changed.try_take());
  EXPECT_FALSE(host->changed.try_take());
  EXPECT_EQ(v.error, std::nullopt);
  EXPECT_EQ(states(), std::vector<std::string>{to_json(v)});

  const HostView w = host->apply_patch(Patch{std::nullopt, " p ", true, true});
  EXPECT_EQ(w.passcode, " p ");  // stored verbatim
  EXPECT_TRUE(w.auto_approve && w.enabled);
  EXPECT_EQ(saved(), (Config{"https://env.test", std::nullopt, std::nullopt, " p ", true, true}));
  // Only auto_approve changes.
  host->apply_patch(std::get<Patch>(parse_patch("[null,null,false,null]")));
  EXPECT_EQ(saved(), (Config{"https://env.test", std::nullopt, std::nullopt, " p ", false, true}));
}

TEST_F(HostTest, ANewServerIsCleanedAndClearsTheRegistration) {
  struct Case {
    const char* stored;
    const char* patch;
    const char* server;
    bool keeps_registration;
  } cases[] = {
      {"https://r.test", "  https://r.test//  ", "https://r.test", true},
      {"https://r.test", "https://other.test/", "https://other.test", false},
      {"https://r.test", "https://R.test", "https://R.test", false},
      {"https://r.test", "x /", "x ", false},
      {"https://r.test", " // ", "", false},
      {"", " // ", "", true},
      {"https://r.test/", "https://r.test/", "https://r.test", false},
  };
  for (const auto& c : cases) {
    write_settings(Config{c.stored, 12, "sec", "pass", false, true});
    auto host = load();
    const HostView v = host->apply_patch(Patch{c.patch, std::nullopt, std::nullopt, std::nullopt});
    const Config want{c.server,
                      c.keeps_registration ? std::optional<std::uint32_t>(12) : std::nullopt,
                      c.keeps_registration ? std::optional<std::string>("sec") : std::nullopt,
                      "pass",
                      false,
                      true};
    EXPECT_EQ(host->config_copy(), want) << c.patch;
    EXPECT_EQ(saved(), want) << c.patch;
    EXPECT_EQ(v.server, c.server);
    EXPECT_EQ(v.id, want.id);
  }
}

// add_file puts each file at the front, trims the list to MAX_LISTED_FILES, emits the new state
// and asks the app to show its window. Without a main window the file is still listed.
TEST_F(HostTest, AddFileKeepsTheTwentyNewestAndBringsTheWindowForward) {
  auto host = load();
  for (int k = 1; k <= 21; ++k) {
    host->add_file(ReceivedFile{"f" + std::to_string(k), "/d/f" + std::to_string(k),
                                static_cast<std::uint64_t>(k)});
  }
  const auto files = host->files();
  // Of the 21 files added, f1, the oldest, is the one dropped.
  ASSERT_EQ(files.size(), MAX_LISTED_FILES);
  EXPECT_EQ(files.front().name, "f21");
  EXPECT_EQ(files.back().name, "f2");
  EXPECT_EQ(app_->show_calls, 21);
  EXPECT_EQ(app_->last("host:state"), to_json(host->snapshot()));

  app_->has_main_window = false;
  host->add_file(ReceivedFile{"late", "/d/late", 1});
  EXPECT_EQ(host->files().front().name, "late");
  EXPECT_FALSE(std::filesystem::exists(path_));  // files are never saved
}

// save creates the missing folders and writes a file with mode 0600 and no leftover temporary
// file. The text holds no clear secret and ends at the closing brace, with no newline.
TEST_F(HostTest, SaveWritesAPrivateFileInNewFolders) {
  auto host = load();
  host->with_config([](Config& c) {
    c.id = 3;
    c.secret = "device";
  });
  host->save();
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(saved(), host->config_copy());
  const std::string text = read_file(path_);
  EXPECT_EQ(text.find("device"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  // Nothing but the settings file is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path_.parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

// When protection fails the save writes nothing, so the previous file stays byte for byte, while
// the in-memory record keeps the change.
TEST_F(HostTest, SaveKeepsTheOldFileWhenProtectionFails) {
  auto host = load();
  host->save();
  const std::string before = read_file(path_);
  protection_->failing = true;
  host->with_config([](Config& c) { c.passcode = "new-pass"; });
  host->save();
  EXPECT_EQ(read_file(path_), before);
  EXPECT_EQ(host->config_copy().passcode, "new-pass");
}

// Holds the first protect() until released, so a save can be caught between its
// copy of the settings and its write.
class GatedProtection : public FakeDataProtection {
 public:
  // Only the first call blocks, because exchange gives false just once, so every later save passes
  // straight through. The ten-second wait bounds a hang if release never comes.
  std::optional<Bytes> protect(std::span<const std::uint8_t> plain,
                               std::error_code* cause = nullptr) override {
    if (!passed_.exchange(true)) {
      entered.notify();
      release.wait_for(std::chrono::seconds(10));
    }
    return FakeDataProtection::protect(plain, cause);
  }
  // entered tells the test the first save is inside protect, and release lets that save go on.
  Signal entered;
  Signal release;

 private:
  std::atomic<bool> passed_{false};
};

// The first save copies the old record and blocks inside protect, and the second starts after the
// passcode changes. However they finish, the file must end with the newer record, so an
// earlier-started save must not overwrite a later one.
TEST_F(HostTest, ASaveThatStartsLaterWritesLast) {
  auto gated = std::make_shared<GatedProtection>();
  protection_ = gated;
  auto host = load();
  std::thread first([&] { host->save(); });  // copies the old record, then waits
  ASSERT_TRUE(gated->entered.wait_for(std::chrono::seconds(10)));
  host->with_config([](Config& c) { c.passcode = "newest"; });
  std::thread second([&] { host->save(); });
  // Gives the second save time to get as far as it can before the first is released.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  gated->release.notify();
  first.join();
  second.join();
  EXPECT_EQ(saved().passcode, "newest");
}

// Two threads alternate record changes and saves while a reader parses the file nonstop. Every
// read must see one whole record, never an empty or partly written file, and the final file must
// match memory.
TEST_F(HostTest, OverlappingSavesLeaveOneWholeRecord) {
  auto host = load();
  host->save();
  std::atomic<bool> done{false};
  std::atomic<int> unreadable{0};
  std::thread reader([&] {
    while (!done) {
      if (!parse_settings(read_file(path_))) ++unreadable;
    }
  });
  constexpr int kRounds = 150;
  auto writer = [&](std::string name) {
    for (int k = 0; k < kRounds; ++k) {
      host->with_config([&](Config& c) {
        c.server = name + std::to_string(k);
        // The passcode length cycles from 0 to 600 bytes, so successive files differ in size and a
        // partly written one would show up as unreadable.
        c.passcode = std::string(static_cast<std::size_t>(k % 7) * 100, 'p');
      });
      host->save();
    }
  };
  std::thread a(writer, "https://a.test/");
  std::thread b(writer, "https://b.test/");
  a.join();
  b.join();
  done = true;
  reader.join();
  EXPECT_EQ(unreadable, 0);
  EXPECT_EQ(saved(), host->config_copy());
}

// True when the error begins with the save-failure text. The cause that follows it is not checked
// here.
bool says_not_saved(const std::optional<std::string>& error) {
  return error && error->starts_with(SETTINGS_NOT_SAVED_TEXT);
}

// A failed save writes nothing and shows an error starting with SETTINGS_NOT_SAVED_TEXT. Going
// online does not clear it, and set_error shows over it, but online afterwards brings it back.
// Only a later successful save removes it.
TEST_F(HostTest, AFailedSaveIsShownUntilASaveSucceeds) {
  auto host = load();
  protection_->failing = true;
  HostView v = host->apply_patch(Patch{std::nullopt, "lost-pass", std::nullopt, std::nullopt});
  EXPECT_TRUE(says_not_saved(v.error)) << v.error.value_or("null");
  EXPECT_EQ(app_->last("host:state"), to_json(v));
  EXPECT_FALSE(std::filesystem::exists(path_));
  // A connection coming up does not hide it; another error shows over it.
  EXPECT_TRUE(says_not_saved(host->update(change::online()).error));
  EXPECT_EQ(host->update(change::set_error("x")).error, "x");
  EXPECT_TRUE(says_not_saved(host->update(change::online()).error));

  protection_->failing = false;
  v = host->apply_patch(Patch{});
  EXPECT_EQ(v.error, std::nullopt);
  EXPECT_EQ(saved().passcode, "lost-pass");
  EXPECT_EQ(host->update(change::online()).error, std::nullopt);
}

// The expected error is SETTINGS_NOT_SAVED_TEXT, a colon and space, then the system message of the
// cause. When the key for the platform protection cannot be made, NO_PROTECTION_KEY_TEXT and its
// own colon and space come before that cause.
TEST_F(HostTest, ASaveThatCannotWriteOrProtectNamesTheCause) {
  EnvGuard data("XDG_DATA_HOME", (dir_ / "data").string());
  const auto system_text = [](int e) { return std::error_code(e, std::system_category()).message(); };
  const std::string not_saved = std::string(SETTINGS_NOT_SAVED_TEXT) + ": ";
  const std::string no_key = not_saved + NO_PROTECTION_KEY_TEXT + ": ";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string expected;
  } cases[] = {
      {"the folder is a file",
       [&] {
         // A plain file where the settings folder should be makes the write under it fail with
         // ENOTDIR.
         std::ofstream(dir_ / "blocker") << "";
         path_ = dir_ / "blocker" / "config.json";
       },
       not_saved + system_text(ENOTDIR)},
      // mkdir fails on the link itself; the write after it finds no folder.
      {"the folder is a dangling link",
       [&] {
         std::filesystem::create_directory_symlink(dir_ / "gone", dir_ / "dangling");
         path_ = dir_ / "dangling" / "config.json";
       },
       not_saved + system_text(EEXIST)},
      {"the data folder is a file",
       [&] {
         // XDG_DATA_HOME names a file, so making the key folder under it fails with ENOTDIR.
         std::ofstream(dir_ / "data-file") << "";
         ::setenv("XDG_DATA_HOME", (dir_ / "data-file").c_str(), 1);
       },
       no_key + system_text(ENOTDIR)},
      // The settings folder is known but the folder for the key is not.
      {"no data folder",
       [&] {
         ::unsetenv("XDG_DATA_HOME");
         ::setenv("HOME", "relative", 1);
       },
       no_key + system_text(ENOENT)},
  };
  // HOME is unset before any case runs, and only the last case gives it a value, a relative one.
  EnvGuard home("HOME", std::nullopt);
  const auto usual_path = path_;
  for (const auto& c : cases) {
    // Earlier cases reassign path_, so each case starts again from the fixture's path.
    path_ = usual_path;
    c.arrange();
    // Host::load(app) takes the settings folder from the app handle, so the folder the case
    // arranged is the one used.
    app_->config_dir = path_.parent_path();
    auto host = Host::load(app_);
    const HostView v = host->apply_patch(Patch{std::nullopt, "p", std::nullopt, std::nullopt});
    EXPECT_EQ(v.error, c.expected) << c.name;
  }
}

// An empty key file is not an error: it is replaced by a new 32-byte key, the save succeeds, and a
// fresh load reads the settings back with it.
TEST_F(HostTest, AnUnusableKeyFileIsReplacedAndTheSettingsSaved) {
  EnvGuard data("XDG_DATA_HOME", (dir_ / "data").string());
  const auto key = dir_ / "data" / "app.murbeck.tovalin" / "protection.key";
  std::filesystem::create_directories(key.parent_path());
  std::ofstream{key};  // empty
  app_->config_dir = path_.parent_path();
  const HostView v =
      Host::load(app_)->apply_patch(Patch{std::nullopt, "kept-pass", std::nullopt, true});
  EXPECT_EQ(v.error, std::nullopt);
  EXPECT_EQ(std::filesystem::file_size(key), 32u);
  const Config c = Host::load(app_)->config_copy();
  EXPECT_EQ(c.passcode, "kept-pass");
  EXPECT_TRUE(c.enabled);
}

// When config.json is a relative symbolic link, load reads through it and save writes the target.
// The link itself stays a link instead of becoming a regular file.
TEST_F(HostTest, SavesThroughALinkedSettingsFileAndKeepsTheLink) {
  const auto target = dir_ / "dotfiles" / "tovalin.json";
  std::filesystem::create_directories(target.parent_path());
  std::filesystem::create_directories(path_.parent_path());
  std::ofstream(target) << format_settings(Config{"https://linked.test", 9, "s", "p", false, true});
  std::filesystem::create_symlink("../dotfiles/tovalin.json", path_);
  auto host = load();
  EXPECT_EQ(host->config_copy().server, "https://linked.test");
  const HostView v = host->apply_patch(Patch{std::nullopt, "via-link", std::nullopt, std::nullopt});
  EXPECT_EQ(v.error, std::nullopt);
  EXPECT_TRUE(std::filesystem::is_symlink(path_));
  EXPECT_EQ(read_settings(target, protection_.get()).passcode, "via-link");
  EXPECT_EQ(saved(), host->config_copy());
}

// A half-written temporary file named after the settings file, dated an hour back, is removed by
// load. The real settings are still read, and only config.json remains in the folder.
TEST_F(HostTest, LoadRemovesWhatACrashedSaveLeftBehind) {
  write_settings(Config{"https://file.test", std::nullopt, std::nullopt, "p", false, false});
  const auto folder = path_.parent_path();
  const auto leftover = folder / "config.json.tmp-q7Rz0b";
  std::ofstream(leftover) << "{\n  \"server\": \"https://fi";
  std::filesystem::last_write_time(
      leftover, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  auto host = load();
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_EQ(host->config_copy().server, "https://file.test");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace tovalin
