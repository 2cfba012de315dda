// parse_patch: the host_save argument, with descriptions in the wording the page's
// bridge has always used ("invalid type: ..., expected ... at line L column C").

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cstdio>

#include "net/config.hpp"

namespace tovalin {

namespace {

namespace json = boost::json;

constexpr int PATCH_MAX_DEPTH = 128;
constexpr std::size_t PATCH_ELEMENTS = 4;
constexpr const char* PATCH_EXPECTED = "struct Patch";
constexpr const char* PATCH_LENGTH_EXPECTED = "struct Patch with 4 elements";

enum class Slot { Server, Passcode, AutoApprove, Enabled, Ignored };

constexpr std::string_view kSlotKeys[] = {"server", "passcode", "auto_approve", "enabled"};

const char* expected_for(Slot s) {
  return s == Slot::Server || s == Slot::Passcode ? "a string" : "a boolean";
}

// A string as the description quotes it: in double quotes, with \" \\ \n \r \t \0
// and other control characters as \u{hex}.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  std::size_t k = 0;
  while (k < s.size()) {
    const auto b = static_cast<unsigned char>(s[k]);
    if (b == 0xC2 && k + 1 < s.size() && static_cast<unsigned char>(s[k + 1]) < 0xA0) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(s[k + 1]));
      out += buf;
      k += 2;
      continue;
    }
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (b < 0x20 || b == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", b);
          out += buf;
        } else {
          out += static_cast<char>(b);
        }
    }
    ++k;
  }
  out += '"';
  return out;
}

// Shortest round-trip form of a float, in decimal notation for moderate exponents
// and always with a fraction or an exponent ("1.0", "1.5", "1e300", "1.5e-7").
std::string float_text(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out = "-";
    sci.erase(0, 1);
  }
  const auto e = sci.find('e');
  if (e == std::string::npos) return out + sci;  // inf / nan cannot come from JSON
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  const int exp10 = std::stoi(sci.substr(e + 1));
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // position of the decimal point after the first digit run
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk)) + "." +
           digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  } else if (length == 1) {
    out += digits + "e" + std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return out;
}

struct PatchFault {
  std::string what;
  std::size_t consumed = 0;  // bytes read when the fault showed; gives the position
};

