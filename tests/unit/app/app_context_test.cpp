/*
 * Checks the application context built from the embedded assets. This covers the fixed
 * configuration of the app and its single window, the package name and parsed version, the two
 * page scripts in order, and the default icon chosen from the bundled PNGs for a reported size.
 * Alongside it are the helpers that context rests on: icon size picking, strict semantic version
 * parsing, the permission table for window operations, and glob matching of window labels.
 * build_app_context takes the asset table and a function that reports the wanted icon size.
 */
#include "app/app_context.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/page_scripts.hpp"

namespace tovalin {
namespace {

TEST(AppConfig, HoldsTheFixedValuesOfTheApplicationAndItsWindow) {
  const AppConfig& c = app_config();
  EXPECT_EQ(c.product_name, "tovalin");
  EXPECT_EQ(c.version, "0.1.0");
  EXPECT_EQ(c.identifier, "app.murbeck.tovalin");
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "tovalin");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(960, 640));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(420, 380));
  EXPECT_TRUE(w.resizable && w.visible && w.decorated && w.closable);
  EXPECT_FALSE(w.center || w.fullscreen || w.maximized || w.always_on_top);
}

TEST(AppContext, CarriesThePackageTheScriptsAndTheAssets) {
  // The size function returns 32, which matches a bundled icon exactly.
  auto ctx = build_app_context(embedded_assets(), [] { return 32; });
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->package.name, "tovalin");
  EXPECT_EQ(ctx->package.version, (SemVer{0, 1, 0, "", ""}));
  ASSERT_EQ(ctx->page_scripts.size(), 2u);
  EXPECT_EQ(ctx->page_scripts[0], SHELL_API_SCRIPT);
  EXPECT_EQ(ctx->page_scripts[1], AUTOSTART_API_SCRIPT);
  EXPECT_TRUE(ctx->assets.find("/index.html"));
}

// Reads a PNG through a gdk-pixbuf loader and copies it into tightly packed RGBA. Each row takes
// width×4 bytes starting at y×rowstride, so any row padding is dropped.
std::optional<IconImage> decode_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string png = ss.str();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  gdk_pixbuf_loader_write(loader, reinterpret_cast<const guint8*>(png.data()), png.size(), nullptr);
  gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader);
  IconImage img{gdk_pixbuf_get_width(pb), gdk_pixbuf_get_height(pb), {}};
  const guint8* px = gdk_pixbuf_read_pixels(pb);
  for (int y = 0; y < img.height; ++y) {
    img.rgba.insert(img.rgba.end(), px + y * gdk_pixbuf_get_rowstride(pb),
                    px + y * gdk_pixbuf_get_rowstride(pb) + img.width * 4);
  }
  g_object_unref(loader);
  return img;
}

TEST(DefaultIcon, IsTheMatchingImageUnscaledAndThirtyTwoForANonsenseSize) {
  auto exact = build_app_context(embedded_assets(), [] { return 32; })->default_icon;
  ASSERT_TRUE(exact);
  // The expected pixels come straight from the bundled 32×32 file, so an exact match must be
  // returned unscaled.
  auto file = decode_file(std::string(TOVALIN_ICON_DIR) + "/32x32.png");
  EXPECT_EQ(exact->rgba, file->rgba);
  // A reported size of 0 or −5 falls back to the 32-pixel image.
  for (int reported : {0, -5}) {
    auto icon = build_app_context(embedded_assets(), [=] { return reported; })->default_icon;
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->rgba, file->rgba) << reported;
  }
  // Asking for 40 directly yields an image scaled to exactly 40×40, that is 40×40×4 = 6400 RGBA
  // bytes.
  auto scaled = load_default_icon(40);
  ASSERT_TRUE(scaled);
  EXPECT_EQ(std::make_pair(scaled->width, scaled->height), std::make_pair(40, 40));
  EXPECT_EQ(scaled->rgba.size(), 40u * 40u * 4u);
}

// Traced cases: 32 matches exactly; 33 has no match, so the smallest larger size, 48, wins; 1
// gives 16; 512 is above every size, so the largest, 256, is used.
TEST(PickIconSize, PrefersExactThenSmallestLargerThenLargest) {
  const int sizes[] = {16, 24, 32, 48, 64, 256};
  struct Case {
    int wanted, picked;
  } cases[] = {{32, 32}, {16, 16}, {1, 16}, {33, 48}, {100, 256}, {512, 256}};
  for (auto c : cases) EXPECT_EQ(pick_icon_size(sizes, c.wanted), c.picked) << c.wanted;
}

TEST(SemVer, ReadsOnlyWellFormedVersions) {
  // The prerelease after '-' and the build after '+' are kept as strings.
  EXPECT_EQ(parse_semver("0.1.0"), (SemVer{0, 1, 0, "", ""}));
  EXPECT_EQ(parse_semver("1.2.3-rc.1+b5"), (SemVer{1, 2, 3, "rc.1", "b5"}));
  // Refused inputs: empty, too few parts, too many parts, a leading zero, non-digits, an empty
  // prerelease and an empty middle part.
  for (const char* bad : {"", "0.1", "0.1.0.0", "01.1.0", "a.b.c", "0.1.0-", "0..1"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

TEST(GrantTable, AllowsTheDefaultCoreQueriesAndRefusesEverythingElse) {
  // Built with an empty icon-size function; only the grant table is examined here.
  auto ctx = build_app_context(embedded_assets(), {});
  ASSERT_TRUE(ctx);
  const GrantTable& g = ctx->grants;
  struct Case {
    const char* window;
    const char* op;
    bool own;
    bool allowed;
  } cases[] = {
      {"main", "event:listen", true, true},
      {"main", "event:unlisten", true, true},
      {"main", "event:emit", true, true},
      {"main", "app:name", true, true},
      {"main", "app:version", true, true},
      {"main", "app:identifier", true, true},
      {"main", "window:title", true, true},
      {"main", "window:inner_size", true, true},
      {"main", "window:set_title", true, false},
      {"main", "window:set_size", true, false},
      {"main", "window:hide", true, false},
      {"main", "window:close", true, false},
      {"main", "app:exit", true, false},
      {"main", "app:hide", true, false},
      {"main", "autostart:enable", true, false},
      {"main", "autostart:disable", true, false},
      {"main", "autostart:is_enabled", true, false},
      {"main", "EVENT:listen", true, false},
      {"main", "event:listen ", true, false},
      {"main", "no:such", true, false},
      {"main", "", true, false},
      {"other", "event:listen", true, false},
      {"main2", "event:listen", true, false},
      {"main", "event:listen", false, false},
  };
  // Only exact lowercase operation names for the "main" window are granted. Passing false for the
  // last argument refuses even a granted operation.
  for (const auto& c : cases) {
    EXPECT_EQ(g.allows(c.window, c.op, c.own), c.allowed)
        << c.window << " " << c.op << " " << c.own;
  }
}

// '*' matches any run of characters, including none, and '?' matches exactly one. Matching is
// case-sensitive and must cover the whole label.
TEST(WindowPattern, MatchesGlobs) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  } cases[] = {{"main", "main", true}, {"main", "mai", false}, {"main", "Main", false},
               {"*", "", true},        {"m*", "main", true},   {"m?in", "main", true},
               {"*n", "main", true},   {"*x", "main", false},  {"m*i*n", "maiXin", true}};
  for (auto c : cases) {
    EXPECT_EQ(window_pattern_matches(c.pattern, c.label), c.match) << c.pattern << " " << c.label;
  }
}

}  // namespace
}  // namespace tovalin
