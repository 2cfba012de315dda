/*
 * Tests the clipboard sync functions: hashing, applying incoming content and polling local
 * changes. apply_clip validates or decodes data of one kind (text or PNG), writes it to a
 * FakeClipboard and stores its clip_hash in a ClipGuard. poll_clip reads the clipboard and returns
 * a kind and bytes only when the hash differs from the guard's last; refused content is recorded
 * too, so it is not offered again. The shared guard ties the two directions together: what
 * apply_clip writes is not sent back by poll_clip. Overloads taking a time point drive re-reads
 * and retries with explicit times.
 */
#include "agent/clipboard_sync.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include "platform/fake/fake_clipboard.hpp"
#include "support/test_png.hpp"

namespace tovalin {
namespace {

// Textbook SipHash-c-d over one buffer, written separately from the production code.
std::uint64_t reference_siphash(int c, int d, std::uint64_t k0, std::uint64_t k1,
                                const Bytes& msg) {
  // b is between 13 and 32 here, so the shift by 64 - b never reaches 64.
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  // The initial state xors each key half with a fixed constant of the algorithm.
  std::uint64_t v[4] = {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
                        k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
  auto sipround = [&] {
    v[0] += v[1];
    v[1] = rotl(v[1], 13);
    v[1] ^= v[0];
    v[0] = rotl(v[0], 32);
    v[2] += v[3];
    v[3] = rotl(v[3], 16);
    v[3] ^= v[2];
    v[0] += v[3];
    v[3] = rotl(v[3], 21);
    v[3] ^= v[0];
    v[2] += v[1];
    v[1] = rotl(v[1], 17);
    v[1] ^= v[2];
    v[2] = rotl(v[2], 32);
  };
  Bytes padded = msg;
  // Padding always adds at least one byte: both a 15-byte and an 8-byte message become 16. The
  // last byte holds the length modulo 256.
  padded.resize((msg.size() / 8 + 1) * 8, 0);
  padded.back() = static_cast<std::uint8_t>(msg.size());
  for (std::size_t off = 0; off < padded.size(); off += 8) {
    std::uint64_t m;
    // Each 8-byte block is read as a native word, so the reference agrees with SipHash only on a
    // little-endian host.
    std::memcpy(&m, padded.data() + off, 8);  // little-endian host
    v[3] ^= m;
    // c compression rounds run per block, and d finalization rounds run after 0xff is xored into
    // v[2]. SipHash-1-3 is c = 1, d = 3.
    for (int i = 0; i < c; ++i) sipround();
    v[0] ^= m;
  }
  v[2] ^= 0xff;
  for (int i = 0; i < d; ++i) sipround();
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

// The length goes first as 8 native-order bytes, the layout clip_hash is expected to hash.
Bytes with_length_prefix(const Bytes& b) {
  Bytes out(8);
  std::uint64_t n = b.size();
  std::memcpy(out.data(), &n, 8);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(ClipHash, ReferenceMatchesThePublishedSipHashVectors) {
  Bytes msg;
  for (int i = 0; i < 15; ++i) msg.push_back(static_cast<std::uint8_t>(i));
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  // Checks the reference itself against the algorithm's known outputs for key bytes 00 to 0f. The
  // first input is bytes 0 to 14; the second is an empty message.
  EXPECT_EQ(reference_siphash(2, 4, k0, k1, msg), 0xa129ca6149be45e5ULL);
  EXPECT_EQ(reference_siphash(2, 4, k0, k1, {}), 0x726fdb47dd0e0e31ULL);
}

TEST(ClipHash, IsSipHash13WithZeroKeysOverLengthThenBytes) {
  std::mt19937 rng(7);
  // Lengths sit around 8-byte boundaries, where padding differs, plus a few larger ones.
  for (std::size_t len : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 255, 256, 1000}) {
    Bytes b(len);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    EXPECT_EQ(clip_hash(b), reference_siphash(1, 3, 0, 0, with_length_prefix(b))) << len;
  }
  // An empty buffer and a single zero byte differ through the length prefix: 0 versus 1.
  EXPECT_NE(clip_hash(Bytes{}), clip_hash(Bytes{0}));
}

using testing::make_png;

Bytes text_bytes(std::string_view s) { return to_bytes(s); }

TEST(ApplyClip, WritesPngsAsRgbaAfterExpansionAndRefusesGreyAnd16Bit) {
  const std::vector<png_color> pal = {{10, 20, 30}, {40, 50, 60}};
  struct Case {
    std::string name;
    Bytes png;
    std::optional<Bytes> rgba;
  };
  // Palette indices pick entries of pal. In 8-bit, {1, 0} gives the second entry, then the first.
  // In 2-bit, 0b01000000 packs index 1, then 0, in the top bits. With tRNS {7}, entry 0 gets alpha
  // 7, and entry 1, having no tRNS value, stays opaque.
  std::vector<Case> cases = {
      {"8-bit RGB", make_png(2, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3, 4, 5, 6}),
       Bytes{1, 2, 3, 255, 4, 5, 6, 255}},
      {"interlaced RGB",
       make_png(2, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3, 4, 5, 6}, {}, {}, PNG_INTERLACE_ADAM7),
       Bytes{1, 2, 3, 255, 4, 5, 6, 255}},
      {"RGBA", make_png(1, 2, PNG_COLOR_TYPE_RGBA, 8, {1, 2, 3, 4, 5, 6, 7, 8}),
       Bytes{1, 2, 3, 4, 5, 6, 7, 8}},
      {"palette", make_png(2, 1, PNG_COLOR_TYPE_PALETTE, 8, {1, 0}, pal),
       Bytes{40, 50, 60, 255, 10, 20, 30, 255}},
      {"2-bit palette", make_png(2, 1, PNG_COLOR_TYPE_PALETTE, 2, {0b01000000}, pal),
       Bytes{40, 50, 60, 255, 10, 20, 30, 255}},
      {"palette with tRNS", make_png(2, 1, PNG_COLOR_TYPE_PALETTE, 8, {0, 1}, pal, {7}),
       Bytes{10, 20, 30, 7, 40, 50, 60, 255}},
      {"grey 8-bit", make_png(2, 1, PNG_COLOR_TYPE_GRAY, 8, {9, 9}), std::nullopt},
      {"grey 4-bit", make_png(2, 1, PNG_COLOR_TYPE_GRAY, 4, {0x12}), std::nullopt},
      {"grey alpha", make_png(1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {9, 9}), std::nullopt},
      {"16-bit RGB", make_png(1, 1, PNG_COLOR_TYPE_RGB, 16, {1, 2, 3, 4, 5, 6}), std::nullopt},
      {"16-bit RGBA", make_png(1, 1, PNG_COLOR_TYPE_RGBA, 16, Bytes(8, 1)), std::nullopt},
      {"not a PNG", text_bytes("hello, world"), std::nullopt},
  };
  Bytes cut = cases[0].png;
  // Removing the last 20 bytes cuts off IEND and the tail of the image data, leaving a PNG that
  // fails mid-decode.
  cut.resize(cut.size() - 20);
  cases.push_back({"truncated", cut, std::nullopt});

  for (const auto& c : cases) {
    FakeClipboard clip;
    // Existing text shows that refused input leaves the clipboard as it was.
    clip.put("before", std::nullopt);
    ClipGuard guard;
    apply_clip(clip, guard, T_CLIP_PNG, c.png);
    if (c.rgba) {
      ASSERT_TRUE(clip.image()) << c.name;
      EXPECT_EQ(clip.image()->rgba, *c.rgba) << c.name;
      // The guard records the hash of the decoded RGBA pixels, not of the PNG bytes. A later poll
      // of the same image therefore matches.
      EXPECT_EQ(guard.last, clip_hash(*c.rgba)) << c.name;
    } else {
      EXPECT_EQ(clip.text(), "before") << c.name;
      EXPECT_EQ(clip.writes(), 0) << c.name;
      // A refused write records nothing, so last stays 0.
      EXPECT_EQ(guard.last, 0u) << c.name;
    }
  }
}

TEST(ApplyClip, RefusesAnImageWhosePixelsCannotBeHeld) {
  // A valid header for 100000 x 100000 pixels and almost no data.
  Bytes png = make_png(1, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3});
  // Offset 16 is IHDR's width, then height, after the 8-byte signature and the chunk's length and
  // type fields.
  const std::uint8_t big[8] = {0, 1, 0x86, 0xA0, 0, 1, 0x86, 0xA0};
  std::memcpy(png.data() + 16, big, 8);
  // IHDR's CRC covers its type plus 13 data bytes (17 bytes from offset 12) and is stored
  // big-endian at offset 29. Recomputing it keeps the header valid, so only the pixel size can
  // cause the refusal.
  const uLong crc = crc32(crc32(0, nullptr, 0), png.data() + 12, 17);
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  EXPECT_FALSE(decode_png(png));
}

TEST(ApplyClip, PngLimitIsInclusive) {
  Bytes png = make_png(1, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3});
  // Zero padding brings the input to exactly MAX_PNG bytes.
  png.resize(MAX_PNG, 0);  // bytes after IEND are never read
  FakeClipboard clip;
  ClipGuard guard;
  apply_clip(clip, guard, T_CLIP_PNG, png);
  EXPECT_EQ(clip.writes(), 1);
  png.push_back(0);
  apply_clip(clip, guard, T_CLIP_PNG, png);
  // One byte over MAX_PNG is refused, and the write count stays 1.
  EXPECT_EQ(clip.writes(), 1);
}

