/*
 * Holds clipboard content behind one mutex. Program-side writes count as writes and bump the
 * generation. The test-side put calls bump only the generation, and change() alters the content
 * silently. A set busy flag makes the program-side calls fail.
 */
#include "platform/fake/fake_clipboard.hpp"

#include "common/png_codec.hpp"

namespace tovalin {

std::optional<std::string> FakeClipboard::get_text(std::size_t limit) {
  std::lock_guard lk(mu_);
  if (busy_ || !text_) return std::nullopt;
  // Gives at most limit + 1 characters, so with limit 3 the text "hello" comes back as "hell", and
  // its length shows it was cut.
  return text_->substr(0, limit + 1);
}

std::optional<Bytes> FakeClipboard::get_png(std::size_t limit) {
  std::lock_guard lk(mu_);
  if (busy_ || !png_ || png_->size() > limit) return std::nullopt;
  return png_;
}

ClipContent FakeClipboard::get(std::size_t text_limit, std::size_t png_limit, bool with_image) {
  std::lock_guard lk(mu_);
  ClipContent c;
  ++reads_;
  if (busy_) {
    c.failed = true;
    return c;
  }
  if (text_ && !text_->empty()) {
    // Text wins over the image: while non-empty text is held, the PNG is not looked at and
    // image_reads stays unchanged.
    c.text = text_->substr(0, text_limit + 1);
  } else if (with_image && png_) {
    // Counted before the size check: a 10-byte PNG with png_limit 8 counts as an image read yet
    // leaves c.png empty.
    ++image_reads_;
    if (png_->size() <= png_limit) c.png = png_;
  }
  return c;
}

std::uint64_t FakeClipboard::generation() {
  std::lock_guard lk(mu_);
  return generation_;
}

bool FakeClipboard::set_text(std::string_view utf8) {
  std::lock_guard lk(mu_);
  if (busy_) return false;
  text_ = std::string(utf8);
  // Each program-side write replaces the whole content, so it never leaves text and a PNG both
  // held.
  png_.reset();
  ++writes_;
  ++generation_;
  return true;
}

bool FakeClipboard::set_png(Bytes png) {
  std::lock_guard lk(mu_);
  if (busy_) return false;
  text_.reset();
  png_ = std::move(png);
  ++writes_;
  ++generation_;
  return true;
}

void FakeClipboard::put(std::optional<std::string> text, std::optional<RgbaImage> image) {
  // change() sets the content; the generation is bumped here, after it, under a second lock.
  change(std::move(text), std::move(image));
  std::lock_guard lk(mu_);
  ++generation_;
}

void FakeClipboard::put_png(Bytes png) {
  std::lock_guard lk(mu_);
  text_.reset();
  png_ = std::move(png);
  ++generation_;
}

void FakeClipboard::change(std::optional<std::string> text, std::optional<RgbaImage> image) {
  // Encoding happens before the lock; an image that encode_png cannot encode is stored as no PNG
  // at all.
  std::optional<Bytes> png = image ? encode_png(*image) : std::nullopt;
  std::lock_guard lk(mu_);
  text_ = std::move(text);
  png_ = std::move(png);
}

void FakeClipboard::set_busy(bool busy) {
  std::lock_guard lk(mu_);
  busy_ = busy;
}

std::optional<std::string> FakeClipboard::text() {
  std::lock_guard lk(mu_);
  return text_;
}

std::optional<RgbaImage> FakeClipboard::image() {
  std::lock_guard lk(mu_);
  if (!png_) return std::nullopt;
  return decode_png_any(*png_);
}

int FakeClipboard::writes() {
  std::lock_guard lk(mu_);
  return writes_;
}

int FakeClipboard::reads() {
  std::lock_guard lk(mu_);
  return reads_;
}

int FakeClipboard::image_reads() {
  std::lock_guard lk(mu_);
  return image_reads_;
}

}  // namespace tovalin
