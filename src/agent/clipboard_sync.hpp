#pragma once

// Clipboard reading and writing with echo suppression.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "agent/media_session.hpp"
#include "common/bytes.hpp"
#include "common/png_codec.hpp"
#include "platform/clipboard.hpp"

namespace tovalin {

// How often the watcher looks at the clipboard.
inline constexpr std::chrono::milliseconds CLIP_POLL_INTERVAL{500};
// How long a write waits before it reads back what the clipboard now shows.
inline constexpr std::chrono::milliseconds CLIP_READBACK_DELAY{50};
// A read whose owner did not answer is tried again this long after it started, twice as
// long after each next failure, at most CLIP_READ_RETRIES times; then not until the
// clipboard is set anew.
inline constexpr std::chrono::milliseconds CLIP_RETRY_DELAY{500};
inline constexpr int CLIP_READ_RETRIES = 5;
// An owner's text is looked at again every poll while it is at most this long, and a
// longer one as much less often, so that looking costs the owner little.
inline constexpr std::size_t CLIP_TEXT_LOOK_BYTES = 64 * 1024;

// SipHash-1-3, zero keys, over the length (64-bit little-endian) then the bytes.
std::uint64_t clip_hash(std::span<const std::uint8_t> bytes);

struct ClipText {
  std::uint64_t hash = 0;
  std::string text;
};
// `hash` is that of the RGBA pixels. They are decoded from `png` (the owner's bytes)
// only when needed: an image seen before is known by its bytes and left undecoded.
struct ClipPicture {
  std::uint64_t hash = 0;
  Bytes png;
  std::optional<RgbaImage> image;
};
using Clip = std::variant<ClipText, ClipPicture>;

// Non-empty text first, else an image, else nullopt. Reads no more than could be sent:
// a text longer than MAX_TEXT comes back cut to MAX_TEXT + 1 bytes, a PNG longer than
// MAX_PNG is not read. Blocking; any thread.
std::optional<Clip> read_clip(Clipboard& clipboard);

// A changed clipboard as (type byte, payload); nullopt when unchanged, empty, refused
// by the limits, not encodable or not readable now. The hash is recorded before the
// limits are checked. The clipboard is read whole when it was set anew since this
// guard's last read; while its owner stays, only the owner's text is looked at again
// (an image is taken to stay as it was), and a read that failed is retried as
// CLIP_RETRY_DELAY says. `now` is the time of the call.
std::optional<std::pair<std::uint8_t, Bytes>> poll_clip(
    Clipboard& clipboard, ClipGuard& guard,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// poll_clip for the first look of a watcher: what the clipboard holds now is recorded
// and never sent, also when only a later poll can read it.
void record_clip(Clipboard& clipboard, ClipGuard& guard,
                 std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Writes a T_CLIP_TEXT or T_CLIP_PNG payload to the clipboard, then records what
// reads back. Every failure ends it silently with the guard unchanged. The guard is
// not locked while the clipboard is written or during the wait.
void apply_clip(Clipboard& clipboard, ClipGuard& guard, std::uint8_t kind,
                std::span<const std::uint8_t> payload);

// Blocking tasks for the blocking pool; each holds its guard until it returns.
std::optional<std::pair<std::uint8_t, Bytes>> clip_read_task(Clipboard& clipboard,
                                                             std::shared_ptr<ClipGuard> guard);
void clip_write_task(Clipboard& clipboard, std::shared_ptr<ClipGuard> guard, std::uint8_t kind,
                     Bytes data);
// `message` is a whole T_CLIP_TEXT or T_CLIP_PNG message: kind first, payload after.
void remote_clip_task(Clipboard& clipboard, std::shared_ptr<ClipGuard> guard, Bytes message);

}  // namespace tovalin
