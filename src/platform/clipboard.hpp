#pragma once

// The desktop's clipboard: text and RGBA images.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/rgba_image.hpp"

namespace tovalin {

// What one read found: non-empty text, else (only then) a PNG, else neither.
struct ClipContent {
  std::optional<std::string> text;
  std::optional<Bytes> png;
  // The owner did not answer in time (or the read gave way to a write): what it holds is
  // unknown, not absent, and a later read may well get it.
  bool failed = false;
};

// Shared by every thread that touches the clipboard; all operations are thread-safe
// and blocking. A read waits for another program's answer about a second at most and
// gives up (nullopt) after a few seconds in all, so callers simply try again later. A
// write waits for no read: a read in progress gives up instead.
class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // The clipboard of this system, on its own connection; nullptr with `error` set
  // when it cannot be had. What it wrote stays available for as long as it lives.
  static std::unique_ptr<Clipboard> Create(std::string& error);

  // UTF-8 text; nullopt when there is none or it cannot be read. Reading stops after
  // `limit` + 1 bytes of the owner's data: a longer text comes back cut there, still
  // longer than `limit`.
  virtual std::optional<std::string> get_text(std::size_t limit) = 0;
  // The owner's PNG bytes as they are; nullopt when there are none, they cannot be
  // read, or they are longer than `limit` (reading stops there).
  virtual std::optional<Bytes> get_png(std::size_t limit) = 0;
  // get_text, and get_png only when that gave no non-empty text and `with_image` is set,
  // as one read: a system that asks the owner what it offers asks once, and an owner that
  // let one request time out is not asked again within the read. Without `with_image` it
  // is a look at the text alone, which costs an owner of an image nothing.
  virtual ClipContent get(std::size_t text_limit, std::size_t png_limit, bool with_image) {
    ClipContent c;
    c.text = get_text(text_limit);
    if (c.text && c.text->empty()) c.text.reset();
    if (!c.text && with_image) c.png = get_png(png_limit);
    return c;
  }
  // A number that changes each time the clipboard is set anew (by any program, also
  // with the same content, and by this one) or loses its owner; never 0. An owner may
  // still change its content while it stays (some toolkits do so with text). A system
  // that cannot tell gives a new number on every call.
  virtual std::uint64_t generation() { return ++calls_; }
  // Replace the whole clipboard content. `png` is a PNG the caller has decoded; it is
  // offered as it is, and converted only for a program that asks for another format.
  virtual bool set_text(std::string_view utf8) = 0;
  virtual bool set_png(Bytes png) = 0;

 private:
  std::atomic<std::uint64_t> calls_{0};
};

}  // namespace tovalin
