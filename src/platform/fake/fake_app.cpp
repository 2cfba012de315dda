/*
 * Test doubles that record emitted events under a mutex and turn bytes into a keyed blob that only
 * an instance with the same key can turn back.
 */
#include "platform/fake/fake_app.hpp"

namespace tovalin {

void FakeAppHandle::emit(std::string_view event, std::string payload_json) {
  std::lock_guard lk(mu_);
  emitted_.push_back(EmittedEvent{std::string(event), std::move(payload_json)});
}

bool FakeAppHandle::show_main_window() {
  ++show_calls;
  return has_main_window;
}

std::vector<EmittedEvent> FakeAppHandle::emitted() {
  std::lock_guard lk(mu_);
  return emitted_;
}

// Walks from the newest emit backwards, so of several emits of one event the latest payload wins.
std::optional<std::string> FakeAppHandle::last(std::string_view event) {
  std::lock_guard lk(mu_);
  for (auto it = emitted_.rbegin(); it != emitted_.rend(); ++it)
    if (it->event == event) return it->payload_json;
  return std::nullopt;
}

void FakeAppHandle::clear_emitted() {
  std::lock_guard lk(mu_);
  emitted_.clear();
}

std::optional<Bytes> FakeDataProtection::protect(std::span<const std::uint8_t> plain,
                                                 std::error_code* cause) {
  ++protect_calls;
  if (failing) {
    if (cause) *cause = failure;
    return std::nullopt;
  }
  // The blob is the magic byte, the key byte, then each byte XOR key; with key 0x5A, plain {0x01}
  // gives {FAKE_BLOB_MAGIC, 0x5A, 0x5B}.
  Bytes out{FAKE_BLOB_MAGIC, key_};
  for (std::uint8_t b : plain) out.push_back(b ^ key_);
  return out;
}

std::optional<Bytes> FakeDataProtection::unprotect(std::span<const std::uint8_t> blob) {
  // Both header bytes must match this instance's key; a two-byte blob gives an empty result, not
  // nullopt.
  if (blob.size() < 2 || blob[0] != FAKE_BLOB_MAGIC || blob[1] != key_) return std::nullopt;
  Bytes out;
  for (std::size_t k = 2; k < blob.size(); ++k) out.push_back(blob[k] ^ key_);
  return out;
}

}  // namespace tovalin