TEST(ApplyClip, WritesTextUpToTheLimitAndRecordsWhatReadsBack) {
  FakeClipboard clip;
  ClipGuard guard;
  const std::string exact(MAX_TEXT, 'a');
  apply_clip(clip, guard, T_CLIP_TEXT, text_bytes(exact));
  EXPECT_EQ(clip.text(), exact);
  EXPECT_EQ(guard.last, clip_hash(text_bytes(exact)));
  // The hash recorded on write equals the one a poll computes, so the poll sees no change.
  EXPECT_FALSE(poll_clip(clip, guard)) << "what was written is not sent back";

  apply_clip(clip, guard, T_CLIP_TEXT, text_bytes(exact + "a"));
  // 0xC3 starts a two-byte UTF-8 sequence, but 0x28 is not a continuation byte, so the text is
  // invalid. The next line is an encoded surrogate, and kind 9 is not written either.
  apply_clip(clip, guard, T_CLIP_TEXT, Bytes{'a', 0xC3, 0x28});
  apply_clip(clip, guard, T_CLIP_TEXT, Bytes{0xED, 0xA0, 0x80});  // a surrogate
  apply_clip(clip, guard, 9, text_bytes("other kind"));
  // Of the text writes, only the first one, at MAX_TEXT bytes, reached the clipboard.
  EXPECT_EQ(clip.writes(), 1);

  clip.set_busy(true);
  apply_clip(clip, guard, T_CLIP_TEXT, text_bytes("held by another program"));
  // A busy clipboard fails the write, and the guard keeps its earlier hash.
  EXPECT_EQ(guard.last, clip_hash(text_bytes(exact)));
}

