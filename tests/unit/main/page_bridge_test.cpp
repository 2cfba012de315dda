/*
 * Tests PageBridge, which takes messages from the web page and answers each through a reply
 * callback. handle parses invoke messages for the program's commands and op messages for built-in
 * operations, serves only senders marked as own, and refuses operations that are not granted.
 * receive first unwraps an envelope that names the sending frame, and joins long messages sent as
 * numbered pieces. With a runtime executor and to_window set, parsing happens off the window
 * thread, and command work is posted to the window thread in arrival order. is_app_uri and
 * reply_envelope are tested on their own.
 */
#include "main/page_bridge.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "app/app_context.hpp"
#include "common/json_text.hpp"

namespace tovalin {
namespace {

class RecordingWindow : public BridgeWindow {
 public:
  // Only window:title gets an answer; any other query returns nullopt, which the bridge reports as
  // an operation not offered by this shell.
  std::optional<CommandResult> window_query(std::string_view op) override {
    if (op == "window:title") return CommandResult{true, "\"tovalin\""};
    return std::nullopt;
  }
  void dispatch_event(std::string_view event, const std::string& payload) override {
    events.emplace_back(std::string(event), payload);
  }
  std::vector<std::pair<std::string, std::string>> events;
};

class PageBridgeTest : public ::testing::Test {
 protected:
  // Here no runtime or to_window is set, and send expects the reply before handle returns.
  void SetUp() override {
    bridge_.config = &app_config();
    bridge_.grants = &context_->grants;
    bridge_.env = &env_;
    bridge_.window = &window_;
    bridge_.shell_version = "2.50.6";
    // Every call is recorded; returning false for names other than host_get makes the bridge
    // answer "command ... not found".
    bridge_.commands = [this](std::string_view name, std::string_view args, const CommandEnv&,
                              CommandReply reply) {
      calls.emplace_back(std::string(name), std::string(args));
      if (name != "host_get") return false;
      reply({true, "{\"id\":null}"});
      return true;
    };
  }
  CommandResult send(const std::string& text, bool own = true) {
    std::optional<CommandResult> got;
    bridge_.handle(text, own, [&](CommandResult r) {
      // A second reply for the same message fails the test.
      EXPECT_FALSE(got) << "answered twice: " << text;
      got = std::move(r);
    });
    EXPECT_TRUE(got) << "never answered: " << text;
    return got.value_or(CommandResult{});
  }
  // Op args are spliced in as raw JSON, while invoke args must be a JSON string; an invoke with an
  // object for args is malformed.
  static std::string op(const std::string& name, const std::string& args = "{}") {
    return R"({"kind":"op","op":")" + name + R"(","args":)" + args + "}";
  }

