// The CLIPBOARD selection on a connection and thread of its own. The thread owns the
// selection for what the agent wrote and keeps serving it (INCR for large data) until
// another program takes it over or the Clipboard is destroyed.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include "agent/png_codec.hpp"
#include "common/utf8.hpp"
#include "platform/clipboard.hpp"
#include "platform/linux/x11_errors.hpp"

namespace tovalin {

namespace {

using Clock = std::chrono::steady_clock;

// How long a read waits for the owner's answer, and for each next piece of an
// incremental transfer: a program that makes its PNG only when asked needs some tens of
// milliseconds for a large image.
constexpr std::chrono::milliseconds CLIP_OWNER_ANSWER_TIMEOUT{1000};
// How long one read (all its requests to the owner together) may take.
constexpr std::chrono::milliseconds CLIP_READ_TIME_LIMIT{5000};
// How long an incremental transfer to a requestor may stall between two pieces.
constexpr std::chrono::milliseconds CLIP_TRANSFER_STALL_TIMEOUT{2000};
// A property whose transfer was abandoned may still get late data: unused for this long.
constexpr std::chrono::seconds PROPERTY_RETIRE_TIME{30};
// Data above this size is served in pieces of this size (INCR).
constexpr std::size_t INCR_CHUNK = 64 * 1024;
// Reading properties in pieces of at most this many 32-bit units.
constexpr long PROPERTY_READ_UNITS = 1 << 20;
// Largest list of targets read from an owner.
constexpr std::size_t MAX_TARGETS_BYTES = 64 * 1024;
// The properties our reads receive data in, used in turn.
constexpr std::size_t READ_PROPERTIES = 8;

struct Content {
  std::optional<std::string> text;
  std::shared_ptr<const Bytes> png;  // made into a BMP only when a program asks for one
};

// What one read may still spend.
struct ReadBudget {
  Clock::time_point deadline;
  bool owner_silent = false;  // it let a request time out: asking it more is no use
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

std::string latin1_to_utf8(const Bytes& b) {
  std::string out;
  for (std::uint8_t c : b) utf8::append(out, c);
  return out;
}

Bytes utf8_to_latin1(std::string_view s) {
  Bytes out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto cp = utf8::next(s, pos);
    if (!cp) ++pos;
    out.push_back(cp && *cp <= 0xFF ? static_cast<std::uint8_t>(*cp) : '?');
  }
  return out;
}

class X11Clipboard : public Clipboard {
 public:
  X11Clipboard(Display* dpy, int wake_read, int wake_write)
      : dpy_(dpy), wake_read_(wake_read), wake_write_(wake_write) {
    x11::ignore_errors_on(dpy_);
    XSetWindowAttributes attrs{};
    attrs.event_mask = PropertyChangeMask;
    win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, CopyFromParent, InputOnly,
                         CopyFromParent, CWEventMask, &attrs);
    const char* names[] = {"CLIPBOARD",      "TARGETS",        "UTF8_STRING",    "STRING",
                           "TEXT",           "INCR",           "image/png",      "TIMESTAMP",
                           "ATOM",           "image/bmp",      "TOVALIN_CLIP_0", "TOVALIN_CLIP_1",
                           "TOVALIN_CLIP_2", "TOVALIN_CLIP_3", "TOVALIN_CLIP_4", "TOVALIN_CLIP_5",
                           "TOVALIN_CLIP_6", "TOVALIN_CLIP_7"};
    static_assert(std::size(names) == 10 + READ_PROPERTIES);
    Atom atoms[std::size(names)];
    XInternAtoms(dpy_, const_cast<char**>(names), std::size(names), False, atoms);
    clipboard_ = atoms[0];
    targets_ = atoms[1];
    utf8_string_ = atoms[2];
    string_ = atoms[3];
    text_ = atoms[4];
    incr_ = atoms[5];
    image_png_ = atoms[6];
    timestamp_ = atoms[7];
    atom_ = atoms[8];
    image_bmp_ = atoms[9];
    integer_ = XA_INTEGER;
    for (std::size_t i = 0; i < READ_PROPERTIES; ++i) properties_[i] = atoms[10 + i];
    XFlush(dpy_);
    thread_ = std::thread([this] { loop(); });
  }

