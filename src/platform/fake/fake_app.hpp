#pragma once

// In-memory doubles of AppHandle, KnownFolders and DataProtection for unit tests.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/app_handle.hpp"
#include "platform/data_protection.hpp"
#include "platform/known_folders.hpp"

namespace tovalin {

// One recorded emit.
struct EmittedEvent {
  std::string event;
  std::string payload_json;
};

// Records every emit and counts show_main_window calls. Thread-safe. The folders and
// whether a window "main" exists are set by the test before use.
class FakeAppHandle : public AppHandle {
 public:
  void emit(std::string_view event, std::string payload_json) override;
  bool show_main_window() override;
  std::optional<std::filesystem::path> app_config_dir() const override { return config_dir; }
  std::optional<std::filesystem::path> downloads_dir() const override { return downloads; }

  // Copies of what was emitted so far, in order.
  std::vector<EmittedEvent> emitted();
  // Payload of the last emit of `event`, or nullopt.
  std::optional<std::string> last(std::string_view event);
  void clear_emitted();

  std::optional<std::filesystem::path> config_dir;
  std::optional<std::filesystem::path> downloads;
  std::atomic<bool> has_main_window{true};
  std::atomic<int> show_calls{0};

 private:
  std::mutex mu_;
  std::vector<EmittedEvent> emitted_;
};

// Gives fixed folders (nullopt = lookup fails).
class FakeKnownFolders : public KnownFolders {
 public:
  FakeKnownFolders(std::optional<std::filesystem::path> roaming,
                   std::optional<std::filesystem::path> downloads)
      : roaming_(std::move(roaming)), downloads_(std::move(downloads)) {}
  std::optional<std::filesystem::path> roaming_app_data() const override { return roaming_; }
  std::optional<std::filesystem::path> downloads() const override { return downloads_; }

 private:
  std::optional<std::filesystem::path> roaming_;
  std::optional<std::filesystem::path> downloads_;
};

// A reversible, keyed stand-in: blob = FAKE_BLOB_MAGIC, key byte, bytes XOR key.
// Two instances with different keys cannot read each other's blobs. While `failing`
// is set, protect() fails with `failure` as its cause. Thread-safe.
class FakeDataProtection : public DataProtection {
 public:
  static constexpr std::uint8_t FAKE_BLOB_MAGIC = 0xFA;

  explicit FakeDataProtection(std::uint8_t key = 0x5A) : key_(key) {}
  std::optional<Bytes> protect(std::span<const std::uint8_t> plain,
                               std::error_code* cause = nullptr) override;
  std::optional<Bytes> unprotect(std::span<const std::uint8_t> blob) override;

  std::atomic<bool> failing{false};
  std::error_code failure = std::make_error_code(std::errc::no_space_on_device);
  std::atomic<int> protect_calls{0};

 private:
  std::uint8_t key_;
};

}  // namespace tovalin
