#pragma once

// The CLIPBOARD selection on a connection and thread of its own. The thread owns the
// selection for what the agent wrote and keeps serving it (INCR for large data) until
// another program takes it over or the Clipboard is destroyed. It also hears from the
// X server (XFixes) each time the selection is set anew, which is what generation()
// counts. Internal to the X11 clipboard's files.

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clipboard.hpp"

namespace tovalin::x11clip {

using Clock = std::chrono::steady_clock;

// How long a read waits for the owner's answer, and for each next piece of an
// incremental transfer: a program that makes its PNG only when asked needs some tens of
// milliseconds for a large image.
inline constexpr std::chrono::milliseconds CLIP_OWNER_ANSWER_TIMEOUT{1000};
// How long one read (all its requests to the owner together) may take.
inline constexpr std::chrono::milliseconds CLIP_READ_TIME_LIMIT{5000};
// How long an incremental transfer to a requestor may stall between two pieces.
inline constexpr std::chrono::milliseconds CLIP_TRANSFER_STALL_TIMEOUT{2000};
// A property whose transfer was abandoned may still get late data: unused for this long.
inline constexpr std::chrono::seconds PROPERTY_RETIRE_TIME{30};
// Data above this size is served in pieces of this size (INCR).
inline constexpr std::size_t INCR_CHUNK = 64 * 1024;
// Reading properties in pieces of at most this many 32-bit units.
inline constexpr long PROPERTY_READ_UNITS = 1 << 20;
// Largest list of targets read from an owner.
inline constexpr std::size_t MAX_TARGETS_BYTES = 64 * 1024;
// The properties our reads receive data in, used in turn.
inline constexpr std::size_t READ_PROPERTIES = 8;
// COMPOUND_TEXT can take several bytes for one character of UTF-8: up to this many
// times the UTF-8 limit is read of it.
inline constexpr std::size_t COMPOUND_TEXT_FACTOR = 4;

struct Content {
  std::optional<std::string> text;
  std::shared_ptr<const Bytes> png;  // made into a BMP only when a program asks for one
};

// What one read may still spend.
struct ReadBudget {
  Clock::time_point deadline;
  bool owner_silent = false;  // it let a request time out: asking it more is no use
  bool failed = false;        // a request went unanswered or its transfer broke off
};

// An incremental transfer to one requestor.
struct Outgoing {
  Window requestor;
  Atom property;
  Atom type;
  std::shared_ptr<const Bytes> data;
  std::size_t offset = 0;
  Clock::time_point last_activity;
};

std::string latin1_to_utf8(const Bytes& b);
Bytes utf8_to_latin1(std::string_view s);

class X11Clipboard : public Clipboard {
 public:
  X11Clipboard(Display* dpy, int wake_read, int wake_write);
  ~X11Clipboard() override;

  std::optional<std::string> get_text(std::size_t limit) override;
  std::optional<Bytes> get_png(std::size_t limit) override;
  ClipContent get(std::size_t text_limit, std::size_t png_limit, bool with_image) override;
  std::uint64_t generation() override;
  bool set_text(std::string_view utf8) override;
  bool set_png(Bytes png) override;

 private:
  // Runs `fn` on the clipboard thread; the future is ready when it has run.
  std::future<void> post(std::function<void()> fn);
  template <class T>
  T post_value(std::function<T()> fn) {
    T out{};
    post([&] { out = fn(); }).wait();
    return out;
  }
  bool take_ownership(Content c);
  bool owned();
  void loop();
  void turn();

  // Owner side (clipboard_x11_serve.cpp): events that are not what a read waits for.
  void dispatch(XEvent& ev);
  void answer(const XSelectionRequestEvent& req);
  void serve(Window requestor, Atom property, Atom type, std::shared_ptr<const Bytes> data);
  void continue_transfer(const XPropertyEvent& ev);
  void drop_stalled_transfers();

  // Reading side (clipboard_x11_read.cpp), on the clipboard thread.
  bool wait_for(const std::function<bool(const XEvent&)>& match, Clock::time_point deadline,
                XEvent& out);
  bool take_property(Atom property, std::size_t max_bytes, Bytes& out, Atom* type_out,
                     bool* whole);
  std::optional<std::vector<Atom>> targets(ReadBudget& budget);
  static bool offers(const std::optional<std::vector<Atom>>& list, Atom target);
  std::size_t pick_property();
  std::optional<Bytes> convert(Atom target, std::size_t max_bytes, ReadBudget& budget,
                               Atom* type_out = nullptr);
  std::optional<Bytes> transfer(Atom target, Atom property, std::size_t max_bytes,
                                ReadBudget& budget, bool& clean, Atom& type);
  std::optional<std::string> read_text(const std::optional<std::vector<Atom>>& offered,
                                       std::size_t limit, ReadBudget& budget);
  std::optional<Bytes> read_png(const std::optional<std::vector<Atom>>& offered,
                                std::size_t limit, ReadBudget& budget);
  std::optional<std::string> decode_text(const Bytes& raw, Atom type);

  Display* dpy_;
  int wake_read_;
  int wake_write_;
  Window win_ = 0;
  Atom clipboard_, targets_, utf8_string_, string_, text_, incr_, image_png_, image_bmp_,
      timestamp_, atom_, integer_, compound_text_, text_plain_utf8_, text_plain_;
  Atom properties_[READ_PROPERTIES];
  Clock::time_point retired_until_[READ_PROPERTIES]{};
  std::size_t next_property_ = 0;
  std::atomic<int> writes_waiting_{0};
  // XFixes event number of selection changes; -1 without the extension.
  int fixes_event_ = -1;
  std::atomic<std::uint64_t> generation_{1};

  // Only the clipboard thread touches these.
  Content content_;
  std::list<Outgoing> outgoing_;
  bool quit_ = false;

  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
  std::thread thread_;
};

}  // namespace tovalin::x11clip
