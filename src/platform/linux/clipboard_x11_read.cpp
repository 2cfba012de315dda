// The reading side of the X11 clipboard: asking the owner for a target and taking its
// answer, whole or in pieces (INCR), within a time budget.

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/utf8.hpp"
#include "platform/linux/clipboard_x11.hpp"

namespace tovalin::x11clip {

// Waits for an event that `match` accepts, serving everything else meanwhile. Gives
// up at the deadline, and at once when a write is waiting.
bool X11Clipboard::wait_for(const std::function<bool(const XEvent&)>& match, Clock::time_point deadline,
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
bool X11Clipboard::take_property(Atom property, std::size_t max_bytes, Bytes& out, Atom* type_out,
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
std::optional<std::vector<Atom>> X11Clipboard::targets(ReadBudget& budget) {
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
bool X11Clipboard::offers(const std::optional<std::vector<Atom>>& list, Atom target) {
  return !list || std::find(list->begin(), list->end(), target) != list->end();
}

// A property not waiting for late data from an abandoned transfer.
std::size_t X11Clipboard::pick_property() {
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
std::optional<Bytes> X11Clipboard::convert(Atom target, std::size_t max_bytes, ReadBudget& budget,
                                           Atom* type_out) {
  if (writes_waiting_ > 0 || budget.owner_silent) {
    budget.failed = true;
    return std::nullopt;
  }
  const std::size_t slot = pick_property();
  const Atom property = properties_[slot];
  bool clean = false;
  Atom type = None;
  std::optional<Bytes> got = transfer(target, property, max_bytes, budget, clean, type);
  if (!clean) retired_until_[slot] = Clock::now() + PROPERTY_RETIRE_TIME;
  // A refusal is an answer; silence or a broken transfer is not.
  if (!got && !clean) budget.failed = true;
  if (type_out) *type_out = type;
  return got;
}

// `clean` tells whether the owner is done with `property` (nothing more can arrive).
// `type` is that of the owner's data.
std::optional<Bytes> X11Clipboard::transfer(Atom target, Atom property, std::size_t max_bytes,
                                            ReadBudget& budget, bool& clean, Atom& type) {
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

// Text targets in the order they are asked for: UTF-8 first, then those that carry any
// character, Latin-1 last but one; plain text of no named charset is taken as UTF-8.
std::optional<std::string> X11Clipboard::read_text(const std::optional<std::vector<Atom>>& offered,
                                                   std::size_t limit, ReadBudget& budget) {
  const Atom order[] = {utf8_string_, text_plain_utf8_, compound_text_, text_,
                        string_,      text_plain_};
  for (Atom target : order) {
    if (!offers(offered, target)) continue;
    // Latin-1 and UTF-8 never shrink as UTF-8: limit + 1 bytes of them are enough to tell.
    const std::size_t raw_limit =
        target == compound_text_ || target == text_ ? COMPOUND_TEXT_FACTOR * (limit + 1) : limit + 1;
    Atom type = None;
    std::optional<Bytes> raw = convert(target, raw_limit, budget, &type);
    if (!raw) continue;
    std::optional<std::string> text = decode_text(*raw, type);
    if (!text) continue;
    // Cut off before its end: it is longer than anything that can be sent, and the caller
    // is to see that, whatever the part that was read turned into.
    if (raw->size() >= raw_limit && text->size() <= limit) text->resize(limit + 1, ' ');
    return text;
  }
  return std::nullopt;
}

std::optional<Bytes> X11Clipboard::read_png(const std::optional<std::vector<Atom>>& offered,
                                            std::size_t limit, ReadBudget& budget) {
  if (!offers(offered, image_png_)) return std::nullopt;
  std::optional<Bytes> png = convert(image_png_, limit + 1, budget);
  if (!png || png->size() > limit) return std::nullopt;
  return png;
}

// By the type the owner gave its data, which for TEXT is its own choice.
std::optional<std::string> X11Clipboard::decode_text(const Bytes& raw, Atom type) {
  if (type == string_) return latin1_to_utf8(raw);
  if (type != compound_text_) return utf8::lossy(as_text(raw));
  if (raw.empty()) return std::string();
  XTextProperty prop{};
  prop.value = const_cast<unsigned char*>(raw.data());
  prop.encoding = compound_text_;
  prop.format = 8;
  prop.nitems = raw.size();
  char** list = nullptr;
  int count = 0;
  const int status = Xutf8TextPropertyToTextList(dpy_, &prop, &list, &count);
  if (status < Success || !list) return std::nullopt;
  // The list has one item per NUL-separated segment.
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out.push_back('\0');
    out += list[i];
  }
  XFreeStringList(list);
  return utf8::lossy(out);
}

}  // namespace tovalin::x11clip
