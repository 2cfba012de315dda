/*
 * Tests the dispatcher that answers page commands. Each call reads its JSON arguments, checks
 * their types, fetches shared objects registered in ManagedState, and replies exactly once through
 * a callback carrying an ok flag and JSON text. The fixture wires a Host over a fake app,
 * recording autostart and reveal stubs, and clipboard read and write lambdas driven by fixture
 * fields. An io_context runs on its own thread as the runtime executor, and a two-thread pool
 * serves blocking work, with clipboard writes ordered on a strand of that pool. Every test runs
 * under a decimal-comma locale.
 */
#include "main/commands.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <clocale>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include "common/base64.hpp"
#include "common/json_text.hpp"
#include "net/host.hpp"
#include "platform/autostart.hpp"
#include "platform/fake/fake_app.hpp"
#include "platform/file_reveal.hpp"

namespace tovalin {
namespace {

namespace fs = std::filesystem;

// The shell's toolkit takes the locale from LANG, so the commands run here under one
// that writes numbers with a decimal comma.
constexpr const char* DECIMAL_COMMA_LOCALE = "ru_RU.UTF-8";

// Switches the C locale for the whole run, so any locale-dependent number handling in the commands
// would show. A missing locale is recorded as a failure without stopping the run, and "C" is
// restored afterwards.
class DecimalCommaLocale : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!std::setlocale(LC_ALL, DECIMAL_COMMA_LOCALE)) {
      ADD_FAILURE() << "the locale " << DECIMAL_COMMA_LOCALE
                    << " is missing (scripts/setup makes it)";
    }
  }
  void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

// Registered during static initialization, so the environment is set up before any test runs;
// gtest takes ownership of it.
[[maybe_unused]] const auto* const kLocale =
    ::testing::AddGlobalTestEnvironment(new DecimalCommaLocale);

class RecordingReveal : public FileReveal {
 public:
  // Records each path and completes at once with the preset error; nullopt means success.
  void reveal(const std::string& path, Done done) override {
    revealed.push_back(path);
    done(error);
  }
  std::vector<std::string> revealed;
  std::optional<std::string> error;
};

class RecordingAutostart : public Autostart {
 public:
  std::optional<bool> is_enabled() override { return enabled; }
  // enable always succeeds and disable always returns "refused"; both calls are logged in order in
  // calls.
  std::optional<std::string> enable() override {
    calls.push_back("enable");
    return std::nullopt;
  }
  std::optional<std::string> disable() override {
    calls.push_back("disable");
    return std::string("refused");
  }
  std::optional<bool> enabled = false;
  std::vector<std::string> calls;
};

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovalin-commands-XXXXXX";
    // A fresh temporary folder holds the host's config file, which host_save writes.
    dir_ = mkdtemp(tmpl);
    app_ = std::make_shared<FakeAppHandle>();
    host_ = Host::load(app_, dir_ / "config.json", std::make_shared<FakeDataProtection>());
    // The commands look up the host and the clipboard guard here and refuse when either is
    // missing.
    state_.manage(host_);
    state_.manage(guard_);
    env_.state = &state_;
    env_.autostart = &autostart_;
    env_.reveal = &reveal_;
    env_.runtime = io_.get_executor();
    env_.blocking = pool_.get_executor();
    // Checks that the registered guard is passed in, throws when clip_throws is set, and otherwise
    // returns clip_content; nullopt stands for an empty clipboard.
    env_.clip.read = [this](std::shared_ptr<ClipGuard> g) {
      EXPECT_EQ(g, guard_);
      if (clip_throws) throw std::runtime_error("clipboard gone");
      return clip_content;
    };
    // PNG writes sleep png_write_time to simulate a slow write. Results are recorded under the
    // mutex because pool threads call this.
    env_.clip.write = [this](std::shared_ptr<ClipGuard>, std::uint8_t kind, Bytes data) {
      if (clip_throws) throw std::runtime_error("clipboard gone");
      if (kind == T_CLIP_PNG) std::this_thread::sleep_for(png_write_time);
      std::lock_guard lk(written_mu);
      written.emplace_back(kind, std::move(data));
    };
    // A strand over the pool runs the clipboard writes one at a time, in the order they were
    // submitted.
    env_.clip.writes = boost::asio::make_strand(pool_);
    // io_.run keeps going because work_ holds the context busy until TearDown resets it.
    runner_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // Resetting the work guard lets io_.run return; the runner and pool are joined before the
    // folder is removed.
    work_.reset();
    runner_.join();
    pool_.join();
    fs::remove_all(dir_);
  }

  // Runs a command to its reply; nullopt when it was not handled.
  std::optional<CommandResult> call(const CommandEnv& env, std::string_view name,
                                    std::string_view args) {
    // The reply may arrive on the runtime or a pool thread; the callback holds a shared_ptr to the
    // promise, so the promise lives as long as any copy of the callback.
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto future = promise->get_future();
    // A false return means the name is unknown, and then the callback never runs.
    if (!dispatch_command(name, args, env,
                          [promise](CommandResult r) { promise->set_value(std::move(r)); })) {
      return std::nullopt;
    }
    // A reply not ready within 30 s is recorded as a failure.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << name;
    return future.get();
  }
  std::optional<CommandResult> call(std::string_view name, std::string_view args) {
    return call(env_, name, args);
  }

  fs::path dir_;
  std::shared_ptr<FakeAppHandle> app_;
  std::shared_ptr<Host> host_;
  std::shared_ptr<ClipGuard> guard_ = std::make_shared<ClipGuard>();
  ManagedState state_;
  RecordingAutostart autostart_;
  RecordingReveal reveal_;
  boost::asio::io_context io_;
  // Keeps io_.run from returning while no work is queued.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  boost::asio::thread_pool pool_{2};
  std::thread runner_;
  CommandEnv env_;

  std::optional<std::pair<std::uint8_t, Bytes>> clip_content;
  bool clip_throws = false;
  std::chrono::milliseconds png_write_time{0};
  std::mutex written_mu;
  std::vector<std::pair<std::uint8_t, Bytes>> written;
};

