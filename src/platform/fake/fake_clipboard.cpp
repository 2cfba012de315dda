#include "platform/fake/fake_clipboard.hpp"

#include "agent/png_codec.hpp"

namespace tovalin {

std::optional<std::string> FakeClipboard::get_text(std::size_t limit) {
  std::lock_guard lk(mu_);
  if (busy_ || !text_) return std::nullopt;
  return text_->substr(0, limit + 1);
}

std::optional<Bytes> FakeClipboard::get_png(std::size_t limit) {
  std::lock_guard lk(mu_);
  if (busy_ || !png_ || png_->size() > limit) return std::nullopt;
  return png_;
}

bool FakeClipboard::set_text(std::string_view utf8) {
  std::lock_guard lk(mu_);
  if (busy_) return false;
  text_ = std::string(utf8);
  png_.reset();
  ++writes_;
  return true;
}

bool FakeClipboard::set_png(Bytes png) {
  std::lock_guard lk(mu_);
  if (busy_) return false;
  text_.reset();
  png_ = std::move(png);
  ++writes_;
  return true;
}

void FakeClipboard::put(std::optional<std::string> text, std::optional<RgbaImage> image) {
  std::optional<Bytes> png = image ? encode_png(*image) : std::nullopt;
  std::lock_guard lk(mu_);
  text_ = std::move(text);
  png_ = std::move(png);
}

void FakeClipboard::put_png(Bytes png) {
  std::lock_guard lk(mu_);
  text_.reset();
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

}  // namespace tovalin