TEST(RemoteClipTask, TakesTheKindFromTheFirstByte) {
  FakeClipboard clip;
  auto guard = std::make_shared<ClipGuard>();
  // Byte 0 is the kind and the rest is the payload. An empty message and a T_FILE kind write
  // nothing.
  remote_clip_task(clip, guard, Bytes{T_CLIP_TEXT, 'h', 'i'});
  EXPECT_EQ(clip.text(), "hi");
  remote_clip_task(clip, guard, Bytes{});
  remote_clip_task(clip, guard, Bytes{T_FILE, 'x'});
  EXPECT_EQ(clip.writes(), 1);
}

TEST(PollClip, SendsEachChangeOnceAndRecordsRefusedContent) {
  FakeClipboard clip;
  ClipGuard guard;
  EXPECT_FALSE(poll_clip(clip, guard)) << "empty clipboard";

  clip.put("hello", std::nullopt);
  auto first = poll_clip(clip, guard);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, T_CLIP_TEXT);
  EXPECT_EQ(first->second, text_bytes("hello"));
  EXPECT_FALSE(poll_clip(clip, guard)) << "same text twice";

  const std::string big(6'000'000, 'x');
  clip.put(big, std::nullopt);
  EXPECT_FALSE(poll_clip(clip, guard));
  // Refusing needs only MAX_TEXT + 1 bytes, and that prefix is what gets hashed. The next poll
  // matches it and stays quiet.
  EXPECT_EQ(guard.last, clip_hash(text_bytes(big.substr(0, MAX_TEXT + 1))))
      << "read no further than needed to refuse it";
  EXPECT_FALSE(poll_clip(clip, guard));

  const std::string exact(MAX_TEXT, 'y');
  clip.put(exact, std::nullopt);
  auto at_limit = poll_clip(clip, guard);
  ASSERT_TRUE(at_limit);
  // Exactly MAX_TEXT bytes is accepted; one more is refused.
  EXPECT_EQ(at_limit->second.size(), MAX_TEXT);
  clip.put(exact + "y", std::nullopt);
  EXPECT_FALSE(poll_clip(clip, guard));

  clip.set_busy(true);
  const std::uint64_t before = guard.last;
  EXPECT_FALSE(poll_clip(clip, guard));
  // A failed read leaves the guard unchanged, so the content still counts as new once the
  // clipboard answers.
  EXPECT_EQ(guard.last, before);
}

