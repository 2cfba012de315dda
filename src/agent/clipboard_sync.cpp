/*
 * Hashes clipboard contents and keeps, per ClipGuard, enough state to send only real changes and
 * to ignore the agent's own writes. read_clip prefers text; for an image it first looks up the
 * process-wide one-entry PixelHashMemo by the PNG's hash, and decodes under image_turn only on a
 * miss. poll_clip uses next_look to decide whether to read at all, backs off after failed reads
 * and compares the content hash with guard.last. apply_clip writes, then puts the read-back hash
 * into guard.last. Guard fields change only under guard.mu, which is not held while the clipboard
 * is read.
 */
#include "agent/clipboard_sync.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include "common/utf8.hpp"

namespace tovalin {

namespace {

// Clipboard bytes are hashed with SipHash-1-3, which no system library offers.
struct Sip {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  // b is always between 13 and 32 here, so neither shift reaches 64.
  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void block(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t finish() {
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t m = 0;
  // Byte i goes into bits 8i to 8i+7; n may be 0, which gives 0, as for an empty tail.
  for (std::size_t i = 0; i < n; ++i) m |= std::uint64_t{p[i]} << (8 * i);
  return m;
}

// The RGBA hash of the last image seen or written, keyed by the hash of its PNG bytes:
// an unchanged image, above all the one the agent wrote, is known without decoding.
class PixelHashMemo {
 public:
  // Only the most recently stored PNG hash hits; an earlier one misses even if it was seen before.
  std::optional<std::uint64_t> find(std::uint64_t png_hash) {
    std::lock_guard lk(mu_);
    if (!known_ || png_hash != png_hash_) return std::nullopt;
    return pixel_hash_;
  }
  void store(std::uint64_t png_hash, std::uint64_t pixel_hash) {
    std::lock_guard lk(mu_);
    known_ = true;
    png_hash_ = png_hash;
    pixel_hash_ = pixel_hash;
  }

 private:
  std::mutex mu_;
  bool known_ = false;
  std::uint64_t png_hash_ = 0;
  std::uint64_t pixel_hash_ = 0;
};

PixelHashMemo& pixel_hashes() {
  // One memo is shared by every guard and thread in the process, hence the mutex.
  static PixelHashMemo memo;
  return memo;
}

std::uint64_t hash_of(const Clip& clip) {
  return std::visit([](const auto& c) { return c.hash; }, clip);
}

}  // namespace

std::uint64_t clip_hash(std::span<const std::uint8_t> bytes) {
  Sip s;
  const std::uint64_t len = bytes.size();
  s.block(len);
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.block(load_le(bytes.data() + i, 8));
  // The length prefix is one whole block, so the total length mod 256 is that of the bytes + 8.
  std::uint64_t last = load_le(bytes.data() + whole, bytes.size() - whole);
  // For 11 bytes, the blocks are 11, then bytes 0-7, then bytes 8-10 with 19 in the top byte.
  last |= ((len + 8) & 0xff) << 56;
  s.block(last);
  return s.finish();
}

namespace {

// As read_clip; a decoded image comes with the image turn taken into `turn`. `failed`
// tells a read that got no answer from one that found nothing.
std::optional<Clip> read_clip(Clipboard& clipboard, std::unique_lock<std::mutex>& turn,
                              bool with_image, bool& failed) {
  ClipContent content = clipboard.get(MAX_TEXT, MAX_PNG, with_image);
  failed = content.failed;
  // Empty text counts as none, so an image can still be taken.
  if (content.text && !content.text->empty()) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(content.text->data());
    const std::uint64_t h = clip_hash({p, content.text->size()});
    return ClipText{h, std::move(*content.text)};
  }
  std::optional<Bytes>& png = content.png;
  if (!png) return std::nullopt;
  const std::uint64_t png_hash = clip_hash(*png);
  // A memo hit leaves image empty; poll_clip decodes it later only if the picture is to be sent.
  if (std::optional<std::uint64_t> h = pixel_hashes().find(png_hash)) {
    return ClipPicture{*h, std::move(*png), std::nullopt};
  }
  // Taken only on a miss, and held by the caller's lock until the caller returns, so decoding and
  // any later encoding share one turn.
  turn = image_turn();
  std::optional<RgbaImage> image = decode_png_any(*png);
  if (!image) return std::nullopt;
  const std::uint64_t h = clip_hash(image->rgba);
  pixel_hashes().store(png_hash, h);
  return ClipPicture{h, std::move(*png), std::move(image)};
}

enum class Look { none, whole, text };

// What a poll reads, from what the guard knows of the clipboard's owner.
Look next_look(const ClipGuard& guard, std::uint64_t generation,
               std::chrono::steady_clock::time_point now) {
  // A new generation forces a whole read at once, ignoring look_at and the failure count.
  if (generation != guard.generation) return Look::whole;
  if (now < guard.look_at) return Look::none;
  // Failure counts from 1 to CLIP_READ_RETRIES retry whole reads; after that, only a new
  // generation reads again.
  if (guard.failures > 0) return guard.failures <= CLIP_READ_RETRIES ? Look::whole : Look::none;
  return guard.text_owner ? Look::text : Look::none;
}

}  // namespace

std::optional<Clip> read_clip(Clipboard& clipboard) {
  std::unique_lock<std::mutex> turn;
  bool failed = false;
  return read_clip(clipboard, turn, true, failed);
}

std::optional<std::pair<std::uint8_t, Bytes>> poll_clip(Clipboard& clipboard, ClipGuard& guard,
                                                        std::chrono::steady_clock::time_point now) {
  // Sampled before the read; if the clipboard changes during the read, the next poll sees a new
  // generation.
  const std::uint64_t generation = clipboard.generation();
  Look look;
  {
    std::lock_guard lk(guard.mu);
    look = next_look(guard, generation, now);
  }
  if (look == Look::none) return std::nullopt;
  // Kept until the pixels are encoded and gone.
  std::unique_lock<std::mutex> turn;
  bool failed = false;
  std::optional<Clip> clip = read_clip(clipboard, turn, look == Look::whole, failed);
  std::lock_guard lk(guard.mu);
  if (generation != guard.generation) {
    guard.generation = generation;
    guard.failures = 0;
  }
  // Returning here leaves quiet_generation set, so a recorded first look that could not be read
  // stays unsent when a later poll succeeds.
  if (failed) {
    // The delay doubles from the first failure: 500, 1000, 2000, 4000, 8000, then 16000 ms from
    // now; the sixth failure ends retries.
    guard.look_at = now + CLIP_RETRY_DELAY * (1 << std::min(guard.failures, CLIP_READ_RETRIES));
    ++guard.failures;
    return std::nullopt;
  }
  guard.failures = 0;
  const bool quiet = guard.quiet_generation == generation;
  guard.quiet_generation = 0;
  auto* text = clip ? std::get_if<ClipText>(&*clip) : nullptr;
  // Only a whole read learns whether the owner holds text; a text-only look keeps the earlier
  // answer.
  if (look == Look::whole) guard.text_owner = text != nullptr;
  if (text) {
    // For example, 200 KiB of text makes 3 pieces, so the next look is 1500 ms away; text under
    // 128 KiB stays at one poll.
    const std::size_t pieces = std::max<std::size_t>(1, text->text.size() / CLIP_TEXT_LOOK_BYTES);
    guard.look_at = now + CLIP_POLL_INTERVAL * pieces;
  }
  if (!clip) return std::nullopt;
  const std::uint64_t h = hash_of(*clip);
  if (h == guard.last) return std::nullopt;
  guard.last = h;
  if (quiet) return std::nullopt;
  if (text) {
    // A read cut to MAX_TEXT + 1 bytes ends here after its hash is recorded, so it is not sent
    // again while unchanged.
    if (text->text.size() > MAX_TEXT) return std::nullopt;
    return std::pair{T_CLIP_TEXT, to_bytes(text->text)};
  }
  auto& picture = std::get<ClipPicture>(*clip);
  if (!picture.image) {
    turn = image_turn();
    picture.image = decode_png_any(picture.png);
    if (!picture.image) return std::nullopt;
  }
  // The owner's bytes are released before encoding; what is sent is a fresh PNG of the decoded
  // pixels, and the size limit applies to it.
  picture.png = {};
  std::optional<Bytes> png = encode_png(*picture.image);
  if (!png || png->size() > MAX_PNG) return std::nullopt;
  return std::pair{T_CLIP_PNG, std::move(*png)};
}

void record_clip(Clipboard& clipboard, ClipGuard& guard,
                 std::chrono::steady_clock::time_point now) {
  const std::uint64_t generation = clipboard.generation();
  {
    std::lock_guard lk(guard.mu);
    // Marks this generation, so the poll below, or a later one if this one fails, records without
    // sending.
    guard.quiet_generation = generation;
  }
  poll_clip(clipboard, guard, now);
}

void apply_clip(Clipboard& clipboard, ClipGuard& guard, std::uint8_t kind,
                std::span<const std::uint8_t> payload) {
  if (kind == T_CLIP_TEXT) {
    if (payload.size() > MAX_TEXT || !utf8::valid(payload)) return;
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    if (!clipboard.set_text(text)) return;
  } else if (kind == T_CLIP_PNG) {
    if (payload.size() > MAX_PNG) return;
    std::uint64_t pixel_hash = 0;
    {
      // Decoded to check it and to know what the reader will see; not kept.
      const std::unique_lock<std::mutex> turn = image_turn();
      std::optional<RgbaImage> image = decode_png(payload);
      if (!image) return;
      pixel_hash = clip_hash(image->rgba);
    }
    // Known before it is offered, so that no read of it decodes it again.
    pixel_hashes().store(clip_hash(payload), pixel_hash);
    if (!clipboard.set_png(Bytes(payload.begin(), payload.end()))) return;
  } else {
    return;
  }
  // After the wait, guard.last comes from what the clipboard really shows, so the watcher sees the
  // written clip as unchanged.
  std::this_thread::sleep_for(CLIP_READBACK_DELAY);
  if (std::optional<Clip> back = read_clip(clipboard)) {
    std::lock_guard lk(guard.mu);
    guard.last = hash_of(*back);
  }
}

std::optional<std::pair<std::uint8_t, Bytes>> clip_read_task(Clipboard& clipboard,
                                                             std::shared_ptr<ClipGuard> guard) {
  return poll_clip(clipboard, *guard);
}

void clip_write_task(Clipboard& clipboard, std::shared_ptr<ClipGuard> guard, std::uint8_t kind,
                     Bytes data) {
  apply_clip(clipboard, *guard, kind, data);
}

void remote_clip_task(Clipboard& clipboard, std::shared_ptr<ClipGuard> guard, Bytes message) {
  if (message.empty()) return;
  apply_clip(clipboard, *guard, message[0], std::span(message).subspan(1));
}

}  // namespace tovalin