  // Before the bridge: its strand must not outlive the runtime it runs on.
  boost::asio::thread_pool runtime_{2};
  // A single thread runs posted work one task at a time in posting order, which the ordering test
  // relies on.
  boost::asio::thread_pool window_thread_{1};  // stands in for the GTK thread
  std::optional<AppContext> context_ = build_app_context(embedded_assets(), {});
  CommandEnv env_;
  RecordingWindow window_;
  PageBridge bridge_;
  std::vector<std::pair<std::string, std::string>> calls;
};

TEST_F(PageBridgeTest, PassesOwnCommandsAndGrantedOperationsAndRefusesTheRest) {
  struct Case {
    std::string text;
    bool own;
    bool ok;
    std::string json;
  } cases[] = {
      {R"({"kind":"invoke","cmd":"host_get","args":"{}"})", true, true, R"({"id":null})"},
      {R"({"kind":"invoke","cmd":"host_gte","args":"{}"})", true, false,
       json_quote("command host_gte not found")},
      {R"({"kind":"invoke","cmd":"host_get","args":"{}"})", false, false,
       json_quote("command host_get is not allowed for this page")},
      {op("event:listen", R"({"event":"host:state","id":1})"), true, true, "null"},
      {op("event:unlisten", R"({"id":1})"), true, true, "null"},
      {op("event:listen", R"({"event":"host:state","id":1})"), false, false,
       json_quote("operation event:listen is not allowed")},
      {op("app:name"), true, true, "\"tovalin\""},
      {op("app:version"), true, true, "\"0.1.0\""},
      {op("app:identifier"), true, true, "\"app.murbeck.tovalin\""},
      {op("window:title"), true, true, "\"tovalin\""},
      {op("window:inner_size"), true, false,
       json_quote("operation window:inner_size is not offered by this shell")},
      {op("autostart:enable"), true, false,
       json_quote("operation autostart:enable is not allowed")},
      {op("autostart:disable"), true, false,
       json_quote("operation autostart:disable is not allowed")},
      {op("autostart:is_enabled"), true, false,
       json_quote("operation autostart:is_enabled is not allowed")},
      {op("window:set_title", R"({"title":"x"})"), true, false,
       json_quote("operation window:set_title is not allowed")},
      {op("window:hide"), true, false, json_quote("operation window:hide is not allowed")},
      {op("app:exit", R"({"code":0})"), true, false,
       json_quote("operation app:exit is not allowed")},
      {op("made:up"), true, false, json_quote("operation made:up is not allowed")},
      {"not json", true, false, json_quote("malformed message")},
      {R"({"kind":"other"})", true, false, json_quote("malformed message")},
      {R"({"kind":"invoke","cmd":"host_get","args":{}})", true, false,
       json_quote("malformed message")},
  };
  // Cases run in order on one bridge, so the listen with id 1 is removed by the unlisten that
  // follows it.
  for (const auto& c : cases) {
    CommandResult r = send(c.text, c.own);
    EXPECT_EQ(r.ok, c.ok) << c.text << " own=" << c.own;
    EXPECT_EQ(r.json, c.json) << c.text << " own=" << c.own;
  }
  // Only the page's own invocations reached the program's commands.
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(PageBridgeTest, ParsesOffTheWindowThreadAndRunsWindowWorkThereInOrder) {
  auto& runtime = runtime_;
  auto& window = window_thread_;
  // Setting a runtime executor lets the bridge parse messages there instead of on the caller's
  // thread.
  env_.runtime = runtime.get_executor();
  bridge_.to_window = [&](std::function<void()> fn) { boost::asio::post(window, std::move(fn)); };
  std::promise<std::thread::id> window_id;
  boost::asio::post(window, [&] { window_id.set_value(std::this_thread::get_id()); });
  // Blocks until the single window thread reports its id, so later checks can tell which thread
  // ran each command.
  const std::thread::id on_window = window_id.get_future().get();
  std::mutex mu;
  std::vector<std::pair<std::string, std::thread::id>> ran;
  bridge_.commands = [&](std::string_view name, std::string_view args, const CommandEnv&,
                         CommandReply reply) {
    // Commands may run on both pools at once, so the shared record is locked.
    std::lock_guard lk(mu);
    ran.emplace_back(std::string(name) + std::string(args), std::this_thread::get_id());
    reply({true, "null"});
    return true;
  };
  std::vector<std::future<CommandResult>> answers;
  auto post = [&](const std::string& text) {
    // The promise is held by a shared pointer so the copyable reply callback can set it from
    // whichever thread answers.
    auto done = std::make_shared<std::promise<CommandResult>>();
    answers.push_back(done->get_future());
    bridge_.handle(text, true, [done](CommandResult r) { done->set_value(std::move(r)); });
  };
  // 4u << 20 makes 4,194,304 characters, large enough that parsing it on the window thread would
  // hold up the host_get calls behind it.
  const std::string args = R"({"kind":"png","data":")" + std::string(4u << 20, 'A') + R"("})";
  post(R"({"kind":"invoke","cmd":"clip_write","args":)" + json_quote(args) + "}");
  for (int i = 0; i < 20; ++i) {
    post(R"({"kind":"invoke","cmd":"host_get","args":"{\"n\":)" + std::to_string(i) + R"(}"})");
  }
  post(op("window:title"));
  // Valid JSON followed by an extra x is still malformed, and it never reaches the commands.
  post(R"({"kind":"invoke","cmd":"clip_write","args":"{}"}x)");
  std::vector<CommandResult> results;
  for (auto& a : answers) {
    ASSERT_EQ(a.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    results.push_back(a.get());
  }
  // Index 0 is clip_write, 1 to 20 are the host_get calls, 21 is window:title and 22 is the
  // malformed text.
  EXPECT_EQ(results.at(21).json, "\"tovalin\"");
  EXPECT_EQ(results.at(22).json, json_quote("malformed message"));
  std::vector<std::string> window_work;
  for (const auto& [what, thread] : ran) {
    if (what.starts_with("clip_write")) {
      EXPECT_EQ(what, "clip_write" + args);
      EXPECT_NE(thread, on_window) << "clip_write waited for the window thread";
    } else {
      EXPECT_EQ(thread, on_window) << what;
      window_work.push_back(what);
    }
  }
  ASSERT_EQ(window_work.size(), 20u);
  // The host_get calls must reach the window thread in the order they were handed to the bridge.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(window_work[i], "host_get{\"n\":" + std::to_string(i) + "}");
  // Joining both pools lets every posted task finish before the locals it refers to go away.
  runtime.join();
  window.join();
}

// The bridge's handler on a runtime with its own stand-in for the GTK thread.
class PageBridgeReceiveTest : public PageBridgeTest {
 protected:
  void SetUp() override {
    PageBridgeTest::SetUp();
    env_.runtime = runtime_.get_executor();
    bridge_.to_window = [this](std::function<void()> fn) {
      boost::asio::post(window_thread_, std::move(fn));
    };
  }
  // Joining here lets pending bridge work finish before the fixture's members are destroyed.
  void TearDown() override {
    runtime_.join();
    window_thread_.join();
  }
  CommandResult receive(std::optional<std::string> text) {
    // The text is copied with strdup and freed by free when the handle is released; nullopt passes
    // a null pointer, as the toolkit may give.
    PageBridge::ToolkitText t(text ? strdup(text->c_str()) : nullptr, free);
    auto done = std::make_shared<std::promise<CommandResult>>();
    bridge_.receive(std::move(t), [done](CommandResult r) { done->set_value(std::move(r)); });
    auto answer = done->get_future();
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "never answered: " << text.value_or("(no text)");
      return {};
    }
    return answer.get();
  }
  // Builds {"frame":"<frame>",<fields>}; fields must already be JSON members.
  static std::string envelope(const std::string& frame, const std::string& fields) {
    return R"({"frame":)" + json_quote(frame) + "," + fields + "}";
  }
  // parts 0 marks a message that stands alone; a positive count says how many pieces came before
  // it.
  static std::string message(const std::string& text, int parts = 0,
                             const std::string& frame = OWN) {
    return envelope(frame, R"("parts":)" + std::to_string(parts) + R"(,"message":)" +
                               json_quote(text));
  }
  static std::string piece(int part, const std::string& text, const std::string& frame = OWN) {
    return envelope(frame, R"("part":)" + std::to_string(part) + R"(,"piece":)" +
                               json_quote(text));
  }

  static constexpr const char* OWN = "tovalin://localhost/index.html";
  static constexpr const char* HOST_GET = R"({"kind":"invoke","cmd":"host_get","args":"{}"})";
};

const CommandResult HOST = {true, "{\"id\":null}"};
const CommandResult NOT_ALLOWED = {false, json_quote("command host_get is not allowed for this page")};
const CommandResult MALFORMED = {false, json_quote("malformed message")};

// The handler's envelope names the sender: only the application's own frame is served, and
// an envelope that is not one, or no text at all, is malformed.
TEST_F(PageBridgeReceiveTest, ReadsTheEnvelopeAndServesOnlyTheOwnFrame) {
  struct Case {
    std::optional<std::string> text;
    CommandResult expected;
  } cases[] = {
      {message(HOST_GET), HOST},
      {R"({"frame":"tovalin://localhost/","message":)" + json_quote(HOST_GET) + "}", HOST},
      {message(op("window:title")), {true, "\"tovalin\""}},
      {message(HOST_GET, 0, "http://127.0.0.1:8080/index.html"), NOT_ALLOWED},
      {message(HOST_GET, 0, "tovalin:/localhost/"), NOT_ALLOWED},
      {R"({"message":)" + json_quote(HOST_GET) + "}", NOT_ALLOWED},
      {R"({"frame":"tovalin://localhost/","message":{"kind":"op"}})", MALFORMED},
      {message(HOST_GET) + "x", MALFORMED},
      {std::nullopt, MALFORMED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("(no text)"));
    CommandResult r = receive(c.text);
    EXPECT_EQ(r.ok, c.expected.ok);
    EXPECT_EQ(r.json, c.expected.json);
  }
}

// A long message comes as pieces and then its last part: only pieces in turn, from the own
// frame and as many as the last part counts, make it whole; whatever is left of a message
// that never ended does not stick to the next one.
TEST_F(PageBridgeReceiveTest, JoinsAMessageOnlyFromItsPiecesInTurn) {
  const std::string m = HOST_GET;
  // HOST_GET is 46 characters, split here into 10, 15 and 21.
  const std::string a = m.substr(0, 10), b = m.substr(10, 15), rest = m.substr(25);
  const std::string foreign = "http://127.0.0.1:8080/";
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::string last;
    CommandResult expected;
  } cases[] = {
      {"in turn", {piece(0, a), piece(1, b)}, message(rest, 2), HOST},
      {"one piece missing", {piece(0, a + b)}, message(rest, 2), MALFORMED},
      {"out of turn", {piece(0, a), piece(2, b)}, message(rest, 2), MALFORMED},
      {"foreign piece", {piece(0, a), piece(1, b, foreign)}, message(rest, 2), MALFORMED},
      {"a new first piece", {piece(0, "x"), piece(0, a), piece(1, b)}, message(rest, 2), HOST},
      {"pieces left over", {piece(0, a), piece(1, b)}, message(m), HOST},
      // Leading spaces keep the joined text a valid message.
      {"as long as the bound",
       {piece(0, std::string(PageBridge::MAX_JOINED - m.size(), ' ') + a), piece(1, b)},
       message(rest, 2), HOST},
      {"longer than the bound",
       {piece(0, std::string(PageBridge::MAX_JOINED - m.size() + 1, ' ') + a), piece(1, b)},
       message(rest, 2), MALFORMED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& p : c.pieces) {
      CommandResult r = receive(p);
      // Each piece on its own is acknowledged with ok and null, before the message is whole.
      EXPECT_TRUE(r.ok) << p;
      EXPECT_EQ(r.json, "null");
    }
    CommandResult r = receive(c.last);
    EXPECT_EQ(r.ok, c.expected.ok);
    EXPECT_EQ(r.json, c.expected.json);
    EXPECT_EQ(receive(message(m)).json, HOST.json) << "the next message stands alone";
  }
}

TEST_F(PageBridgeTest, EmitsOnlyWellFormedPayloadsToThePage) {
  EXPECT_TRUE(send(op("event:emit", R"({"event":"x","payload":"{\"a\":[1,2]}"})")).ok);
  EXPECT_TRUE(send(op("event:emit_to", R"({"target":"main","event":"y","payload":"null"})")).ok);
  // A target other than main is accepted, but nothing is sent to this window, so z is missing from
  // the events below.
  EXPECT_TRUE(send(op("event:emit_to", R"({"target":"other","event":"z","payload":"1"})")).ok);
  // The payload is not valid JSON, so it is refused and never sent to the page.
  EXPECT_FALSE(send(op("event:emit", R"({"event":"x","payload":"1);alert(1"})")).ok);
  EXPECT_FALSE(send(op("event:emit", R"({"event":"x"})")).ok);
  EXPECT_EQ(window_.events, (std::vector<std::pair<std::string, std::string>>{
                                {"x", R"({"a":[1,2]})"}, {"y", "null"}}));
}

TEST(AppUri, IsTheApplicationsSchemeAndNothingLikeIt) {
  struct Case {
    const char* uri;
    bool own;
  } cases[] = {
      {"tovalin://localhost/index.html", true},
      {"tovalin://localhost/", true},
      {"http://localhost/index.html", false},
      {"file:///tmp/tovalin://x", false},
      {"tovalinx://localhost/", false},
      {"Tovalin://localhost/", false},
      {"tovalin:localhost", false},
      {"tovalin://", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_app_uri(std::string_view(c.uri)), c.own) << c.uri;
  // The const char* overload takes null and answers false.
  EXPECT_FALSE(is_app_uri(static_cast<const char*>(nullptr)));
}

TEST(ReplyEnvelope, CarriesTheOutcomeAndTheValue) {
  EXPECT_EQ(reply_envelope({true, "null"}), R"({"ok":true,"value":null})");
  // The value is inserted as JSON as it stands, so non-ASCII text passes through without escaping.
  EXPECT_EQ(reply_envelope({false, "\"неизвестный файл\""}),
            R"({"ok":false,"value":"неизвестный файл"})");
}

}  // namespace
}  // namespace tovalin