std::string quote(std::string_view s) { return json_quote(s); }

// A success replies "null" or a value; a failure replies the quoted text naming the command and
// argument. An array or text that is not JSON reads as a missing argument, and extra keys are
// ignored.
TEST_F(CommandsTest, AnswersEachCallAsTheTableSays) {
  struct Case {
    const char* name;
    const char* args;
    bool ok;
    std::string json;
  } cases[] = {
      {"host_decide", R"({"allow":true})", true, "null"},
      {"host_decide", R"({"allow":false,"extra":1})", true, "null"},
      {"host_decide", R"({})", false, quote("command host_decide: missing argument \"allow\"")},
      {"host_decide", R"({"allow":"true"})", false,
       quote("command host_decide: argument \"allow\" must be a boolean, not a string")},
      {"host_decide", R"({"allow":null})", false,
       quote("command host_decide: argument \"allow\" must be a boolean, not null")},
      {"host_decide", R"([true])", false, quote("command host_decide: missing argument \"allow\"")},
      {"host_decide", "not json", false, quote("command host_decide: missing argument \"allow\"")},
      {"host_save", R"({})", false, quote("command host_save: missing argument \"patch\"")},
      {"reveal_file", R"({"path":5})", false,
       quote("command reveal_file: argument \"path\" must be a string, not a number")},
      {"autostart_set", R"({"on":1})", false,
       quote("command autostart_set: argument \"on\" must be a boolean, not a number")},
      {"autostart_set", R"({"on":true})", true, "null"},
      {"autostart_set", R"({"on":false})", true, "null"},  // a failed disable is not examined
      {"autostart_get", "garbage is ignored", true, "false"},
      {"clip_write", R"({"data":"aGk="})", false,
       quote("command clip_write: missing argument \"kind\"")},
      {"clip_write", R"({"kind":"text"})", false,
       quote("command clip_write: missing argument \"data\"")},
      {"clip_write", R"({"kind":3,"data":"aGk="})", false,
       quote("command clip_write: argument \"kind\" must be a string, not a number")},
  };
  for (const auto& c : cases) {
    auto r = call(c.name, c.args);
    ASSERT_TRUE(r) << c.name << " " << c.args;
    EXPECT_EQ(r->ok, c.ok) << c.name << " " << c.args;
    EXPECT_EQ(r->json, c.json) << c.name << " " << c.args;
  }
  // The two autostart_set calls give enable then disable, and disable's "refused" still yields ok
  // with null.
  EXPECT_EQ(autostart_.calls, (std::vector<std::string>{"enable", "disable"}));
  // Each accepted host_decide queues its allow value on decide_rx in order; refused calls queue
  // nothing.
  EXPECT_EQ(host_->decide_rx.try_receive(), true);
  EXPECT_EQ(host_->decide_rx.try_receive(), false);
  EXPECT_EQ(host_->decide_rx.try_receive(), std::nullopt);
}

TEST_F(CommandsTest, LeavesUnknownNamesUnhandled) {
  // Names must match exactly; an unhandled name gets no reply at all.
  for (const char* name : {"host_gett", "Host_get", "host_get ", "", "hostget", "clip"}) {
    bool replied = false;
    EXPECT_FALSE(dispatch_command(name, "{}", env_, [&](CommandResult) { replied = true; }))
        << name;
    EXPECT_FALSE(replied);
  }
  EXPECT_EQ(unknown_command_message("nope"), "command nope not found");
}

