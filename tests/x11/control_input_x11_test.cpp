#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "x11/input_x11_fixture.hpp"

namespace tovalin {
namespace {

using testing::RecordingWindow;
using testing::SeenEvent;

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
  EXPECT_EQ(injector_->screen_size().width, 960);
  send(R"({"k":"m","x":1,"y":1})");
  const std::string half = testing::run_capture({"xdotool", "getmouselocation"});
  testing::run_capture({"xrandr", "--delmonitor", "half"});
  EXPECT_NE(half.find("x:959 y:1079 "), std::string::npos) << half;
  send(R"({"k":"m","x":1,"y":1})");
  EXPECT_NE(testing::run_capture({"xdotool", "getmouselocation"}).find("x:1919 y:1079 "),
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

// A character is the key of the current group that gives it with the modifiers held, pressed
// without any modifier for it and released only when the viewer releases it.
TEST_F(InputX11, PressesCharactersOnTheCurrentGroupsKey) {
  struct Case {
    const char* layout;
    const char* ch;
    bool shift;
    unsigned keycode;
    KeySym seen;
  };
  const Case cases[] = {
      {"ru", "ж", false, 47, XK_Cyrillic_zhe},
      {"ru,us", "ж", false, 47, XK_Cyrillic_zhe},
      {"fr", "a", false, 24, XK_a},
      {"fr", "1", true, 10, XK_1},
  };
  RecordingWindow win;
  ASSERT_TRUE(win.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " " + c.ch);
    use_layout(c.layout);
    if (c.shift) {
      key("ShiftLeft", "Shift", true);
      ASSERT_EQ(win.collect(1).size(), 1u);
    }
    key("KeyX", c.ch, true);
    auto seen = win.collect(2, std::chrono::milliseconds(300));
    ASSERT_EQ(seen.size(), 1u) << "the press alone";
    EXPECT_TRUE(seen[0].press);
    EXPECT_EQ(seen[0].keycode, c.keycode);
    EXPECT_EQ(seen[0].keysym, c.seen);
    key("KeyX", c.ch, false);
    seen = win.collect(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].press);
    EXPECT_EQ(seen[0].keycode, c.keycode);
    if (c.shift) {
      key("ShiftLeft", "Shift", false);
      win.collect(1);
    }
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

namespace tovalin {
namespace {

// A chord whose modifier goes up first: the release lets go of what the press pressed,
// whatever the key's character and the modifiers say by then, so nothing stays down to
// repeat. The viewer's layout group differs from the host's in each case.
TEST_F(InputX11, ReleasesWhatEachPressPressed) {
  struct Step {
    const char* code;
    const char* key;
    bool down;
  };
  const Step ctrl_down{"ControlLeft", "Control", true};
  const Step ctrl_up{"ControlLeft", "Control", false};
  struct Case {
    const char* layout;
    std::vector<Step> steps;
    const char* typed;
  };
  const std::vector<Case> cases = {
      {"us", {ctrl_down, {"KeyC", "с", true}, ctrl_up, {"KeyC", "с", false}}, ""},
      {"ru", {ctrl_down, {"KeyA", "a", true}, ctrl_up, {"KeyA", "a", false}}, ""},
      {"ru,us", {ctrl_down, {"KeyA", "a", true}, ctrl_up, {"KeyA", "a", false}}, ""},
      {"de", {ctrl_down, {"KeyC", "с", true}, ctrl_up, {"KeyC", "с", false}}, ""},
      {"us", {{"KeyC", "с", true}, ctrl_down, {"KeyC", "с", false}, ctrl_up}, "с"},
      {"ru", {{"KeyA", "ф", true}, ctrl_down, {"KeyA", "ф", false}, ctrl_up}, "ф"},
      {"de", {{"KeyY", "z", true}, ctrl_down, {"KeyY", "z", false}, ctrl_up}, "z"},
  };
  testing::GtkEntry entry(TOVALIN_GTK_ENTRY);
  ASSERT_TRUE(entry.ready());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " then " + c.steps[0].code);
    use_layout(c.layout);
    entry.clear();
    for (const Step& s : c.steps) key(s.code, s.key, s.down);
    // Past the server's repeat delay: a key left down would have typed more by now.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(keys_down(), std::vector<unsigned>{});
    EXPECT_EQ(entry.text_when(c.typed), c.typed);
    // Releases of keys that were never pressed do nothing.
    key("KeyC", "c", false);
    key("ControlLeft", "Control", false);
    EXPECT_EQ(keys_down(), std::vector<unsigned>{});
  }
}

// A character is typed by a key only when that key gives it with the modifiers held now,
// never through a dead key or an unheld AltGr level; otherwise it comes as text.
TEST_F(InputX11, TypesExactlyTheCharactersTheViewerTyped) {
  struct Case {
    const char* layout;
    const char* variant;
    std::string text;
    std::string shifted;  // what the viewer's own layout types with Shift
  };
  const Case cases[] = {
      {"us", "intl", R"(it's "ok")", "\""}, {"us,ru", "", "Привет, мир.", "П,"},
      {"ru,us", "", "a;b,c", ""},           {"de", "", "user@mail.de", "@"},
      {"fr", "", "2024 (ok)", "()"},
  };
  testing::GtkEntry entry(TOVALIN_GTK_ENTRY);
  ASSERT_TRUE(entry.ready());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " " + c.text);
    use_layout(c.layout, c.variant);
    entry.clear();
    type(c.text, c.shifted);
    EXPECT_EQ(entry.text_when(c.text), c.text);
  }
}

// Another program changing the keymap while the viewer types (a layout switcher, an
// xmodmap script) must not leave the injector reading a keymap it has let go of.
TEST_F(InputX11, KeepsTypingWhileAnotherProgramChangesTheKeymap) {
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return;
    constexpr KeyCode F12 = 96;
    int per_code = 0;
    KeySym* syms = XGetKeyboardMapping(dpy, F12, 1, &per_code);
    while (!stop) {
      // The same symbols again: every client is told the mapping changed.
      XChangeKeyboardMapping(dpy, F12, per_code, syms, 1);
      XSync(dpy, False);
    }
    XFree(syms);
    XCloseDisplay(dpy);
  });
  RecordingWindow win;
  ASSERT_TRUE(win.ok());
  const std::string text = "the quick brown fox";
  for (int round = 0; round < 4; ++round) type(text);
  stop = true;
  churn.join();
  std::vector<KeySym> want;
  for (int round = 0; round < 4; ++round) {
    for (char c : text) want.push_back(c == ' ' ? XK_space : static_cast<KeySym>(c));
  }
  EXPECT_EQ(presses(win.collect(2 * want.size())), want);
}

