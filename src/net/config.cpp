/*
 * Reads and writes the settings file. parse_settings accepts either a JSON object keyed by field
 * name or an array in field order, and both go through read_field, so the order of kFieldKeys and
 * the switch must agree. read_settings adds file reading and unprotection and falls back to the
 * defaults on any fault. settings_text protects the two secret values before format_settings
 * writes the fixed-layout object. clean_server and settings_path prepare the server text and the
 * file's location.
 */
#include "net/config.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

#include "common/base64.hpp"
#include "common/json_text.hpp"
#include "common/utf8.hpp"
#include "platform/data_protection.hpp"

namespace tovalin {

namespace {

// The Unicode White_Space property, in full.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool read_text_field(const JNode& v, std::string& out) {
  if (v.kind != JNode::Kind::String) return false;
  out = v.s;
  return true;
}

bool read_flag_field(const JNode& v, bool& out) {
  if (v.kind != JNode::Kind::Bool) return false;
  out = v.b;
  return true;
}

// Null clears the id; only an unsigned integer that fits 32 bits is taken, so 4294967296 or -1
// fails the whole parse.
bool read_id_field(const JNode& v, std::optional<std::uint32_t>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (v.kind != JNode::Kind::Uint || v.u > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(v.u);
  return true;
}

// A string is kept exactly as stored; unprotecting it is left to read_settings.
bool read_secret_field(const JNode& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (v.kind != JNode::Kind::String) return false;
  out = v.s;
  return true;
}

// Field `index` in file order: server, id, secret, passcode, auto_approve, enabled.
bool read_field(std::size_t index, const JNode& v, Config& c) {
  // The index is a position in kFieldKeys, and in array form also a position in the array; an
  // index past 5 is refused.
  switch (index) {
    case 0:
      return read_text_field(v, c.server);
    case 1:
      return read_id_field(v, c.id);
    case 2:
      return read_secret_field(v, c.secret);
    case 3:
      return read_text_field(v, c.passcode);
    case 4:
      return read_flag_field(v, c.auto_approve);
    case 5:
      return read_flag_field(v, c.enabled);
  }
  return false;
}

constexpr std::string_view kFieldKeys[] = {"server",   "id",           "secret",
                                           "passcode", "auto_approve", "enabled"};
constexpr std::size_t kFieldCount = std::size(kFieldKeys);

// A stored value that is base64 of a blob that unprotects to UTF-8 gives that text;
// anything else is kept as it was stored.
std::string unprotect_stored(std::string stored, DataProtection* protection) {
  // Each fallback keeps a clear-text file readable. For example, a stored passcode "1234" may
  // decode as base64, but it is kept as "1234" when unprotect rejects the blob.
  if (!protection) return stored;
  auto blob = base64_decode(stored);
  if (!blob) return stored;
  auto plain = protection->unprotect(*blob);
  if (!plain) return stored;
  std::string text(as_text(*plain));
  if (!utf8::valid(text)) return stored;
  return text;
}

std::optional<std::string> protect_value(std::string_view plain, DataProtection& protection,
                                        std::error_code* cause) {
  // The text's bytes are protected as they are; on failure `cause` is passed on to protect
  // unchanged.
  auto blob = protection.protect(
      std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()), cause);
  if (!blob) return std::nullopt;
  return base64_encode(*blob);
}

}  // namespace

Config Config::defaults() {
  Config c;
  const char* env = std::getenv(SERVER_ENV);
  if (env && utf8::valid(env)) {
    c.server = env;
  } else {
    c.server = DEFAULT_SERVER;
  }
  return c;
}

