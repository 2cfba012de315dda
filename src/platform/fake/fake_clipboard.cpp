#include "platform/fake/fake_clipboard.hpp"

namespace tovalin {

std::optional<std::string> FakeClipboard::get_text() {
  std::lock_guard lk(mu_);
  if (busy_) return std::nullopt;
  return text_;
}

std::optional<RgbaImage> FakeClipboard::get_image() {
  std::lock_guard lk(mu_);
  if (busy_) return std::nullopt;
  return image_;
}

bool FakeClipboard::set_text(std::string_view utf8) {
  std::lock_guard lk(mu_);
  if (busy_) return false;
  text_ = std::string(utf8);
  image_.reset();
  ++writes_;
  return true;
}

bool FakeClipboard::set_image(const RgbaImage& image) {
  std::lock_guard lk(mu_);
  if (busy_) return false;
  text_.reset();
  image_ = image;
  ++writes_;
  return true;
}

void FakeClipboard::put(std::optional<std::string> text, std::optional<RgbaImage> image) {
  std::lock_guard lk(mu_);
  text_ = std::move(text);
  image_ = std::move(image);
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
  return image_;
}

int FakeClipboard::writes() {
  std::lock_guard lk(mu_);
  return writes_;
}

}  // namespace tovalin