// AltGr reaches the page as Control and Alt (or Alt alone) with the key "AltGraph"; the
// character it makes is typed as itself, on hosts with and without such a level.
TEST_F(InputX11, TypesAltGrCharactersAsCharacters) {
  struct Step {
    const char* code;
    const char* key;
    bool down;
  };
  const std::vector<Step> de_viewer = {
      {"AltRight", "AltGraph", true}, {"KeyE", "€", true},
      {"KeyE", "€", false},           {"KeyQ", "@", true},
      {"KeyQ", "@", false},           {"Digit7", "{", true},
      {"Digit7", "{", false},         {"AltRight", "AltGraph", false},
  };
  // A viewer whose system reports AltGr as the left Control and AltGraph.
  const std::vector<Step> fr_viewer = {
      {"ControlLeft", "Control", true},
      {"AltRight", "AltGraph", true},
      {"KeyE", "€", true},
      {"KeyE", "€", false},
      {"Digit0", "@", true},
      {"Digit0", "@", false},
      {"Digit4", "{", true},
      {"Digit4", "{", false},
      {"AltRight", "AltGraph", false},
      {"ControlLeft", "Control", false},
  };
  testing::GtkEntry entry(TOVALIN_GTK_ENTRY);
  ASSERT_TRUE(entry.ready());
  for (const char* host : {"us", "de", "fr"}) {
    use_layout(host);
    for (const auto* steps : {&de_viewer, &fr_viewer}) {
      SCOPED_TRACE(std::string(host) + (steps == &de_viewer ? " de viewer" : " fr viewer"));
      entry.clear();
      for (const Step& s : *steps) key(s.code, s.key, s.down);
      EXPECT_EQ(entry.text_when("€@{"), "€@{");
      EXPECT_EQ(keys_down(), std::vector<unsigned>{});
    }
  }
}

TEST_F(InputX11, KeepsControlAltShortcutsAChord) {
  RecordingWindow win;
  ASSERT_TRUE(win.ok());
  key("ControlLeft", "Control", true);
  key("AltLeft", "Alt", true);
  key("KeyT", "t", true);
  key("KeyT", "t", false);
  key("AltLeft", "Alt", false);
  key("ControlLeft", "Control", false);
  const auto seen = win.collect(6);
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[2].keysym, XK_t);
  EXPECT_EQ(seen[2].state & (ControlMask | Mod1Mask), unsigned{ControlMask | Mod1Mask});
}