TEST_F(CommandsTest, HostGetGivesTheViewAndEmitsIt) {
  app_->clear_emitted();
  auto r = call("host_get", "{}");
  ASSERT_TRUE(r && r->ok);
  // host_get replies with the snapshot JSON and emits the same text under "host:state".
  EXPECT_EQ(r->json, to_json(host_->snapshot()));
  EXPECT_EQ(app_->last("host:state"), r->json);
}

TEST_F(CommandsTest, HostSaveAppliesAGoodPatchAndRefusesABadOne) {
  auto before = host_->config_copy();
  // A string where a boolean is expected makes the patch unreadable.
  auto bad = call("host_save", R"({"patch":{"enabled":"yes"}})");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->ok);
  // The patch reader's own description, for the patch as the page sent it.
  EXPECT_EQ(bad->json, quote("command host_save: argument \"patch\" cannot be read: " +
                             std::get<std::string>(parse_patch(R"({"enabled":"yes"})"))));
  // A refused patch changes neither the config nor the disk.
  EXPECT_EQ(host_->config_copy(), before);
  EXPECT_FALSE(fs::exists(dir_ / "config.json"));

  // An empty patch succeeds and replies with the current view.
  auto empty = call("host_save", R"({"patch":{}})");
  ASSERT_TRUE(empty && empty->ok);
  EXPECT_EQ(empty->json, to_json(host_->snapshot()));

  auto on = call("host_save", R"({"patch":{"enabled":true}})");
  ASSERT_TRUE(on && on->ok);
  EXPECT_NE(on->json.find("\"enabled\":true"), std::string::npos);
  EXPECT_TRUE(host_->config_copy().enabled);
}

TEST_F(CommandsTest, HostSaveReadsNumbersWhateverTheLocale) {
  // Confirms the environment's locale is in force before testing number reading.
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  // Numbers in keys the patch ignores still pass through the patch reader.
  auto r = call("host_save", R"({"patch":{"passcode":"p1","n":[1.5,-0.25,1e300,-0,5e-324]}})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok) << r->json;
  EXPECT_EQ(host_->config_copy().passcode, "p1");
}

TEST_F(CommandsTest, RevealsOnlyAListedPathByteForByte) {
  host_->add_file({"Report.txt", "/tmp/dl/tovalin/Report.txt", 10});
  const std::string unknown = quote(UNKNOWN_FILE_TEXT);
  // Near misses by case, surrounding spaces, a doubled slash, a trailing slash, the bare name and
  // the empty string are all refused with the same unknown-file text.
  for (const char* path :
       {"/tmp/dl/tovalin/report.txt", "/tmp/dl/tovalin/Report.txt ", " /tmp/dl/tovalin/Report.txt",
        "/tmp/dl/tovalin//Report.txt", "/tmp/dl/tovalin/Report.txt/", "Report.txt", ""}) {
    auto r = call("reveal_file", "{\"path\":" + json_quote(path) + "}");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok) << path;
    EXPECT_EQ(r->json, unknown) << path;
  }
  // No refused path ever reaches the revealer.
  EXPECT_TRUE(reveal_.revealed.empty());

  auto ok = call("reveal_file", R"({"path":"/tmp/dl/tovalin/Report.txt"})");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->ok);
  EXPECT_EQ(ok->json, "null");
  reveal_.error = "Failed to execute child process (No such file or directory)";
  auto failed = call("reveal_file", R"({"path":"/tmp/dl/tovalin/Report.txt"})");
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->ok);
  // The revealer's error is returned quoted, with ok false.
  EXPECT_EQ(failed->json, quote(*reveal_.error));
  EXPECT_EQ(reveal_.revealed.size(), 2u);
}

TEST_F(CommandsTest, AutostartGetIsFalseWhenTheQueryFails) {
  struct Case {
    std::optional<bool> state;
    const char* json;
  } cases[] = {{true, "true"}, {false, "false"}, {std::nullopt, "false"}};
  for (auto c : cases) {
    autostart_.enabled = c.state;
    auto r = call("autostart_get", "{}");
    ASSERT_TRUE(r && r->ok);
    EXPECT_EQ(r->json, c.json);
  }
}

TEST_F(CommandsTest, RefusesWhenASharedObjectIsNotRegistered) {
  ManagedState empty;
  // A copy of the environment whose state holds no objects; each refusal names the missing
  // parameter.
  CommandEnv env = env_;
  env.state = &empty;
  struct Case {
    const char* name;
    const char* args;
    const char* param;
  } cases[] = {{"host_get", "{}", "h"},
               {"host_decide", R"({"allow":true})", "h"},
               {"clip_read", "{}", "g"},
               {"clip_write", R"({"kind":"text","data":"aGk="})", "g"}};
  for (auto c : cases) {
    auto r = call(env, c.name, c.args);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->json, quote("command " + std::string(c.name) + ": shared object \"" + c.param +
                             "\" is not registered"));
  }
  // No clipboard write was reached.
  EXPECT_TRUE(written.empty());
}

