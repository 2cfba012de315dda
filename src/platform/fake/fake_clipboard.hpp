#pragma once

// In-memory double of Clipboard for unit tests.

#include <mutex>
#include <optional>
#include <string>

#include "platform/clipboard.hpp"

namespace tovalin {

// Holds text and a PNG at once, as a desktop clipboard can. Thread-safe. While
// `busy` is set every operation fails, as when another program holds the clipboard or
// does not answer. Each put and set is a new generation.
class FakeClipboard : public Clipboard {
 public:
  std::optional<std::string> get_text(std::size_t limit) override;
  std::optional<Bytes> get_png(std::size_t limit) override;
  ClipContent get(std::size_t text_limit, std::size_t png_limit, bool with_image) override;
  std::uint64_t generation() override;
  bool set_text(std::string_view utf8) override;
  bool set_png(Bytes png) override;

  // Test side: what another program would put there (both may be set); an image is
  // offered as its PNG, or not at all when it cannot be encoded.
  void put(std::optional<std::string> text, std::optional<RgbaImage> image);
  void put_png(Bytes png);
  // The owner changes its content without setting the clipboard anew.
  void change(std::optional<std::string> text, std::optional<RgbaImage> image);
  void set_busy(bool busy);
  std::optional<std::string> text();
  // The PNG held, decoded.
  std::optional<RgbaImage> image();
  int writes();
  // Calls of get, and those of them that took the image.
  int reads();
  int image_reads();

 private:
  std::mutex mu_;
  std::optional<std::string> text_;
  std::optional<Bytes> png_;
  bool busy_ = false;
  int writes_ = 0;
  int reads_ = 0;
  int image_reads_ = 0;
  std::uint64_t generation_ = 1;
};

}  // namespace tovalin