TEST(PollClip, PrefersTextAndSendsImagesAsPng) {
  FakeClipboard clip;
  ClipGuard guard;
  const RgbaImage wide{{1, 2, 3, 4, 5, 6, 7, 8}, 2, 1};
  clip.put("text", wide);
  EXPECT_EQ(poll_clip(clip, guard)->first, T_CLIP_TEXT);

  // An empty string counts as no text, so the image is sent, encoded as PNG.
  clip.put("", wide);
  auto img = poll_clip(clip, guard);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->first, T_CLIP_PNG);
  auto decoded = decode_png(img->second);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->rgba, wide.rgba);
  EXPECT_EQ(decoded->width, 2u);

  clip.put(std::nullopt, RgbaImage{wide.rgba, 1, 2});
  // The hash covers only the RGBA bytes, so 2 x 1 and 1 x 2 images with the same bytes count as
  // the same content.
  EXPECT_FALSE(poll_clip(clip, guard)) << "same bytes in another shape hash alike";

  clip.put(std::nullopt, RgbaImage{{}, 0, 0});
  // An image with no pixels fails encoding, so nothing is sent.
  EXPECT_FALSE(poll_clip(clip, guard)) << "an image without pixels cannot be encoded";
}

TEST(PollClip, RefusesAnImageWhosePngExceedsTheLimit) {
  // Grey noise: small as the owner's grey PNG, over the limit as RGBA.
  std::mt19937 rng(1);
  const std::uint32_t side = 3000;
  Bytes grey(side * side);
  for (auto& b : grey) b = static_cast<std::uint8_t>(rng());
  const Bytes png = make_png(side, side, PNG_COLOR_TYPE_GRAY, 8, grey);
  ASSERT_LE(png.size(), MAX_PNG);
  Bytes rgba;
  rgba.reserve(grey.size() * 4);
  // Builds the RGBA the grey PNG is expected to decode to: each grey value copied into R, G and B,
  // with opaque alpha.
  for (std::uint8_t g : grey) rgba.insert(rgba.end(), {g, g, g, 255});
  FakeClipboard clip;
  clip.put_png(png);
  ClipGuard guard;
  EXPECT_FALSE(poll_clip(clip, guard));
  EXPECT_EQ(guard.last, clip_hash(rgba)) << "refused, but recorded";

  Bytes over = png;
  // The source itself is now over the limit. The guard keeping the earlier hash is the check that
  // it was not decoded.
  over.resize(MAX_PNG + 1, 0);  // bytes after IEND are never read
  clip.put_png(over);
  EXPECT_FALSE(poll_clip(clip, guard));
  EXPECT_EQ(guard.last, clip_hash(rgba)) << "a PNG too large to send is not even read";
}

using Clock = std::chrono::steady_clock;

// Polls at time t and returns only a text payload, as a string. A PNG result and no result both
// give nullopt.
std::optional<std::string> polled_text(FakeClipboard& clip, ClipGuard& guard, Clock::time_point t) {
  auto got = poll_clip(clip, guard, t);
  if (!got || got->first != T_CLIP_TEXT) return std::nullopt;
  return std::string(as_text(got->second));
}

