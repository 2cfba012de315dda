#pragma once

// A private Xvfb with an input injector on it, and the helpers the keyboard and pointer
// tests share: events as the page writes them, and what the server has down.

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/input.hpp"
#include "support/xvfb_suite.hpp"
#include "x11/gtk_entry.hpp"
#include "x11/x11_client.hpp"

namespace tovalin {

class InputX11 : public testing::XvfbSuite<InputX11> {
 public:
  static constexpr const char* kGeometry = "1920x1080x24";

 protected:
  void SetUp() override {
    XvfbSuite::SetUp();
    if (IsSkipped()) return;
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
  void use_layout(const std::string& layout, const std::string& variant = "") {
    int status = -1;
    std::vector<std::string> argv = {"setxkbmap", "-layout", layout};
    if (!variant.empty()) argv.insert(argv.end(), {"-variant", variant});
    testing::run_capture(argv, &status);
    layout_changed_ = true;
    ASSERT_EQ(status, 0) << "setxkbmap " << layout;
  }

  void send(std::string_view json) {
    Bytes m{T_INPUT};
    m.insert(m.end(), json.begin(), json.end());
    handle_input_message(*injector_, state_, m);
  }

  // A key event as the page writes it.
  void key(const std::string& code, const std::string& key, bool down) {
    std::string quoted;
    for (char c : key) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    send(R"({"k":"k","c":")" + code + R"(","key":")" + quoted + R"(","d":)" + (down ? "1}" : "0}"));
  }

  // Types `text` as a viewer does, one key at a time, with Shift around the characters
  // in `shifted`.
  void type(const std::string& text, const std::string& shifted = "") {
    for (std::size_t i = 0; i < text.size();) {
      const auto b0 = static_cast<unsigned char>(text[i]);
      const std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
      const std::string ch = text.substr(i, len);
      i += len;
      const bool shift = shifted.find(ch) != std::string::npos;
      const std::string code = ch == " " ? "Space" : "KeyQ";
      if (shift) key("ShiftLeft", "Shift", true);
      key(code, ch, true);
      key(code, ch, false);
      if (shift) key("ShiftLeft", "Shift", false);
    }
  }

  std::unique_ptr<InputInjector> injector_;
  InputState state_;
  bool layout_changed_ = false;
};

// The keycodes the server has down now.
inline std::vector<unsigned> keys_down() {
  std::vector<unsigned> down;
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return {0};
  char keys[32];
  XQueryKeymap(dpy, keys);
  for (unsigned kc = 0; kc < 256; ++kc) {
    if (keys[kc / 8] & (1 << (kc % 8))) down.push_back(kc);
  }
  XCloseDisplay(dpy);
  return down;
}

inline std::vector<KeySym> presses(const std::vector<testing::SeenEvent>& seen) {
  std::vector<KeySym> out;
  for (const auto& e : seen) {
    if (e.press) out.push_back(e.keysym);
  }
  return out;
}

}  // namespace tovalin