std::optional<Config> parse_settings(std::string_view text) {
  auto root = parse_json(text);
  if (!root) return std::nullopt;
  // Missing fields keep their defaults: {"id": 5} gives the default server, an empty passcode and
  // both flags false.
  Config c = Config::defaults();
  if (root->kind == JNode::Kind::Object) {
    bool seen[kFieldCount] = {};
    for (const auto& m : root->object) {
      // A linear search over the six keys; the index then selects both the seen slot and the
      // reader.
      std::size_t index = 0;
      while (index < kFieldCount && kFieldKeys[index] != m.key) ++index;
      if (index == kFieldCount) continue;  // unknown keys are skipped, however often
      // A repeated known key rejects the whole text, for example two "server" members;
      // read_settings then falls back to the defaults.
      if (seen[index]) return std::nullopt;
      seen[index] = true;
      if (!read_field(index, m.value, c)) return std::nullopt;
    }
    return c;
  }
  if (root->kind == JNode::Kind::Array) {
    if (root->array.size() > kFieldCount) return std::nullopt;
    for (std::size_t index = 0; index < root->array.size(); ++index)
      if (!read_field(index, root->array[index], c)) return std::nullopt;
    return c;
  }
  // Any other root, such as a bare string or number, is refused.
  return std::nullopt;
}

Config read_settings(const std::filesystem::path& path, DataProtection* protection) {
  std::error_code ec;
  // A missing path, a folder or a failed status check all give the defaults without reporting an
  // error.
  if (!std::filesystem::is_regular_file(path, ec)) return Config::defaults();
  std::ifstream in(path, std::ios::binary);
  if (!in) return Config::defaults();
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only bad() counts as a failure, because reading to the end also sets eof and fail.
  if (in.bad()) return Config::defaults();
  auto c = parse_settings(text);
  if (!c) return Config::defaults();
  // An absent secret stays absent; the passcode is always unprotected.
  if (c->secret) c->secret = unprotect_stored(std::move(*c->secret), protection);
  c->passcode = unprotect_stored(std::move(c->passcode), protection);
  return *c;
}

// The keys are written in kFieldKeys order, so the output parses back in object form.
std::string format_settings(const Config& stored) {
  std::string out = "{\n  \"server\": ";
  json_append_quoted(out, stored.server);
  out += ",\n  \"id\": ";
  out += stored.id ? std::to_string(*stored.id) : "null";
  out += ",\n  \"secret\": ";
  if (stored.secret) {
    json_append_quoted(out, *stored.secret);
  } else {
    out += "null";
  }
  out += ",\n  \"passcode\": ";
  json_append_quoted(out, stored.passcode);
  out += ",\n  \"auto_approve\": ";
  out += stored.auto_approve ? "true" : "false";
  out += ",\n  \"enabled\": ";
  out += stored.enabled ? "true" : "false";
  out += "\n}";
  return out;
}

std::optional<std::string> settings_text(const Config& c, DataProtection& protection,
                                         std::error_code* cause) {
  // The copy leaves the caller's plain values untouched, and returning nothing on any failure
  // means no text with a value in clear is ever produced.
  Config stored = c;
  if (c.secret) {
    auto s = protect_value(*c.secret, protection, cause);
    if (!s) return std::nullopt;
    stored.secret = std::move(*s);
  }
  auto p = protect_value(c.passcode, protection, cause);
  if (!p) return std::nullopt;
  stored.passcode = std::move(*p);
  return format_settings(stored);
}

std::string clean_server(std::string_view s) {
  // The character at `pos` (valid UTF-8 assumed) is white space; `pos` moves past it.
  auto white_at = [s](std::size_t& pos) {
    // When utf8::next yields no character, it counts as not white, so trimming stops there.
    const auto c = utf8::next(s, pos);
    return c && is_white_space(*c);
  };
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!white_at(next)) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last character. For a
    // trailing U+3000 (E3 80 80) it steps back two bytes and decodes from E3.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t next = start;
    if (!white_at(next)) break;
    end = start;
  }
  while (end > begin && s[end - 1] == '/') --end;
  return std::string(s.substr(begin, end - begin));
}

std::filesystem::path settings_path(const std::optional<std::filesystem::path>& app_config_dir) {
  // With no config folder the bare file name is returned, relative to the working directory.
  if (!app_config_dir) return SETTINGS_FILE_NAME;
  return *app_config_dir / SETTINGS_FILE_NAME;
}

}  // namespace tovalin
