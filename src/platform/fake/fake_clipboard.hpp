#pragma once

// In-memory double of Clipboard for unit tests.

#include <mutex>
#include <optional>
#include <string>

#include "platform/clipboard.hpp"

namespace tovalin {

// Holds text and a PNG at once, as a desktop clipboard can. Thread-safe. While
// `busy` is set every operation fails, as when another program holds the clipboard.
class FakeClipboard : public Clipboard {
 public:
  std::optional<std::string> get_text(std::size_t limit) override;
  std::optional<Bytes> get_png(std::size_t limit) override;
  bool set_text(std::string_view utf8) override;
  bool set_png(Bytes png) override;

  // Test side: what another program would put there (both may be set); an image is
  // offered as its PNG, or not at all when it cannot be encoded.
  void put(std::optional<std::string> text, std::optional<RgbaImage> image);
  void put_png(Bytes png);
  void set_busy(bool busy);
  std::optional<std::string> text();
  // The PNG held, decoded.
  std::optional<RgbaImage> image();
  int writes();

 private:
  std::mutex mu_;
  std::optional<std::string> text_;
  std::optional<Bytes> png_;
  bool busy_ = false;
  int writes_ = 0;
};

}  // namespace tovalin
