/*
 * Drives the input decoder through a fake injector that logs each injected action as a text line,
 * so every case compares wire messages with the lines they produce. Helpers frame a JSON text
 * behind a type byte and replay a list of them through one InputState, as one connection would.
 * The cases cover single messages, key and modifier sequences, the key mapping, the wheel and
 * position arithmetic, and the thread entry points run_input and start_input with their channel
 * shutdown.
 */
#include "agent/input.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/fake_input_injector.hpp"

namespace tovalin {
namespace {

using Lines = std::vector<std::string>;

// Frames a message as one type byte followed by the raw JSON bytes, with no terminator; for
// example "{}" becomes three bytes with the type first.
Bytes message(std::string_view json, std::uint8_t type = T_INPUT) {
  Bytes m(json.size() + 1);
  m[0] = type;
  std::copy(json.begin(), json.end(), m.begin() + 1);
  return m;
}

// Feeds whole messages through one input state, as the input thread does.
Lines inject(const std::vector<std::string>& jsons, ScreenSize screen = {1920, 1080}) {
  auto log = std::make_shared<InputLog>();
  {
    // The injector lives in an inner scope so it is destroyed before the log is taken; the
    // "released" line it leaves last is checked and removed, so cases list only decoded actions.
    FakeInputInjector inj(log, screen);
    // The state starts from the size the injector reports, which is where a zero side switches to
    // the fallback screen.
    InputState st = initial_input_state(inj.screen_size());
    for (const auto& j : jsons) handle_input_message(inj, st, message(j));
  }
  Lines lines = log->take();
  EXPECT_EQ(lines.back(), "released");
  lines.pop_back();
  return lines;
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct EventCase {
  std::string json;
  Lines expected;
};

// Positions are clamped to 0..1, scaled by size minus one and cut: 0.5 on a 1920 width gives
// 959.5, so 959. Missing or null coordinates count as 0. The array form needs exactly ten elements
// with "m" first. Nesting deeper than 127 brackets plus the enclosing object, duplicate keys,
// wrong value types, trailing text or a second value drop the message, while surrounding
// whitespace is accepted.
TEST(RunInput, DecodesEachMessageIntoAtMostOneAction) {
  // Button 1 is middle and 2 is right; any other value from 0 to 255, or a missing or null b, is
  // left. A d of exactly 1 presses; any other integer, or no d, releases. Spellings such as 1.0,
  // 1e0 or -0, and out-of-range or quoted numbers, drop the message. Wheel deltas go through
  // wheel_notches, vertical first, so dy -24 gives -1 and dx 1e6 is capped at 10. A key message
  // without d, and a hello, inject nothing.
  const std::vector<EventCase> cases = {
      {R"({"k":"m","x":0.5,"y":0.5})", {"move 959 539"}},
      {R"({"k":"m","x":1,"y":1})", {"move 1919 1079"}},
      {R"({"k":"m","x":1.7,"y":-0.2})", {"move 1919 0"}},
      {R"({"k":"m"})", {"move 0 0"}},
      {R"({"k":"m","x":null,"y":0.999999})", {"move 0 1078"}},
      {R"(["m",0.25,0.75,null,null,null,null,null,null,null])", {"move 479 809"}},
      {R"(["m",0.25,0.75])", {}},
      {R"(["m",0.25,0.75,null,null,null,null,null,null,null,null])", {}},
      {R"([null,0.25,0.75,null,null,null,null,null,null,null])", {}},
      {R"({"k":"m","x":0.5,"extra":{"a":[1,{"b":[]}],"k":3}})", {"move 959 0"}},
      {R"({"k":"m","extra":)" + nested(127) + "}", {"move 0 0"}},
      {R"({"k":"m","extra":)" + nested(128) + "}", {}},
      {R"({"k":"m","k":"m"})", {}},
      {R"({"k":null,"k":"m"})", {}},
      {R"({"k":"m","x":0.1,"x":0.2})", {}},
      {R"({"x":0.5})", {}},
      {R"({"k":null})", {}},
      {R"({"K":"m"})", {}},
      {R"({"k":"mm"})", {}},
      {R"({"k":""})", {}},
      {R"({"k":"z"})", {}},
      {R"({"k":"m","x":"0.5"})", {}},
      {R"({"k":"m","x":true})", {}},
      {R"({"k":"m"} x)", {}},
      {" \r\n\t{\"k\":\"m\"} \n", {"move 0 0"}},
      {R"({"k":"m"}{"k":"m"})", {}},
      {"", {}},
      {"\"m\"", {}},
      {R"({"k":"b","b":3,"d":1})", {"button left down"}},
      {R"({"k":"b","b":4,"d":1})", {"button left down"}},
      {R"({"k":"b","b":0,"d":1})", {"button left down"}},
      {R"({"k":"b","b":1,"d":1})", {"button middle down"}},
      {R"({"k":"b","b":2,"d":1})", {"button right down"}},
      {R"({"k":"b","d":2})", {"button left up"}},
      {R"({"k":"b","b":2})", {"button right up"}},
      {R"({"k":"b","b":null,"d":1})", {"button left down"}},
      {R"({"k":"b","b":255,"d":255})", {"button left up"}},
      {R"({"k":"b","b":0,"d":1.0})", {}},
      {R"({"k":"b","b":0,"d":1e0})", {}},
      {R"({"k":"b","b":256,"d":1})", {}},
      {R"({"k":"b","b":-1,"d":1})", {}},
      {R"({"k":"b","b":-0,"d":1})", {}},
      {R"({"k":"b","b":0,"d":-0})", {}},
      {R"({"k":"b","b":"1","d":1})", {}},
      {R"({"k":"w","dx":0,"dy":120})", {"scroll vertical 2"}},
      {R"({"k":"w","dx":-30})", {"scroll horizontal -1"}},
      {R"({"k":"w","dy":-24,"dx":1e6})", {"scroll vertical -1", "scroll horizontal 10"}},
      {R"({"k":"w"})", {}},
      {R"({"k":"k","c":"KeyJ","key":"\u0436","d":1})", {"char U+0436 down"}},
      {R"({"k":"k","c":"KeyC","key":"c"})", {}},
      {R"({"k":"k","c":"Enter","key":"Enter","d":1})", {"key 0x0d down"}},
      {R"({"k":"h","p":"mac","x":1})", {}},
  };
  // Each case gets a fresh state and injector, and the failing JSON is printed with the mismatch.
  for (const auto& c : cases) EXPECT_EQ(inject({c.json}), c.expected) << c.json;
}

// Type byte 9 still decodes as input, and an empty message is ignored without logging; the
// injector is never destroyed here, so no "released" line appears.
TEST(RunInput, IgnoresTheTypeByte) {
  auto log = std::make_shared<InputLog>();
  FakeInputInjector inj(log, {1920, 1080});
  InputState st = initial_input_state(inj.screen_size());
  handle_input_message(inj, st, message(R"({"k":"m","x":1})", 9));
  handle_input_message(inj, st, Bytes{});
  EXPECT_EQ(log->take(), Lines{"move 1919 0"});
}

// A zero on either side replaces both sides with the 1920x1080 fallback: width 0 with height 768
// still moves to 1919,1079, not to a height of 767.
TEST(RunInput, ScalesToTheFallbackScreenWhenASideReadsZero) {
  EXPECT_EQ(inject({R"({"k":"m","x":1,"y":1})"}, {0, 768}), Lines{"move 1919 1079"});
  EXPECT_EQ(inject({R"({"k":"m","x":1,"y":1})"}, {1024, 768}), Lines{"move 1023 767"});
}

struct SequenceCase {
  std::string name;
  std::vector<std::string> jsons;
  Lines expected;
};

// While Control, Alt or Meta is held, letter keys go out as raw codes by position; otherwise they
// go out as characters. A release repeats whatever its press produced, whatever the modifiers are
// at release time. A repeat that now maps differently first releases the earlier action. AltGraph,
// and mac Option on a key whose character differs from its plain one, type the character once with
// no release line. Meta is Control after a mac hello and the left Meta key otherwise. Shift does
// not count.
TEST(RunInput, TracksModifiersAndTheViewerPlatformAcrossEvents) {
  const std::string ctrl_down = R"({"k":"k","c":"ControlLeft","key":"Control","d":1})";
  const std::string ctrl_up = R"({"k":"k","c":"ControlLeft","key":"Control","d":0})";
  const std::string c_down = R"({"k":"k","c":"KeyC","key":"c","d":1})";
  const std::string c_up = R"({"k":"k","c":"KeyC","key":"c","d":0})";
  const std::string meta_down = R"({"k":"k","c":"MetaLeft","key":"Meta","d":1})";
  const std::string v_down = R"({"k":"k","c":"KeyV","key":"v","d":1})";
  const std::vector<SequenceCase> cases = {
      {"control then C is the virtual key",
       {ctrl_down, c_down},
       {"key 0xa2 down", "raw 0x43 down"}},
      {"C alone is the character", {c_down}, {"char U+0063 down"}},
      {"a release after Control went up lets go of the virtual key",
       {ctrl_down, c_down, ctrl_up, c_up},
       {"key 0xa2 down", "raw 0x43 down", "key 0xa2 up", "raw 0x43 up"}},
      {"a release under Control lets go of the character",
       {R"({"k":"k","c":"KeyC","key":"\u0441","d":1})", ctrl_down,
        R"({"k":"k","c":"KeyC","key":"\u0441","d":0})"},
       {"char U+0441 down", "key 0xa2 down", "char U+0441 up"}},
      {"a repeat that means another key first lets go of the first",
       {c_down, ctrl_down, c_down, c_down, c_up, c_up},
       {"char U+0063 down", "key 0xa2 down", "char U+0063 up", "raw 0x43 down", "raw 0x43 down",
        "raw 0x43 up"}},
      {"AltGr characters are typed without the chord",
       {R"({"k":"k","c":"AltRight","key":"AltGraph","d":1})",
        R"({"k":"k","c":"KeyE","key":"\u20ac","d":1})",
        R"({"k":"k","c":"KeyE","key":"\u20ac","d":0})",
        R"({"k":"k","c":"Enter","key":"Enter","d":1})",
        R"({"k":"k","c":"AltRight","key":"AltGraph","d":0})",
        R"({"k":"k","c":"KeyE","key":"e","d":1})"},
       {"key 0x12 down", "type U+20ac", "key 0x0d down", "key 0x12 up", "char U+0065 down"}},
      {"AltGr reported as Control and AltGraph",
       {ctrl_down, R"({"k":"k","c":"AltRight","key":"AltGraph","d":1})",
        R"({"k":"k","c":"Digit7","key":"{","d":1})"},
       {"key 0xa2 down", "key 0x12 down", "type U+007b"}},
      {"Control with the left Alt stays a chord",
       {ctrl_down, R"({"k":"k","c":"AltLeft","key":"Alt","d":1})",
        R"({"k":"k","c":"KeyT","key":"t","d":1})"},
       {"key 0xa2 down", "key 0x12 down", "raw 0x54 down"}},
      {"mac Meta is Control",
       {R"({"k":"h","p":"mac"})", meta_down, v_down},
       {"key 0xa2 down", "raw 0x56 down"}},
      {"other Meta is the Windows key",
       {R"({"k":"h","p":"other"})", meta_down, v_down},
       {"key 0x5b down", "raw 0x56 down"}},
      {"mac Option with a key of its own making types the character",
       {R"({"k":"h","p":"mac"})", R"({"k":"k","c":"AltLeft","key":"Alt","d":1})",
        R"({"k":"k","c":"KeyL","key":"@","d":1})", R"({"k":"k","c":"KeyL","key":"@","d":0})",
        R"({"k":"k","c":"Digit5","key":"[","d":1})",
        R"({"k":"k","c":"BracketLeft","key":"\u00a8","d":1})"},
       {"key 0x12 down", "type U+0040", "type U+005b", "type U+00a8"}},
      {"mac Option with a key that gives its own character, or none, stays Alt",
       {R"({"k":"h","p":"mac"})", R"({"k":"k","c":"AltLeft","key":"Alt","d":1})",
        R"({"k":"k","c":"KeyL","key":"L","d":1})", R"({"k":"k","c":"Digit5","key":"5","d":1})",
        R"({"k":"k","c":"Slash","key":"?","d":1})",
        R"({"k":"k","c":"ArrowLeft","key":"ArrowLeft","d":1})",
        R"({"k":"k","c":"Backspace","key":"Backspace","d":1})",
        R"({"k":"k","c":"F5","key":"F5","d":1})"},
       {"key 0x12 down", "raw 0x4c down", "raw 0x35 down", "raw 0xbf down", "key 0x25 down",
        "key 0x08 down", "key 0x74 down"}},
      {"Option with Command, and Alt from other viewers, stay shortcuts",
       {R"({"k":"h","p":"mac"})", meta_down, R"({"k":"k","c":"AltLeft","key":"Alt","d":1})",
        R"({"k":"k","c":"KeyL","key":"@","d":1})", R"({"k":"k","c":"MetaLeft","d":0})",
        R"({"k":"h","p":"other"})", R"({"k":"k","c":"KeyE","key":"\u20ac","d":1})"},
       {"key 0xa2 down", "key 0x12 down", "raw 0x4c down", "key 0xa2 up", "raw 0x45 down"}},
      {"a hello without p clears mac",
       {R"({"k":"h","p":"mac"})", R"({"k":"h"})", meta_down},
       {"key 0x5b down"}},
      {"either Alt clears the one flag; a release of what was not pressed does nothing",
       {R"({"k":"k","c":"AltLeft","d":1})", R"({"k":"k","c":"AltRight","d":0})",
        R"({"k":"k","c":"KeyA","key":"a","d":1})"},
       {"key 0x12 down", "char U+0061 down"}},
      {"Shift is not a modifier for the layout rules",
       {R"({"k":"k","c":"ShiftLeft","key":"Shift","d":1})",
        R"({"k":"k","c":"KeyA","key":"A","d":1})"},
       {"key 0xa0 down", "char U+0041 down"}},
      {"layout keys by position while Control is held",
       {ctrl_down, R"({"k":"k","c":"Minus","key":"ß","d":1})",
        R"({"k":"k","c":"Numpad1","key":"1","d":1})",
        R"({"k":"k","c":"Insert","key":"Insert","d":1})",
        R"({"k":"k","c":"Digit7","key":"&","d":1})"},
       {"key 0xa2 down", "raw 0xbd down", "char U+0031 down", "raw 0x37 down"}},
  };
  // Each sequence runs from a fresh state, so the viewer platform and held keys never carry over
  // between cases.
  for (const auto& c : cases) EXPECT_EQ(inject(c.jsons), c.expected) << c.name;
}

TEST(RunInput, RemembersABoundedNumberOfKeysDown) {
  std::vector<std::string> jsons;
  // Presses MAX_KEYS_DOWN + 1 distinct codes. "K<n>" is neither a named nor a layout code, so each
  // one maps to the character a.
  for (std::size_t i = 0; i <= MAX_KEYS_DOWN; ++i) {
    jsons.push_back(R"({"k":"k","c":"K)" + std::to_string(i) + R"(","key":"a","d":1})");
  }
  jsons.push_back(R"({"k":"k","c":"K0","key":"a","d":0})");
  const Lines lines = inject(jsons);
  // MAX_KEYS_DOWN + 1 presses plus one release would make one line more than this, so one press
  // past the bound is not injected, while the release of K0 is still matched.
  ASSERT_EQ(lines.size(), MAX_KEYS_DOWN + 1);
  EXPECT_EQ(lines.back(), "char U+0061 up");
}

// The expected values fit 50 units per notch rounded half away from zero: 75 is 1.5 notches and
// gives 2, 74.9 gives 1, and 125 gives 3. A nonzero delta that rounds to 0 still gives ±1 (24,
// 0.001), and results cap at ±10 (600 gives 12, then 10).
TEST(WheelNotches, RoundsHalvesAwayFromZeroAndKeepsAtLeastOneAtMostTen) {
  const std::vector<std::pair<double, int>> cases = {
      {0, 0},    {24, 1},  {-24, -1}, {25, 1},   {-25, -1},       {74.9, 1},         {75, 2},
      {-75, -2}, {120, 2}, {125, 3},  {600, 10}, {1'000'000, 10}, {-1'000'000, -10}, {0.001, 1},
  };
  for (auto [delta, notches] : cases) EXPECT_EQ(wheel_notches(delta), notches) << delta;
}

// The value is clamped to [0,1], multiplied by max and truncated: 0.9999 × 1919 = 1918.8 gives
// 1918. 1e308 × 10 overflows to infinity and clamps to 1919.
TEST(ScalePosition, ClampsThenCutsTowardsZero) {
  const std::vector<std::tuple<double, double, int>> cases = {
      {0.5, 1919, 959}, {0.5, 1079, 539},     {1, 1919, 1919},          {1.7, 1919, 1919},
      {-0.2, 1919, 0},  {0.9999, 1919, 1918}, {1e308 * 10, 1919, 1919},
  };
  for (auto [v, max, px] : cases) EXPECT_EQ(scale_position(v, max), px) << v;
}

struct MapCase {
  std::string code;
  std::string key;
  bool mac;
  bool modifier;
  KeyAction expected;
};

// Named keys win first, so F12 and NumpadEnter stay named even under a modifier. With a modifier,
// one-letter or one-digit Key codes, Digit0 to Digit9 and punctuation codes give KeyRaw by
// position and ignore the character, so KeyZ with a non-Latin character still gives 0x5A.
// Otherwise the text gives KeyChar only when it is one code point. Empty text, a combining
// sequence or "Dead" gives no action. Numpad1 stays a character and Insert gives nothing under a
// modifier.
TEST(MapKey, AppliesNamedKeysThenLayoutKeysThenTheCharacter) {
  const std::vector<MapCase> cases = {
      {"Tab", "Tab", false, false, KeyNamed{NamedKey::Tab}},
      {"NumpadEnter", "Enter", false, true, KeyNamed{NamedKey::Return}},
      {"Space", " ", false, false, KeyNamed{NamedKey::Space}},
      {"ArrowDown", "ArrowDown", false, false, KeyNamed{NamedKey::Down}},
      {"AltRight", "AltGraph", false, false, KeyNamed{NamedKey::Alt}},
      {"ShiftRight", "Shift", false, false, KeyNamed{NamedKey::ShiftRight}},
      {"ControlRight", "Control", false, false, KeyNamed{NamedKey::ControlRight}},
      {"MetaRight", "Meta", false, false, KeyNamed{NamedKey::MetaLeft}},
      {"MetaRight", "Meta", true, false, KeyNamed{NamedKey::ControlLeft}},
      {"F1", "F1", false, false, KeyNamed{NamedKey::F1}},
      {"F12", "F12", false, true, KeyNamed{NamedKey::F12}},
      {"F13", "F13", false, false, std::monostate{}},
      {"F0", "x", false, false, KeyChar{U'x'}},
      {"KeyA", "a", false, true, KeyRaw{0x41}},
      {"KeyZ", "я", false, true, KeyRaw{0x5A}},
      {"KeyA", "a", false, false, KeyChar{U'a'}},
      {"Key1", "x", false, true, KeyRaw{0x31}},
      {"KeyAB", "a", false, true, KeyChar{U'a'}},
      {"Digit0", "0", false, true, KeyRaw{0x30}},
      {"Digit9", "(", false, true, KeyRaw{0x39}},
      {"Digit10", "1", false, true, KeyChar{U'1'}},
      {"Backquote", "`", false, true, KeyRaw{0xC0}},
      {"Slash", "/", false, true, KeyRaw{0xBF}},
      {"Slash", "/", false, false, KeyChar{U'/'}},
      {"Numpad1", "1", false, true, KeyChar{U'1'}},
      {"Insert", "Insert", false, true, std::monostate{}},
      {"", "", false, false, std::monostate{}},
      {"KeyE", "é", false, false, KeyChar{U'é'}},
      {"", "😀", false, false, KeyChar{U'😀'}},
      {"", "e\u0301", false, false, std::monostate{}},
      {"Quote", "Dead", false, false, std::monostate{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map_key(c.code, c.key, c.mac, c.modifier), c.expected) << c.code << " " << c.key;
  }
}

// The messages are queued and the sender dropped before the thread starts. run_input drains the
// queue, sees the channel closed, destroys the injector and returns, so join cannot hang. A {0,0}
// screen takes the fallback, so 0.5 gives 959,539.
TEST(StartInput, InjectsWhatWasQueuedThenReleasesHeldKeysAndEnds) {
  auto log = std::make_shared<InputLog>();
  auto [tx, rx] = make_channel<Bytes>();
  for (const char* j :
       {R"({"k":"m","x":0.5,"y":0.5})", R"({"k":"k","c":"KeyA","key":"a","d":1})"}) {
    tx.send(message(j));
  }
  tx.reset();
  std::thread t(run_input, std::move(rx), [log](std::string&) {
    return std::make_unique<FakeInputInjector>(log, ScreenSize{0, 0});
  });
  t.join();
  EXPECT_EQ(log->take(), (Lines{"move 959 539", "char U+0061 down", "released"}));
}

// The factory fills the error text and returns null. start_input then prints it behind an "input:
// " prefix and closes its channel, which is polled for up to 500 × 10 ms.
TEST(StartInput, ReportsAnInjectorThatCannotBeCreatedAndClosesItsChannel) {
  ::testing::internal::CaptureStderr();
  Sender<Bytes> tx = start_input([](std::string& error) -> std::unique_ptr<InputInjector> {
    error = "no display";
    return nullptr;
  });
  for (int i = 0; i < 500 && !tx.is_closed(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.try_send(message(R"({"k":"m"})")));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "input: no display\n");
}

// The started thread is detached, so it cannot be joined. The log is polled for up to about five
// seconds until "released" shows the thread ended after the sender was dropped.
TEST(StartInput, DetachedThreadEndsWhenTheSenderIsDropped) {
  auto log = std::make_shared<InputLog>();
  Sender<Bytes> tx = start_input([log](std::string&) {
    return std::make_unique<FakeInputInjector>(log, ScreenSize{100, 100});
  });
  tx.send(message(R"({"k":"b","b":1,"d":1})"));
  tx.reset();
  Lines lines;
  for (int i = 0; i < 500; ++i) {
    auto got = log->take();
    lines.insert(lines.end(), got.begin(), got.end());
    if (!lines.empty() && lines.back() == "released") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(lines, (Lines{"button middle down", "released"}));
}

}  // namespace
}  // namespace tovalin