TEST_F(CommandsTest, ClipWriteDecodesStrictBase64AndMapsTheKind) {
  struct Case {
    const char* kind;
    const char* data;
    bool ok;
    std::optional<std::uint8_t> written_kind;
  } cases[] = {
      {"text", "aGk=", true, T_CLIP_TEXT},
      {"TEXT", "aGk=", true, T_CLIP_PNG},
      {"png", "aGk=", true, T_CLIP_PNG},
      {"text ", "aGk=", true, T_CLIP_PNG},
      {"", "", true, T_CLIP_PNG},
      {"text", "aGk", false, std::nullopt},     // padding missing
      {"text", "aGk=\n", false, std::nullopt},  // line break
      {"text", "aG\nk=", false, std::nullopt},
      {"text", "aGk= ", false, std::nullopt},
      {"text", "aGl=", false, std::nullopt},  // unused bits set
      {"text", "-_8=", false, std::nullopt},  // URL-safe alphabet
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lk(written_mu);
      written.clear();
    }
    std::string args =
        std::string("{\"kind\":") + json_quote(c.kind) + ",\"data\":" + json_quote(c.data) + "}";
    auto r = call("clip_write", args);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ok, c.ok) << args;
    EXPECT_EQ(r->json, "null") << args;
    std::lock_guard lk(written_mu);
    if (c.written_kind) {
      ASSERT_EQ(written.size(), 1u) << args;
      EXPECT_EQ(written[0].first, *c.written_kind) << args;
    } else {
      EXPECT_TRUE(written.empty()) << args;
    }
  }
  // A throwing write gives ok false with JSON "null".
  clip_throws = true;
  auto failed = call("clip_write", R"({"kind":"text","data":"aGk="})");
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->ok);
  EXPECT_EQ(failed->json, "null");
}

TEST_F(CommandsTest, ClipWritesTakeEffectInTheOrderTheyCame) {
  // Each PNG write takes 300 ms, so any text write not held behind it on the strand would land
  // first.
  png_write_time = std::chrono::milliseconds(300);
  std::vector<std::future<CommandResult>> replies;
  auto send = [&](const std::string& kind, const std::string& data) {
    auto promise = std::make_shared<std::promise<CommandResult>>();
    replies.push_back(promise->get_future());
    const std::string args = "{\"kind\":\"" + kind + "\",\"data\":\"" + data + "\"}";
    ASSERT_TRUE(dispatch_command("clip_write", args, env_,
                                 [promise](CommandResult r) { promise->set_value(std::move(r)); }));
  };
  // A large image, slow to write, then short texts right behind it.
  send("png", std::string(8 << 20, 'A'));
  for (int i = 1; i <= 20; ++i) send("text", base64_encode(to_bytes("text " + std::to_string(i))));
  for (auto& r : replies) {
    ASSERT_EQ(r.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(r.get().ok);
  }
  std::lock_guard lk(written_mu);
  // 21 writes: the one PNG first, then the 20 texts in the order they were sent.
  ASSERT_EQ(written.size(), 21u);
  EXPECT_EQ(written[0].first, T_CLIP_PNG);
  for (int i = 1; i <= 20; ++i) {
    EXPECT_EQ(as_text(written[i].second), "text " + std::to_string(i));
  }
}

TEST_F(CommandsTest, ClipReadGivesKindAndPaddedBase64OrNull) {
  clip_content = std::make_pair(T_CLIP_TEXT, to_bytes("héllo"));
  auto text = call("clip_read", "{}");
  ASSERT_TRUE(text && text->ok);
  // The six UTF-8 bytes of "héllo" encode to eight characters with no padding; the four PNG bytes
  // below need two '='.
  EXPECT_EQ(text->json, R"({"kind":"text","data":"aMOpbGxv"})");

  clip_content = std::make_pair(T_CLIP_PNG, Bytes{0x89, 'P', 'N', 'G'});
  auto png = call("clip_read", "{}");
  ASSERT_TRUE(png && png->ok);
  EXPECT_EQ(png->json, R"({"kind":"png","data":"iVBORw=="})");

  // An empty clipboard is a success with JSON null.
  clip_content.reset();
  auto nothing = call("clip_read", "{}");
  ASSERT_TRUE(nothing && nothing->ok);
  EXPECT_EQ(nothing->json, "null");

  // A throwing read gives ok false with JSON "null".
  clip_throws = true;
  auto failed = call("clip_read", "{}");
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->ok);
  EXPECT_EQ(failed->json, "null");
}

}  // namespace
}  // namespace tovalin