// Builds a Patch from parser events. The feeder sets `at` to the offset of the byte
// it is handing over; each fault records how many bytes count as read at that point.
struct PatchHandler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  std::size_t at = 0;
  int depth = 0;
  enum class Mode { None, Object, Array } mode = Mode::None;
  Slot slot = Slot::Ignored;
  bool seen[4] = {};
  std::size_t elements = 0;
  std::string part;
  Patch patch;
  std::optional<PatchFault> fault;

  bool fail(std::string what, std::size_t consumed, json::error_code& ec) {
    fault = PatchFault{std::move(what), consumed};
    ec = json::error::extra_data;  // any code: the fault above is what is reported
    return false;
  }

  // The slot that a value at depth 1 fills, advancing through the array form.
  Slot value_slot() {
    if (mode == Mode::Array) {
      const std::size_t index = elements++;
      return index < PATCH_ELEMENTS ? static_cast<Slot>(index) : Slot::Ignored;
    }
    return slot;
  }

  // A scalar value: `unexpected` names it for descriptions; `consumed` is where it
  // ended. Null means absent.
  bool scalar(const std::string& unexpected, std::size_t consumed, json::error_code& ec,
              const std::optional<std::string>& text, std::optional<bool> flag, bool is_null) {
    if (depth == 0) {
      return fail("invalid type: " + unexpected + ", expected " + PATCH_EXPECTED, consumed, ec);
    }
    if (depth != 1) return true;
    const Slot s = value_slot();
    if (s == Slot::Ignored || is_null) return true;
    const bool wants_text = s == Slot::Server || s == Slot::Passcode;
    if (wants_text && text) {
      (s == Slot::Server ? patch.server : patch.passcode) = *text;
      return true;
    }
    if (!wants_text && flag) {
      (s == Slot::AutoApprove ? patch.auto_approve : patch.enabled) = *flag;
      return true;
    }
    return fail("invalid type: " + unexpected + ", expected " + expected_for(s), consumed, ec);
  }

  bool container_begin(Mode kind, json::error_code& ec) {
    if (depth == 0) {
      mode = kind;
    } else if (depth == 1) {
      const Slot s = value_slot();
      if (s != Slot::Ignored) {
        // The container's opening bracket is not read yet when its type is refused.
        return fail(std::string("invalid type: ") + (kind == Mode::Array ? "sequence" : "map") +
                        ", expected " + expected_for(s),
                    at, ec);
      }
    }
    ++depth;
    return true;
  }

  bool container_end(json::error_code& ec) {
    --depth;
    if (depth == 0 && mode == Mode::Array && elements != PATCH_ELEMENTS) {
      return fail(
          "invalid length " + std::to_string(elements) + ", expected " + PATCH_LENGTH_EXPECTED,
          at + 1, ec);
    }
    return true;
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code& ec) { return container_begin(Mode::Array, ec); }
  bool on_array_end(std::size_t, json::error_code& ec) { return container_end(ec); }
  bool on_object_begin(json::error_code& ec) { return container_begin(Mode::Object, ec); }
  bool on_object_end(std::size_t, json::error_code& ec) { return container_end(ec); }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    part.append(s.data(), s.size());
    std::string text = std::move(part);
    part.clear();
    return scalar("string " + debug_quoted(text), at + 1, ec, text, std::nullopt, false);
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    part.append(s.data(), s.size());
    std::string key = std::move(part);
    part.clear();
    if (depth != 1) return true;
    slot = Slot::Ignored;
    for (std::size_t k = 0; k < std::size(kSlotKeys); ++k) {
      if (kSlotKeys[k] != key) continue;
      if (seen[k]) return fail("duplicate field `" + key + "`", at + 1, ec);
      seen[k] = true;
      slot = static_cast<Slot>(k);
    }
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  // A number ends at the byte after it, which is not read as part of it.
  bool on_int64(std::int64_t v, json::string_view, json::error_code& ec) {
    return scalar("integer `" + std::to_string(v) + "`", at, ec, std::nullopt, std::nullopt, false);
  }
  bool on_uint64(std::uint64_t v, json::string_view, json::error_code& ec) {
    return scalar("integer `" + std::to_string(v) + "`", at, ec, std::nullopt, std::nullopt, false);
  }
  bool on_double(double v, json::string_view, json::error_code& ec) {
    return scalar("floating point `" + float_text(v) + "`", at, ec, std::nullopt, std::nullopt,
                  false);
  }
  bool on_bool(bool v, json::error_code& ec) {
    return scalar(std::string("boolean `") + (v ? "true" : "false") + "`", at + 1, ec, std::nullopt,
                  v, false);
  }
  bool on_null(json::error_code& ec) {
    return scalar("null", at + 1, ec, std::nullopt, std::nullopt, true);
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

// " at line L column C" for `consumed` bytes read: C counts the bytes read on the
// current line (0 right after a line feed).
std::string position_text(std::string_view text, std::size_t consumed) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < consumed && k < text.size(); ++k) {
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(consumed - line_start);
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::variant<Patch, std::string> parse_patch(std::string_view text) {
  json::parse_options opt;
  opt.max_depth = PATCH_MAX_DEPTH;
  opt.allow_comments = false;
  opt.allow_trailing_commas = false;
  opt.allow_invalid_utf8 = false;
  json::basic_parser<PatchHandler> p(opt);
  PatchHandler& h = p.handler();
  json::error_code ec;
  // One byte at a time, so that every event is tied to the byte that completed it.
  std::size_t k = 0;
  while (k < text.size() && !p.done()) {
    h.at = k;
    const std::size_t n = p.write_some(true, text.data() + k, 1, ec);
    if (ec || n == 0) break;  // n == 0: the value ended just before this byte
    k += n;
  }
  if (!ec && !p.done()) {
    h.at = text.size();
    p.write_some(false, nullptr, 0, ec);
    if (ec && !h.fault) h.fault = PatchFault{"EOF while parsing a value", text.size()};
  }
  if (ec) {
    if (h.fault) return h.fault->what + position_text(text, h.fault->consumed);
    return ec.message() + position_text(text, k + 1);
  }
  for (; k < text.size(); ++k) {
    if (!is_json_space(text[k])) return "trailing characters" + position_text(text, k + 1);
  }
  return h.patch;
}

}  // namespace tovalin
