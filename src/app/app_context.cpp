#include "app/app_context.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <charconv>
#include <cstring>

#include "app/icons_data.hpp"
#include "app/page_scripts.hpp"

namespace tovalin {

namespace {

constexpr int FALLBACK_ICON_SIZE = 32;

std::optional<unsigned> parse_number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Copies a decoded pixbuf into tightly packed RGBA, adding opaque alpha when it has none.
std::optional<IconImage> to_rgba(GdkPixbuf* pixbuf) {
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    return std::nullopt;
  }
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                     : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  if (!rgba) return std::nullopt;
  IconImage img;
  img.width = gdk_pixbuf_get_width(rgba);
  img.height = gdk_pixbuf_get_height(rgba);
  int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* px = gdk_pixbuf_read_pixels(rgba);
  std::size_t row = static_cast<std::size_t>(img.width) * 4;
  img.rgba.resize(row * static_cast<std::size_t>(img.height));
  for (int y = 0; y < img.height; ++y) {
    std::memcpy(img.rgba.data() + row * static_cast<std::size_t>(y),
                px + static_cast<std::ptrdiff_t>(stride) * y, row);
  }
  g_object_unref(rgba);
  return img;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (v.build.empty()) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (v.pre_release.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto d1 = text.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  auto major = parse_number(text.substr(0, d1));
  auto minor = parse_number(text.substr(d1 + 1, d2 - d1 - 1));
  auto patch = parse_number(text.substr(d2 + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int pick_icon_size(std::span<const int> sizes, int wanted) {
  int larger = 0, largest = 0;
  for (int s : sizes) {
    if (s == wanted) return s;
    if (s > wanted && (larger == 0 || s < larger)) larger = s;
    if (s > largest) largest = s;
  }
  return larger ? larger : largest;
}

std::optional<IconImage> load_default_icon(int wanted) {
  if (wanted < 1) wanted = FALLBACK_ICON_SIZE;
  std::vector<int> sizes;
  for (std::size_t i = 0; i < generated::kIconCount; ++i)
    sizes.push_back(generated::kIcons[i].size);
  int size = pick_icon_size(sizes, wanted);
  const generated::EmbeddedIcon* icon = nullptr;
  for (std::size_t i = 0; i < generated::kIconCount; ++i) {
    if (generated::kIcons[i].size == size) icon = &generated::kIcons[i];
  }
  if (!icon) return std::nullopt;

  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return std::nullopt;
  bool ok = gdk_pixbuf_loader_write(loader, icon->png, icon->png_size, nullptr);
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::optional<IconImage> img;
  if (pixbuf) {
    if (gdk_pixbuf_get_width(pixbuf) == wanted && gdk_pixbuf_get_height(pixbuf) == wanted) {
      img = to_rgba(pixbuf);
    } else if (GdkPixbuf* scaled =
                   gdk_pixbuf_scale_simple(pixbuf, wanted, wanted, GDK_INTERP_HYPER)) {
      img = to_rgba(scaled);
      g_object_unref(scaled);
    }
  }
  g_object_unref(loader);
  return img;
}

std::optional<AppContext> build_app_context(AssetTable assets, const IconSizeQuery& icon_size) {
  AppContext ctx;
  ctx.config = &app_config();
  ctx.assets = assets;
  ctx.default_icon = load_default_icon(icon_size ? icon_size() : 0);
  auto version = parse_semver(ctx.config->version);
  if (!version) return std::nullopt;
  ctx.package = PackageInfo{std::string(ctx.config->product_name), *version, "", ""};
  ctx.grants = GrantTable(ctx.config->grants);
  ctx.page_scripts = {SHELL_API_SCRIPT, AUTOSTART_API_SCRIPT};
  ctx.config_folder = ctx.config->config_folder;
  return ctx;
}

std::optional<AppContext> app_context_thread(AssetTable assets, IconSizeQuery icon_size) {
  return build_app_context(assets, icon_size);
}

}  // namespace tovalin