  ~X11Clipboard() override {
    post([this] { quit_ = true; }).wait();
    thread_.join();
    close(wake_read_);
    close(wake_write_);
    x11::forget_display(dpy_);
    XCloseDisplay(dpy_);
  }

  std::optional<std::string> get_text(std::size_t limit) override {
    return post_value<std::optional<std::string>>([this, limit]() -> std::optional<std::string> {
      if (owned()) {
        if (!content_.text) return std::nullopt;
        return content_.text->substr(0, limit + 1);
      }
      ReadBudget budget{Clock::now() + CLIP_READ_TIME_LIMIT};
      // Some owners hand out their data for any target: ask what it is first.
      const std::optional<std::vector<Atom>> offered = targets(budget);
      if (offers(offered, utf8_string_)) {
        if (auto b = convert(utf8_string_, limit + 1, budget)) return utf8::lossy(as_text(*b));
      }
      // Latin-1 never shrinks as UTF-8: limit + 1 bytes of it are enough to tell.
      if (offers(offered, string_)) {
        if (auto b = convert(string_, limit + 1, budget)) return latin1_to_utf8(*b);
      }
      return std::nullopt;
    });
  }

  std::optional<Bytes> get_png(std::size_t limit) override {
    return post_value<std::optional<Bytes>>([this, limit]() -> std::optional<Bytes> {
      if (owned()) {
        if (!content_.png || content_.png->size() > limit) return std::nullopt;
        return *content_.png;
      }
      ReadBudget budget{Clock::now() + CLIP_READ_TIME_LIMIT};
      if (!offers(targets(budget), image_png_)) return std::nullopt;
      std::optional<Bytes> png = convert(image_png_, limit + 1, budget);
      if (!png || png->size() > limit) return std::nullopt;
      return png;
    });
  }

  bool set_text(std::string_view utf8) override {
    Content c;
    c.text = std::string(utf8);
    return take_ownership(std::move(c));
  }

  bool set_png(Bytes png) override {
    Content c;
    c.png = std::make_shared<const Bytes>(std::move(png));
    return take_ownership(std::move(c));
  }

 private:
  // Runs `fn` on the clipboard thread; the future is ready when it has run.
  std::future<void> post(std::function<void()> fn) {
    auto task = std::make_shared<std::packaged_task<void()>>(std::move(fn));
    std::future<void> done = task->get_future();
    {
      std::lock_guard lk(mu_);
      tasks_.push_back([task] { (*task)(); });
    }
    const char byte = 1;
    (void)!write(wake_write_, &byte, 1);
    return done;
  }

  template <class T>
  T post_value(std::function<T()> fn) {
    T out{};
    post([&] { out = fn(); }).wait();
    return out;
  }

  // A read in progress gives up when it sees a write waiting.
  bool take_ownership(Content c) {
    ++writes_waiting_;
    return post_value<bool>([this, &c] {
      --writes_waiting_;
      XSetSelectionOwner(dpy_, clipboard_, win_, CurrentTime);
      if (XGetSelectionOwner(dpy_, clipboard_) != win_) return false;
      content_ = std::move(c);
      return true;
    });
  }

  bool owned() { return XGetSelectionOwner(dpy_, clipboard_) == win_; }

  void loop() {
    while (!quit_) {
      try {
        turn();
      } catch (...) {
        // Out of memory while serving a request: that request is lost, the owner lives on.
      }
    }
  }

