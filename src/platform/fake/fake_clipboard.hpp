#pragma once

// In-memory double of Clipboard for unit tests.

#include <mutex>
#include <optional>
#include <string>

#include "platform/clipboard.hpp"

namespace tovalin {

// Holds text and an image at once, as a desktop clipboard can. Thread-safe. While
// `busy` is set every operation fails, as when another program holds the clipboard.
class FakeClipboard : public Clipboard {
 public:
  std::optional<std::string> get_text() override;
  std::optional<RgbaImage> get_image() override;
  bool set_text(std::string_view utf8) override;
  bool set_image(const RgbaImage& image) override;

  // Test side: what another program would put there (both may be set).
  void put(std::optional<std::string> text, std::optional<RgbaImage> image);
  void set_busy(bool busy);
  std::optional<std::string> text();
  std::optional<RgbaImage> image();
  int writes();

 private:
  std::mutex mu_;
  std::optional<std::string> text_;
  std::optional<RgbaImage> image_;
  bool busy_ = false;
  int writes_ = 0;
};

}  // namespace tovalin