TEST(PollClip, LooksAgainAtTextWhileItsOwnerStaysButNotAtAnImage) {
  FakeClipboard clip;
  ClipGuard guard;
  Clock::time_point t = Clock::now();
  clip.put("first copy", std::nullopt);
  EXPECT_EQ(polled_text(clip, guard, t), "first copy");
  // change() replaces the text, and the poll one interval later picks up the new value. With
  // nothing changed after that, the next poll sends nothing.
  clip.change("second copy", std::nullopt);
  EXPECT_EQ(polled_text(clip, guard, t += CLIP_POLL_INTERVAL), "second copy");
  EXPECT_FALSE(poll_clip(clip, guard, t += CLIP_POLL_INTERVAL));

  // A long text is looked at as much less often as it is longer.
  const std::string long_text(10 * CLIP_TEXT_LOOK_BYTES, 'x');
  clip.put(long_text, std::nullopt);
  ASSERT_TRUE(poll_clip(clip, guard, t += CLIP_POLL_INTERVAL));
  const int reads = clip.reads();
  for (int i = 0; i < 20; ++i) poll_clip(clip, guard, t += CLIP_POLL_INTERVAL);
  // With ten times CLIP_TEXT_LOOK_BYTES of text, 20 intervals bring only 2 reads, about one per
  // ten intervals.
  EXPECT_EQ(clip.reads() - reads, 2);

  const RgbaImage one{{1, 2, 3, 255}, 1, 1}, two{{9, 8, 7, 255}, 1, 1};
  clip.put(std::nullopt, one);
  auto first = poll_clip(clip, guard, t += CLIP_POLL_INTERVAL);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, T_CLIP_PNG);
  clip.change(std::nullopt, two);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(poll_clip(clip, guard, t += CLIP_POLL_INTERVAL));
  // After change(), the image is not read again over 20 intervals. Only the put() below brings a
  // second read.
  EXPECT_EQ(clip.image_reads(), 1) << "an unchanged owner's image was read again";
  clip.put(std::nullopt, two);
  auto second = poll_clip(clip, guard, t += CLIP_POLL_INTERVAL);
  ASSERT_TRUE(second);
  EXPECT_EQ(decode_png(second->second)->rgba, two.rgba);
}

TEST(PollClip, RetriesAFailedReadWithGrowingPausesUntilItSucceedsOrGivesUp) {
  using namespace std::chrono_literals;
  FakeClipboard clip;
  ClipGuard guard;
  const Clock::time_point start = Clock::now();
  clip.put("held by a busy owner", std::nullopt);
  clip.set_busy(true);
  std::vector<Clock::duration> tries;
  for (auto t = start; t < start + 60s; t += 100ms) {
    const int before = clip.reads();
    EXPECT_FALSE(poll_clip(clip, guard, t));
    if (clip.reads() > before) tries.push_back(t - start);
  }
  // Read attempts come at 0, 0.5, 1.5, 3.5, 7.5 and 15.5 s, so the pauses double: 0.5, 1, 2, 4 and
  // 8 s. After the sixth attempt, none follows within the 60 s.
  const std::vector<Clock::duration> want = {0s, 500ms, 1500ms, 3500ms, 7500ms, 15500ms};
  EXPECT_EQ(tries, want);
  clip.set_busy(false);
  // Once polling has given up, a clipboard that answers again is not read until its content
  // changes.
  EXPECT_FALSE(poll_clip(clip, guard, start + 90s)) << "given up until the clipboard changes";
  clip.put("copied again", std::nullopt);
  EXPECT_EQ(polled_text(clip, guard, start + 91s), "copied again");

  // An owner that answers again within the retries is read.
  clip.put("after a pause", std::nullopt);
  clip.set_busy(true);
  EXPECT_FALSE(poll_clip(clip, guard, start + 92s));
  clip.set_busy(false);
  // The first retry is due 500 ms after the failed read at 92 s, so at 400 ms nothing is read yet.
  EXPECT_FALSE(poll_clip(clip, guard, start + 92s + 400ms)) << "retried before its time";
  EXPECT_EQ(polled_text(clip, guard, start + 92s + 500ms), "after a pause");
}