  void turn() {
    {
      std::deque<std::function<void()>> tasks;
      {
        std::lock_guard lk(mu_);
        tasks.swap(tasks_);
      }
      for (auto& t : tasks) t();
      if (quit_) return;
      while (XPending(dpy_)) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        dispatch(ev);
      }
      drop_stalled_transfers();
      bool queued;
      {
        // A read may have taken the wake-up of a task that came while it waited.
        std::lock_guard lk(mu_);
        queued = !tasks_.empty();
      }
      pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_read_, POLLIN, 0}};
      poll(fds, 2, queued ? 0 : outgoing_.empty() ? -1 : 500);
      if (fds[1].revents & POLLIN) {
        char buf[64];
        (void)!read(wake_read_, buf, sizeof buf);
      }
    }
  }

  // Events that are not what a read waits for: requests for what we own.
  void dispatch(XEvent& ev) {
    switch (ev.type) {
      case SelectionRequest:
        answer(ev.xselectionrequest);
        break;
      case SelectionClear:
        if (ev.xselectionclear.selection == clipboard_) content_ = {};
        break;
      case PropertyNotify:
        if (ev.xproperty.state == PropertyDelete) continue_transfer(ev.xproperty);
        break;
      case SelectionNotify:
        // A late answer to a read that gave up: its data is not wanted.
        if (ev.xselection.property != None) XDeleteProperty(dpy_, win_, ev.xselection.property);
        break;
      default:
        break;
    }
  }

  void answer(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = req.display;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = None;
    // Obsolete requestors name no property: the target doubles as one.
    const Atom property = req.property == None ? req.target : req.property;
    if (req.selection == clipboard_ && req.owner == win_) {
      if (req.target == targets_) {
        std::vector<Atom> list{targets_, timestamp_};
        if (content_.text) list.insert(list.end(), {utf8_string_, string_, text_});
        if (content_.png) list.insert(list.end(), {image_png_, image_bmp_});
        XChangeProperty(dpy_, req.requestor, property, atom_, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()),
                        static_cast<int>(list.size()));
        reply.property = property;
      } else if (req.target == timestamp_) {
        long t = CurrentTime;
        XChangeProperty(dpy_, req.requestor, property, integer_, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&t), 1);
        reply.property = property;
      } else if (content_.text && (req.target == utf8_string_ || req.target == text_)) {
        serve(req.requestor, property, utf8_string_,
              std::make_shared<const Bytes>(to_bytes(*content_.text)));
        reply.property = property;
      } else if (content_.text && req.target == string_) {
        serve(req.requestor, property, string_,
              std::make_shared<const Bytes>(utf8_to_latin1(*content_.text)));
        reply.property = property;
      } else if (content_.png && req.target == image_png_) {
        serve(req.requestor, property, image_png_, content_.png);
        reply.property = property;
      } else if (content_.png && req.target == image_bmp_) {
        const std::unique_lock<std::mutex> turn = image_turn();
        if (std::optional<Bytes> bmp = png_to_bmp(*content_.png)) {
          serve(req.requestor, property, image_bmp_,
                std::make_shared<const Bytes>(std::move(*bmp)));
          reply.property = property;
        }
      }
    }
    XSendEvent(dpy_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(dpy_);
  }

  void serve(Window requestor, Atom property, Atom type, std::shared_ptr<const Bytes> data) {
    if (data->size() <= INCR_CHUNK) {
      XChangeProperty(dpy_, requestor, property, type, 8, PropModeReplace, data->data(),
                      static_cast<int>(data->size()));
      return;
    }
    // The requestor deletes the property to ask for each next piece.
    XSelectInput(dpy_, requestor, PropertyChangeMask);
    long size = static_cast<long>(data->size());
    XChangeProperty(dpy_, requestor, property, incr_, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    outgoing_.push_back({requestor, property, type, std::move(data), 0, Clock::now()});
  }

  void continue_transfer(const XPropertyEvent& ev) {
    for (auto it = outgoing_.begin(); it != outgoing_.end(); ++it) {
      if (it->requestor != ev.window || it->property != ev.atom) continue;
      const std::size_t n = std::min(INCR_CHUNK, it->data->size() - it->offset);
      XChangeProperty(dpy_, it->requestor, it->property, it->type, 8, PropModeReplace,
                      it->data->data() + it->offset, static_cast<int>(n));
      it->offset += n;
      it->last_activity = Clock::now();
      // The empty piece after the last one ends the transfer.
      if (n == 0) outgoing_.erase(it);
      XFlush(dpy_);
      return;
    }
  }

  void drop_stalled_transfers() {
    const auto now = Clock::now();
    outgoing_.remove_if(
        [&](const Outgoing& o) { return now - o.last_activity > CLIP_TRANSFER_STALL_TIMEOUT; });
  }

  // Waits for an event that `match` accepts, serving everything else meanwhile. Gives
  // up at the deadline, and at once when a write is waiting.
  bool wait_for(const std::function<bool(const XEvent&)>& match, Clock::time_point deadline,
                XEvent& out) {
    for (;;) {
      while (XPending(dpy_)) {
        XNextEvent(dpy_, &out);
        if (match(out)) return true;
        dispatch(out);
      }
      if (writes_waiting_ > 0) return false;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_read_, POLLIN, 0}};
      poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)) + 1);
      if (fds[1].revents & POLLIN) {
        char buf[64];
        (void)!read(wake_read_, buf, sizeof buf);
      }
    }
  }

  // Appends our property's value to `out`, at most up to `max_bytes` in all, and deletes
  // the property when it was read to its end. false when it is missing.
  bool take_property(Atom property, std::size_t max_bytes, Bytes& out, Atom* type_out,
                     bool* whole) {
    long offset = 0;  // in 32-bit units, whatever the format
    *whole = false;
    for (;;) {
      const std::size_t room = max_bytes > out.size() ? max_bytes - out.size() : 0;
      const long units = std::min<long>(PROPERTY_READ_UNITS,
                                        static_cast<long>(std::max<std::size_t>(room, 1) + 3) / 4);
      Atom type;
      int format;
      unsigned long count, after;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(dpy_, win_, property, offset, units, False, AnyPropertyType, &type,
                             &format, &count, &after, &data) != Success) {
        return false;
      }
      if (type == None) {
        if (data) XFree(data);
        return false;
      }
      *type_out = type;
      // Xlib hands out 32-bit items as longs.
      const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format) / 8;
      const std::size_t bytes = std::min(count * unit, room);
      out.insert(out.end(), data, data + bytes);
      XFree(data);
      if (after == 0) {
        *whole = true;
        break;
      }
      if (out.size() >= max_bytes) return true;  // enough: the rest is never read
      offset += static_cast<long>(count * static_cast<unsigned long>(format) / 32);
    }
    XDeleteProperty(dpy_, win_, property);
    return true;
  }

  // The owner's list of targets; nullopt when it gives none.
  std::optional<std::vector<Atom>> targets(ReadBudget& budget) {
    std::optional<Bytes> raw = convert(targets_, MAX_TARGETS_BYTES, budget);
    if (!raw) return std::nullopt;
    std::vector<Atom> list(raw->size() / sizeof(long));
    for (std::size_t i = 0; i < list.size(); ++i) {
      long v;
      std::memcpy(&v, raw->data() + i * sizeof(long), sizeof v);
      list[i] = static_cast<Atom>(v);
    }
    return list;
  }

  // An owner that lists no targets may still answer: then it is worth asking.
  static bool offers(const std::optional<std::vector<Atom>>& list, Atom target) {
    return !list || std::find(list->begin(), list->end(), target) != list->end();
  }

  // A property not waiting for late data from an abandoned transfer.
  std::size_t pick_property() {
    const auto now = Clock::now();
    std::size_t best = next_property_ % READ_PROPERTIES;
    for (std::size_t k = 0; k < READ_PROPERTIES; ++k) {
      const std::size_t i = (next_property_ + k) % READ_PROPERTIES;
      if (retired_until_[i] <= now) {
        best = i;
        break;
      }
      if (retired_until_[i] < retired_until_[best]) best = i;
    }
    next_property_ = best + 1;
    return best;
  }

  // Asks the owner for `target`: at most `max_bytes` of it (a longer value comes back cut
  // there); nullopt when there is none, it refuses, it is too slow, or a write is waiting.
  std::optional<Bytes> convert(Atom target, std::size_t max_bytes, ReadBudget& budget) {
    if (writes_waiting_ > 0 || budget.owner_silent) return std::nullopt;
    const std::size_t slot = pick_property();
    const Atom property = properties_[slot];
    bool clean = false;
    std::optional<Bytes> got = transfer(target, property, max_bytes, budget, clean);
    if (!clean) retired_until_[slot] = Clock::now() + PROPERTY_RETIRE_TIME;
    return got;
  }

  // `clean` tells whether the owner is done with `property` (nothing more can arrive).
  std::optional<Bytes> transfer(Atom target, Atom property, std::size_t max_bytes,
                                ReadBudget& budget, bool& clean) {
    auto step_deadline = [&] {
      return std::min(budget.deadline, Clock::now() + CLIP_OWNER_ANSWER_TIMEOUT);
    };
    XDeleteProperty(dpy_, win_, property);
    XConvertSelection(dpy_, clipboard_, target, property, win_, CurrentTime);
    XFlush(dpy_);
    XEvent ev;
    const bool answered = wait_for(
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == win_ &&
                 e.xselection.selection == clipboard_ && e.xselection.target == target &&
                 (e.xselection.property == property || e.xselection.property == None);
        },
        step_deadline(), ev);
    if (!answered) {
      budget.owner_silent = writes_waiting_ == 0;
      return std::nullopt;
    }
    if (ev.xselection.property == None) {
      clean = true;
      return std::nullopt;
    }
    Atom type = None;
    bool whole = false;
    Bytes first;
    if (!take_property(property, max_bytes, first, &type, &whole)) return std::nullopt;
    if (type != incr_) {
      if (!whole) XDeleteProperty(dpy_, win_, property);
      clean = true;
      return first;
    }

    // Incremental: each new value of the property is the next piece, an empty one ends.
    Bytes all;
    for (;;) {
      const bool more = wait_for(
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == win_ &&
                   e.xproperty.atom == property && e.xproperty.state == PropertyNewValue;
          },
          step_deadline(), ev);
      if (!more) return std::nullopt;
      const std::size_t before = all.size();
      if (!take_property(property, max_bytes, all, &type, &whole)) continue;
      if (all.size() == before && whole) {
        clean = true;
        return all;
      }
      // Past what the caller can use: the owner is left to give up on its own.
      if (all.size() >= max_bytes) return all;
    }
  }

  Display* dpy_;
  int wake_read_;
  int wake_write_;
  Window win_ = 0;
  Atom clipboard_, targets_, utf8_string_, string_, text_, incr_, image_png_, image_bmp_,
      timestamp_, atom_, integer_;
  Atom properties_[READ_PROPERTIES];
  Clock::time_point retired_until_[READ_PROPERTIES]{};
  std::size_t next_property_ = 0;
  std::atomic<int> writes_waiting_{0};

  // Only the clipboard thread touches these.
  Content content_;
  std::list<Outgoing> outgoing_;
  bool quit_ = false;

  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Clipboard> Clipboard::Create(std::string& error) {
  XInitThreads();
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    error = "cannot open the X display";
    return nullptr;
  }
  int fds[2];
  if (pipe(fds) != 0) {
    XCloseDisplay(dpy);
    error = "cannot create the clipboard thread's wake-up pipe";
    return nullptr;
  }
  try {
    return std::make_unique<X11Clipboard>(dpy, fds[0], fds[1]);
  } catch (const std::exception& e) {
    x11::forget_display(dpy);
    close(fds[0]);
    close(fds[1]);
    XCloseDisplay(dpy);
    error = e.what();
    return nullptr;
  }
}

}  // namespace tovalin