// Characters through borrowed keycodes reach a program that was stopped while they were
// typed and reads the keymap only when it gets to them; more characters than there are
// spare keycodes make the injector lend keycodes again.
TEST_F(InputX11, BorrowedKeycodesSurviveABusyProgram) {
  testing::GtkEntry entry(TOVALIN_GTK_ENTRY);
  ASSERT_TRUE(entry.ready());
  std::vector<std::string> bursts = {"éж€"};
  char32_t next = U'а';
  for (int i = 1; i < 12; ++i) {
    std::string burst;
    for (int j = 0; j < 3; ++j, ++next) {
      burst += static_cast<char>(0xC0 | (next >> 6));
      burst += static_cast<char>(0x80 | (next & 0x3F));
    }
    bursts.push_back(burst);
  }
  for (const std::string& burst : bursts) {
    SCOPED_TRACE(burst);
    entry.clear();
    kill(entry.pid(), SIGSTOP);
    for (std::size_t i = 0; i < burst.size(); i += 2) {
      const std::size_t len = static_cast<unsigned char>(burst[i]) >= 0xE0 ? 3 : 2;
      type(burst.substr(i, len));
      if (len == 3) ++i;
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    kill(entry.pid(), SIGCONT);
    EXPECT_EQ(entry.text_when(burst), burst);
  }
}

// A key the viewer holds repeats only as its presses say; the server's own repeat of
// that key comes back when it is released.
TEST_F(InputX11, RepeatsAHeldKeyOnlyAsTheViewerPresses) {
  RecordingWindow win;
  ASSERT_TRUE(win.ok());
  key("KeyA", "a", true);
  int sent = 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (; sent < 30; ++sent) {
    key("KeyA", "a", true);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  key("KeyA", "a", false);
  // A release a second late.
  key("KeyS", "s", true);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  key("KeyS", "s", false);
  const auto seen = win.collect(200, std::chrono::seconds(2));
  EXPECT_EQ(presses(seen), [&] {
    std::vector<KeySym> want(sent, XK_a);
    want.push_back(XK_s);
    return want;
  }());
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_TRUE(dpy);
  XKeyboardState ks{};
  XGetKeyboardControl(dpy, &ks);
  XCloseDisplay(dpy);
  for (unsigned kc : {38u, 39u}) EXPECT_TRUE(ks.auto_repeats[kc / 8] & (1 << (kc % 8))) << kc;
}

// The end of the session lets go of the buttons and keys the viewer left down.
TEST_F(InputX11, ReleasesHeldButtonsAndKeysWhenTheSessionEnds) {
  Sender<Bytes> tx = start_input(InputInjector::Create);
  for (std::string_view json : {R"({"k":"b","b":0,"d":1})", R"({"k":"b","b":2,"d":1})",
                                R"({"k":"k","c":"AltLeft","key":"Alt","d":1})"}) {
    Bytes m{T_INPUT};
    m.insert(m.end(), json.begin(), json.end());
    tx.send(std::move(m));
  }
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_TRUE(dpy);
  const auto buttons = [&] {
    Window root, child;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return mask & (Button1Mask | Button3Mask);
  };
  const auto wait_for = [](auto done) {
    for (int i = 0; i < 500 && !done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  };
  EXPECT_TRUE(wait_for([&] { return buttons() == (Button1Mask | Button3Mask); }));
  tx.reset();
  EXPECT_TRUE(wait_for([&] { return buttons() == 0; }));
  EXPECT_TRUE(wait_for([&] { return keys_down().empty(); }));
  XCloseDisplay(dpy);
}

// A mode switch during the session: moves scale to the monitor's new size.
TEST_F(InputX11, FollowsTheMonitorsSizeAfterAModeSwitch) {
  testing::run_capture({"xrandr", "--newmode", "1280x720", "0", "1280", "1280", "1280", "1280",
                        "720", "720", "720", "720"});
  testing::run_capture({"xrandr", "--addmode", "screen", "1280x720"});
  send(R"({"k":"m","x":0.5,"y":0.5})");
  int status = -1;
  testing::run_capture({"xrandr", "--output", "screen", "--mode", "1280x720"}, &status);
  ASSERT_EQ(status, 0);
  send(R"({"k":"m","x":0.5,"y":0.5})");
  const std::string at = testing::run_capture({"xdotool", "getmouselocation"});
  testing::run_capture({"xrandr", "--output", "screen", "--mode", "1920x1080"});
  EXPECT_NE(at.find("x:639 y:359 "), std::string::npos) << at;
}

}  // namespace
}  // namespace tovalin