TEST(RecordClip, WhatWasThereIsNotSentAlsoWhenOnlyARetryReadsIt) {
  FakeClipboard clip;
  ClipGuard guard;
  Clock::time_point t = Clock::now();
  clip.put("there before", std::nullopt);
  clip.set_busy(true);
  // On a busy clipboard, record_clip records nothing at once. The retry one CLIP_RETRY_DELAY later
  // reads the content and records its hash instead of sending it.
  record_clip(clip, guard, t);
  clip.set_busy(false);
  EXPECT_FALSE(poll_clip(clip, guard, t += CLIP_RETRY_DELAY));
  EXPECT_EQ(guard.last, clip_hash(text_bytes("there before")));
  clip.change("changed later", std::nullopt);
  EXPECT_EQ(polled_text(clip, guard, t += CLIP_POLL_INTERVAL), "changed later");
}

std::uint32_t be32(const std::uint8_t* p) {
  // Reads a 32-bit big-endian value, the order PNG uses for chunk lengths and IHDR sizes.
  return (std::uint32_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

TEST(EncodePng, IsRgba8WithOnlyCriticalChunksAndSubFilterOnEveryRow) {
  RgbaImage image{Bytes(7 * 5 * 4), 7, 5};
  for (std::size_t i = 0; i < image.rgba.size(); ++i) image.rgba[i] = static_cast<std::uint8_t>(i);
  auto png = encode_png(image);
  ASSERT_TRUE(png);
  std::vector<std::string> chunks;
  Bytes idat;
  // Chunks follow the 8-byte signature. Each is a 4-byte length, a 4-byte type, the data and a
  // 4-byte CRC, hence off += 12 + len.
  for (std::size_t off = 8; off + 8 <= png->size();) {
    const std::uint32_t len = be32(png->data() + off);
    chunks.emplace_back(reinterpret_cast<const char*>(png->data() + off + 4), 4);
    if (chunks.back() == "IHDR") {
      const std::uint8_t* h = png->data() + off + 8;
      EXPECT_EQ(be32(h), 7u);
      EXPECT_EQ(be32(h + 4), 5u);
      EXPECT_EQ(h[8], 8) << "bit depth";
      // In IHDR, bit depth 8 with colour type 6 is 8-bit RGBA, and interlace 0 means none.
      EXPECT_EQ(h[9], 6) << "colour type";
      EXPECT_EQ(h[12], 0) << "interlace";
    }
    if (chunks.back() == "IDAT")
      idat.insert(idat.end(), png->data() + off + 8, png->data() + off + 8 + len);
    off += 12 + len;
  }
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(chunks.front(), "IHDR");
  EXPECT_EQ(chunks.back(), "IEND");
  for (std::size_t i = 1; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i], "IDAT");
  ASSERT_GE(idat.size(), 2u);
  // The top two bits of the zlib header's second byte give the compression level; 0 is the
  // fastest.
  EXPECT_EQ(idat[1] >> 6, 0) << "zlib header says fastest compression";
  // 5 rows, each a filter byte plus 7 pixels of 4 bytes: 145 bytes in all.
  Bytes raw(5 * (1 + 7 * 4));
  uLongf raw_len = raw.size();
  ASSERT_EQ(uncompress(raw.data(), &raw_len, idat.data(), idat.size()), Z_OK);
  ASSERT_EQ(raw_len, raw.size());
  for (int row = 0; row < 5; ++row)
    EXPECT_EQ(raw[row * (1 + 7 * 4)], 1) << "Sub filter, row " << row;
  EXPECT_EQ(decode_png(*png)->rgba, image.rgba);
}

TEST(EncodePng, RefusesEmptyAndMisSizedImages) {
  EXPECT_FALSE(encode_png({{}, 0, 5}));
  // A 2 x 1 image needs 8 bytes, so 4 is refused, as is a zero-width image.
  EXPECT_FALSE(encode_png({Bytes(4), 2, 1}));
}

TEST(RgbToRgba, AddsOpaqueAlphaAndDropsATrailingPartialPixel) {
  EXPECT_EQ(rgb_to_rgba(Bytes{1, 2, 3, 4, 5, 6, 7, 8}), (Bytes{1, 2, 3, 255, 4, 5, 6, 255}));
  // Eight bytes make two RGB pixels with two bytes left over, which are dropped. Two bytes alone
  // make no pixel.
  EXPECT_EQ(rgb_to_rgba(Bytes{1, 2}), Bytes{});
}

}  // namespace
}  // namespace tovalin
