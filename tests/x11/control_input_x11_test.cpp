#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "agent/input.hpp"
#include "support/xvfb.hpp"
#include "x11/x11_client.hpp"

namespace tovalin {
namespace {

using testing::RecordingWindow;
using testing::SeenEvent;

class InputX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new testing::Xvfb("1920x1080x24");
    if (xvfb_->ok()) xvfb_->export_display();
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    if (!xvfb_->ok()) GTEST_SKIP() << "Xvfb is not installed or did not start";
    std::string error;
    injector_ = InputInjector::Create(error);
    ASSERT_TRUE(injector_) << error;
    state_ = initial_input_state(injector_->screen_size());
  }
  void TearDown() override {
    if (layout_changed_) testing::run_capture({"setxkbmap", "us"});
  }

  // Switches the server's keyboard layout while the injector runs; TearDown puts the US
  // layout back for the next test.
  void use_layout(const std::string& layout) {
    int status = -1;
    testing::run_capture({"setxkbmap", layout}, &status);
    layout_changed_ = true;
    ASSERT_EQ(status, 0) << "setxkbmap " << layout;
  }

  void send(std::string_view json) {
    Bytes m{T_INPUT};
    m.insert(m.end(), json.begin(), json.end());
    handle_input_message(*injector_, state_, m);
  }

  static testing::Xvfb* xvfb_;
  std::unique_ptr<InputInjector> injector_;
  InputState state_;
  bool layout_changed_ = false;
};

testing::Xvfb* InputX11::xvfb_ = nullptr;

std::vector<KeySym> presses(const std::vector<SeenEvent>& seen) {
  std::vector<KeySym> out;
  for (const auto& e : seen) {
    if (e.press) out.push_back(e.keysym);
  }
  return out;
}

TEST_F(InputX11, MovesThePointerOnThePrimaryMonitor) {
  EXPECT_EQ(injector_->screen_size().width, 1920);
  EXPECT_EQ(injector_->screen_size().height, 1080);
  send(R"({"k":"m","x":0.5,"y":0.5})");
  EXPECT_NE(testing::run_capture({"xdotool", "getmouselocation"}).find("x:959 y:539 "),
            std::string::npos);
  send(R"({"k":"m","x":1.7,"y":1})");
  EXPECT_NE(testing::run_capture({"xdotool", "getmouselocation"}).find("x:1919 y:1079 "),
            std::string::npos);
}

TEST_F(InputX11, ScalesToThePrimaryMonitorAtTheOrigin) {
  testing::run_capture({"xrandr", "--setmonitor", "*half", "960/254x1080/286+0+0", "none"});
  std::string error;
  auto injector = InputInjector::Create(error);
  testing::run_capture({"xrandr", "--delmonitor", "half"});
  ASSERT_TRUE(injector) << error;
  EXPECT_EQ(injector->screen_size().width, 960);
  InputState state = initial_input_state(injector->screen_size());
  const std::string move = R"({"k":"m","x":1,"y":1})";
  Bytes m{T_INPUT};
  m.insert(m.end(), move.begin(), move.end());
  handle_input_message(*injector, state, m);
  EXPECT_NE(testing::run_capture({"xdotool", "getmouselocation"}).find("x:959 y:1079 "),
            std::string::npos);
}

TEST_F(InputX11, TypesCharactersAndVirtualKeys) {
  RecordingWindow win;
  ASSERT_TRUE(win.ok());
  send(R"({"k":"k","c":"KeyC","key":"c","d":1})");
  send(R"({"k":"k","c":"KeyC","key":"c","d":0})");
  auto seen = win.collect(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].keysym, XK_c);
  EXPECT_TRUE(seen[0].press);
  EXPECT_FALSE(seen[1].press);

  send(R"({"k":"k","c":"ControlLeft","key":"Control","d":1})");
  send(R"({"k":"k","c":"KeyC","key":"c","d":1})");
  send(R"({"k":"k","c":"KeyC","key":"c","d":0})");
  send(R"({"k":"k","c":"ControlLeft","key":"Control","d":0})");
  seen = win.collect(4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(presses(seen), (std::vector<KeySym>{XK_Control_L, XK_c}));
  EXPECT_TRUE(seen[1].state & ControlMask) << "C arrives with Control down";
}

