/*
 * Tests the agent's Clipboard against real X programs (xclip, a GTK owner) and scripted owners.
 * Text is capped at MAX_TEXT in both directions, and PNG travels both ways with BMP also offered
 * on output. Other tests cover owners that build their data on request or answer slowly, keep
 * reads from running far past what could be sent, and check that a slow incremental read ends
 * without blocking a write. The last two tests show every PNG colour type and text target arriving
 * as RGBA or UTF-8. Reads that race an xclip owner's start-up retry through eventually until the
 * expected content appears.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "agent/clipboard_sync.hpp"
#include "support/test_png.hpp"
#include "clipboard_x11_fixture.hpp"

namespace tovalin::clip_test {
namespace {

// Repeats the alphabet over n bytes, so n = 28 gives "abc…zab".
std::string big_text(std::size_t n) {
  std::string s(n, 'a');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST_F(ClipboardX11, LargestTextGoesToXclipAndNotOneByteMore) {
  const std::string text = big_text(MAX_TEXT);
  ClipGuard guard;
  // Exactly MAX_TEXT bytes are written, and guard.last takes the hash of that text.
  apply_clip(*clipboard_, guard, T_CLIP_TEXT, to_bytes(text));
  EXPECT_EQ(xclip_out("UTF8_STRING"), text);
  EXPECT_EQ(guard.last, clip_hash(to_bytes(text)));

  // One byte over the limit still leaves only MAX_TEXT bytes for xclip to read.
  apply_clip(*clipboard_, guard, T_CLIP_TEXT, to_bytes(text + "x"));
  EXPECT_EQ(xclip_out("UTF8_STRING").size(), MAX_TEXT);

  apply_clip(*clipboard_, guard, T_CLIP_TEXT, to_bytes("héllo"));
  EXPECT_EQ(xclip_out("UTF8_STRING"), "héllo");
  // STRING is served as Latin-1, so é becomes the single byte 0xE9.
  EXPECT_EQ(xclip_out("STRING"), "h\xe9llo");
}

TEST_F(ClipboardX11, LargestTextComesFromXclipAndNotOneByteMore) {
  const std::string text = big_text(MAX_TEXT);
  {
    XclipOwner owner(write_file("exact.txt", text), "UTF8_STRING");
    ClipGuard guard;
    // An owner holding exactly MAX_TEXT bytes is read as T_CLIP_TEXT with the text unchanged.
    auto got = eventually([&] { return poll_clip(*clipboard_, guard); });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, T_CLIP_TEXT);
    EXPECT_EQ(as_text(got->second), text);
  }
  XclipOwner owner(write_file("over.txt", text + "z"), "UTF8_STRING");
  // get_text returns MAX_TEXT + 1 bytes here, one past the limit, which lets poll_clip see the
  // text is too long. It then refuses the text but still records its hash.
  auto read = eventually([&] { return clipboard_->get_text(MAX_TEXT); });
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), MAX_TEXT + 1);
  ClipGuard guard;
  EXPECT_FALSE(poll_clip(*clipboard_, guard));
  EXPECT_EQ(guard.last, clip_hash(to_bytes(*read))) << "refused, but recorded";
}

TEST_F(ClipboardX11, ImagesTravelAsPngBothWays) {
  RgbaImage image{Bytes(300 * 200 * 4), 300, 200};
  // Random bytes from a fixed seed barely compress, so the PNG exceeds 64 KiB.
  std::mt19937 rng(3);
  for (auto& b : image.rgba) b = static_cast<std::uint8_t>(rng());
  std::optional<Bytes> png = encode_png(image);
  ASSERT_TRUE(png);
  ASSERT_GT(png->size(), 64u * 1024) << "large enough to be served in pieces";

  ClipGuard guard;
  apply_clip(*clipboard_, guard, T_CLIP_PNG, *png);
  const std::string out = xclip_out("image/png");
  auto back = decode_png(to_bytes(out));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rgba, image.rgba);
  EXPECT_NE(testing::run_capture({"xclip", "-selection", "clipboard", "-t", "TARGETS", "-o"})
                .find("image/png"),
            std::string::npos);

  const std::string bmp = xclip_out("image/bmp");
  // The BMP is a 14-byte file header plus a 56-byte info header and the pixels: 70 + 300 * 200 * 4
  // = 240070 bytes.
  ASSERT_EQ(bmp.size(), 14u + 56u + image.rgba.size());
  EXPECT_EQ(bmp.substr(0, 2), "BM");
  // Bottom-up BGRA: the last row comes first.
  const std::size_t last_row = 199u * 300u * 4u;
  // Byte 70 is the first pixel of the last image row, blue first, so it matches rgba offset +2.
  // Byte 73 is that pixel's alpha.
  EXPECT_EQ(static_cast<std::uint8_t>(bmp[70]), image.rgba[last_row + 2]);
  EXPECT_EQ(static_cast<std::uint8_t>(bmp[73]), image.rgba[last_row + 3]);

  RgbaImage other{Bytes(300 * 200 * 4, 0x5a), 300, 200};
  XclipOwner owner(write_file("in.png", as_text(*encode_png(other))), "image/png");
  auto got = eventually([&] {
    auto g = clipboard_->get_png(MAX_PNG);
    // Until xclip owns the clipboard, the read returns the agent's own PNG, which is treated as
    // not there yet.
    if (g && *g == *png) g.reset();  // xclip has not taken over yet
    return g;
  });
  ASSERT_TRUE(got);
  auto decoded = decode_png(*got);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 300u);
  EXPECT_EQ(decoded->rgba, other.rgba);
  EXPECT_FALSE(clipboard_->get_text(MAX_TEXT)) << "an image is not text";
}

TEST_F(ClipboardX11, ReadsOwnersThatMakeTheirDataOnlyWhenAsked) {
  for (auto [w, h] : {std::pair{1920u, 1080u}, std::pair{3840u, 2160u}}) {
    GtkImageOwner owner(w, h);
    ASSERT_TRUE(owner.ready()) << "the GTK owner did not start";
    ClipGuard guard;
    // The GTK owner builds the image only when asked, and a single poll must return it at full
    // size. The first and last pixels check the rows were not mixed up.
    auto got = poll_clip(*clipboard_, guard);
    ASSERT_TRUE(got) << w << "x" << h;
    ASSERT_EQ(got->first, T_CLIP_PNG);
    auto image = decode_png(got->second);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, w);
    EXPECT_EQ(image->height, h);
    const std::uint8_t* first = image->rgba.data();
    const std::uint8_t* last = image->rgba.data() + image->rgba.size() - 4;
    EXPECT_EQ(Bytes(first, first + 4), (Bytes{200, 100, 50, 255})) << w << "x" << h;
    EXPECT_EQ(Bytes(last, last + 4), (Bytes{10, 20, 30, 255})) << w << "x" << h;
  }
  // A 4-byte owner that waits 300 ms before answering serves 'a' + i % 26, which gives "abcd".
  ScriptedOwner slow({.total = 4, .answer_delay = 300ms});
  ASSERT_TRUE(slow.owned());
  EXPECT_EQ(clipboard_->get_text(MAX_TEXT), "abcd");
}

TEST_F(ClipboardX11, ReadsNoMoreThanCouldBeSent) {
  {
    // The owner offers 200 MiB in 256 KiB pieces. The read stops at MAX_TEXT + 1 bytes, and fewer
    // than MAX_TEXT + 2 MiB were sent.
    ScriptedOwner text({.total = 200u << 20});
    ASSERT_TRUE(text.owned());
    auto got = clipboard_->get_text(MAX_TEXT);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), MAX_TEXT + 1);
    EXPECT_EQ(got->substr(0, 3), "abc");
    EXPECT_LT(text.bytes_sent(), MAX_TEXT + (2u << 20)) << "the rest was never asked for";
  }
  ScriptedOwner png({.target = "image/png", .total = 200u << 20});
  ASSERT_TRUE(png.owned());
  // An oversized image is refused, and the read likewise stops within 2 MiB of MAX_PNG.
  EXPECT_FALSE(clipboard_->get_png(MAX_PNG));
  EXPECT_LT(png.bytes_sent(), MAX_PNG + (2u << 20));
}

TEST_F(ClipboardX11, AReadOfATrickleEndsAndLetsWritesThrough) {
  // 200 KiB in 1 KiB pieces 800 ms apart is 200 pieces, about 160 s. The read must give up before
  // 100 pieces.
  const ScriptedOwner::Script trickle{.total = 200 * 1024, .piece = 1024, .piece_delay = 800ms};
  {
    ScriptedOwner owner(trickle);
    ASSERT_TRUE(owner.owned());
    EXPECT_FALSE(clipboard_->get_text(MAX_TEXT));
    EXPECT_LT(owner.pieces_sent(), 100) << "the read waited for most of the pieces";
  }
  ScriptedOwner owner(trickle);
  ASSERT_TRUE(owner.owned());
  std::optional<std::string> read;
  // The read runs on its own thread. Once it has the first piece, set_text must finish before the
  // fifth piece, within about 4 x 800 ms, and the read must fail.
  std::thread reader([&] { read = clipboard_->get_text(MAX_TEXT); });
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (owner.pieces_sent() < 1 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(owner.pieces_sent(), 1) << "the read never started";
  EXPECT_TRUE(clipboard_->set_text("mine"));
  EXPECT_LT(owner.pieces_sent(), 5) << "the write waited for the read to end";
  reader.join();
  EXPECT_FALSE(read);
  EXPECT_EQ(xclip_out("UTF8_STRING"), "mine");
}

TEST_F(ClipboardX11, TurnsAnyPngItReadsIntoRgba) {
  using testing::make_png;
  const std::vector<png_color> pal = {{10, 20, 30}, {40, 50, 60}};
  struct Case {
    const char* name;
    Bytes png;
    Bytes rgba;
  };
  // "grey 2-bit": 0b11 is pixel 1 = 255 and 0b01 is pixel 2 = 85 (255/3). In "palette" the high
  // nibble 1 picks the second colour. tRNS gives index 0 alpha 7. The 16-bit cases keep each
  // sample's high byte, so 0x8000 becomes 0x80.
  const Case cases[] = {
      {"grey",
       make_png(2, 1, PNG_COLOR_TYPE_GRAY, 8, {9, 200}),
       {9, 9, 9, 255, 200, 200, 200, 255}},
      {"grey 2-bit",
       make_png(2, 1, PNG_COLOR_TYPE_GRAY, 2, {0b11010000}),
       {255, 255, 255, 255, 85, 85, 85, 255}},
      {"grey with alpha", make_png(1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {9, 7}), {9, 9, 9, 7}},
      {"palette",
       make_png(2, 1, PNG_COLOR_TYPE_PALETTE, 4, {0x10}, pal),
       {40, 50, 60, 255, 10, 20, 30, 255}},
      {"palette with tRNS",
       make_png(2, 1, PNG_COLOR_TYPE_PALETTE, 8, {0, 1}, pal, {7}),
       {10, 20, 30, 7, 40, 50, 60, 255}},
      {"16-bit RGB",
       make_png(1, 1, PNG_COLOR_TYPE_RGB, 16, {1, 2, 0x80, 0, 0xFF, 0xFF}),
       {1, 0x80, 0xFF, 255}},
      {"16-bit grey with alpha",
       make_png(1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 16, {0x40, 0, 0x20, 0}),
       {0x40, 0x40, 0x40, 0x20}},
  };
  for (const Case& c : cases) {
    XclipOwner owner(write_file(std::string(c.name) + ".png", as_text(c.png)), "image/png");
    // A read counts only once the clip holds this case's exact PNG bytes, so an earlier case's
    // xclip cannot satisfy it.
    auto got = eventually([&]() -> std::optional<ClipPicture> {
      std::optional<Clip> clip = read_clip(*clipboard_);
      auto* picture = clip ? std::get_if<ClipPicture>(&*clip) : nullptr;
      if (!picture || picture->png != c.png) return std::nullopt;  // xclip not there yet
      return std::move(*picture);
    });
    ASSERT_TRUE(got) << c.name;
    ASSERT_TRUE(got->image) << c.name;
    EXPECT_EQ(got->image->rgba, c.rgba) << c.name;
    // The hash is taken over the converted RGBA, not the PNG bytes.
    EXPECT_EQ(got->hash, clip_hash(c.rgba)) << c.name;
  }
}

TEST_F(ClipboardX11, ReadsTextOfferedInEveryTextForm) {
  struct Case {
    const char* target;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"text/plain;charset=utf-8", "привет ✓", "привет ✓"},
      {"text/plain", "plain ✓", "plain ✓"},
      {"COMPOUND_TEXT", "Gr\xfc\xdf\x65 \x1b-L\xdf\xe0\xd8\xd2\xd5\xe2", "Grüße привет"},
      {"TEXT", "text ✓", "text ✓"},
      {"STRING", "caf\xe9", "café"},
  };
  // Each target's bytes must come out as the expected UTF-8. STRING is read as Latin-1, so 0xE9
  // becomes é.
  for (const auto& c : cases) {
    XclipOwner owner(write_file("t.txt", c.bytes), c.target);
    auto got = eventually([&]() -> std::optional<std::string> {
      std::optional<Clip> clip = read_clip(*clipboard_);
      auto* text = clip ? std::get_if<ClipText>(&*clip) : nullptr;
      if (!text || text->text != c.text) return std::nullopt;
      return text->text;
    });
    EXPECT_EQ(got, c.text) << c.target;
  }
}


}  // namespace
}  // namespace tovalin::clip_test