// With Control held a letter, digit or punctuation code presses the key the current layout
// gives that virtual key: the one carrying the letter unshifted on a Latin layout, else the
// key at its US position; never a key of another group or of a shifted level.
TEST_F(InputX11, PressesVirtualKeysWhereTheCurrentLayoutPutsThem) {
  struct Case {
    const char* layout;
    const char* code;
    unsigned keycode;
  };
  const Case cases[] = {
      {"us", "KeyC", 54},      {"ru", "KeyC", 54},         {"ru,us", "KeyC", 54},
      {"fr", "KeyC", 54},      {"us", "KeyA", 38},         {"ru", "KeyA", 38},
      {"ru,us", "KeyA", 38},   {"fr", "KeyA", 24},         {"us", "Semicolon", 47},
      {"ru", "Semicolon", 47}, {"ru,us", "Semicolon", 47}, {"fr", "Digit1", 10},
  };
  RecordingWindow win;
  ASSERT_TRUE(win.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " " + c.code);
    use_layout(c.layout);
    const std::string key = std::string(R"({"k":"k","c":")") + c.code + R"(","key":"x","d":)";
    send(R"({"k":"k","c":"ControlLeft","key":"Control","d":1})");
    send(key + "1}");
    send(key + "0}");
    send(R"({"k":"k","c":"ControlLeft","key":"Control","d":0})");
    const auto seen = win.collect(4);
    ASSERT_EQ(seen.size(), 4u);
    std::vector<unsigned> keycodes;
    for (const auto& e : seen) keycodes.push_back(e.keycode);
    EXPECT_EQ(keycodes, (std::vector<unsigned>{37, c.keycode, c.keycode, 37}));
    EXPECT_TRUE(seen[0].press && seen[1].press && !seen[2].press && !seen[3].press);
    EXPECT_TRUE(seen[1].state & ControlMask);
  }
}

// A character is the key of the current group that carries it, at any level, pressed without
// any modifier for it and released only when the viewer releases it.
TEST_F(InputX11, PressesCharactersOnTheCurrentGroupsKey) {
  struct Case {
    const char* layout;
    const char* ch;
    unsigned keycode;
    KeySym seen;  // what the client reads with no modifier down
  };
  const Case cases[] = {
      {"ru", "ж", 47, XK_Cyrillic_zhe},
      {"ru,us", "ж", 47, XK_Cyrillic_zhe},
      {"fr", "a", 24, XK_a},
      {"fr", "1", 10, XK_ampersand},
  };
  RecordingWindow win;
  ASSERT_TRUE(win.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " " + c.ch);
    use_layout(c.layout);
    const std::string key = std::string(R"({"k":"k","c":"KeyX","key":")") + c.ch + R"(","d":)";
    send(key + "1}");
    auto seen = win.collect(2, std::chrono::milliseconds(300));
    ASSERT_EQ(seen.size(), 1u) << "the press alone";
    EXPECT_TRUE(seen[0].press);
    EXPECT_EQ(seen[0].keycode, c.keycode);
    EXPECT_EQ(seen[0].keysym, c.seen);
    send(key + "0}");
    seen = win.collect(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].press);
    EXPECT_EQ(seen[0].keycode, c.keycode);
  }
}

TEST_F(InputX11, TypesACharacterTheLayoutLacksOnce) {
  RecordingWindow win;
  ASSERT_TRUE(win.ok());
  send(R"({"k":"k","c":"Semicolon","key":"ж","d":1})");
  send(R"({"k":"k","c":"Semicolon","key":"ж","d":0})");
  send(R"({"k":"k","c":"KeyA","key":"a","d":1})");
  send(R"({"k":"k","c":"KeyA","key":"a","d":0})");
  auto seen = win.collect(4);
  EXPECT_EQ(presses(seen), (std::vector<KeySym>{0x1000436, XK_a}));
  injector_.reset();  // gives the borrowed keycode back
  const std::string keymap = testing::run_capture({"xmodmap", "-pke"});
  EXPECT_NE(keymap.find("keycode"), std::string::npos);
  EXPECT_EQ(keymap.find("U0436"), std::string::npos);
}

TEST_F(InputX11, ReleasesHeldKeysWhenDestroyed) {
  RecordingWindow win;
  ASSERT_TRUE(win.ok());
  send(R"({"k":"k","c":"ShiftLeft","key":"Shift","d":1})");
  injector_.reset();
  auto seen = win.collect(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].press);
  EXPECT_FALSE(seen[1].press);
  EXPECT_EQ(seen[1].keysym, XK_Shift_L);
}

TEST_F(InputX11, ScrollsWithButtonsFourToSeven) {
  RecordingWindow win;
  ASSERT_TRUE(win.ok());
  send(R"({"k":"m","x":0.5,"y":0.5})");
  send(R"({"k":"w","dy":120})");
  send(R"({"k":"w","dy":-24,"dx":60})");
  send(R"({"k":"w","dx":-30})");
  send(R"({"k":"b","b":2,"d":1})");
  send(R"({"k":"b","b":2,"d":0})");
  auto seen = win.collect(12);
  std::vector<unsigned> pressed;
  for (const auto& e : seen) {
    if (e.press) pressed.push_back(e.button);
  }
  EXPECT_EQ(pressed, (std::vector<unsigned>{5, 5, 4, 7, 6, 3}));
}

}  // namespace
}  // namespace tovalin
