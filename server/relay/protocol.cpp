/*
 * Turns the relay's wire texts into typed values and back. Incoming text goes through parse_json
 * and must be an object with a string "t" before its kind is chosen; anything that fails a check
 * becomes Other, BadAuth or nullopt rather than throwing. The host socket's query string is split
 * on "&" and "=", percent-decoded and checked key by key. Outgoing messages are built by hand as
 * compact JSON, with every variable string passed through json_append_quoted.
 */
#include "protocol.hpp"

#include <charconv>

#include "common/bytes.hpp"
#include "common/json_text.hpp"

namespace tovalin::relay {

namespace {

// Plain decimal, no sign, no leading "+", at most what 32 bits hold.
std::optional<std::uint32_t> parse_decimal_u32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint32_t value = 0;
  // from_chars into an unsigned type accepts no sign, and a value past 4294967295 gives an error
  // code, so "4294967296" yields nullopt; leading zeros are accepted, so "007" gives 7.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // A trailing non-digit leaves end short of the string's end, so "12a" is refused rather than
  // read as 12.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Value of one hexadecimal digit of either case, or -1 for any other character.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of one query value; a broken escape gives nullopt.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // A '%' needs two characters after it, so "%4" or a trailing "%" fails the whole value.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_digit(s[i + 1]);
    const int lo = hex_digit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Each escape becomes one byte, so "a%2Fb" gives "a/b"; the two digits are then skipped.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Only an object counts: a valid JSON array or string gives nullopt, just like unparsable text.
std::optional<JNode> parse_object(std::string_view text) {
  auto node = parse_json(text);
  if (!node || node->kind != JNode::Kind::Object) return std::nullopt;
  return node;
}

// The pointer leads into `object`, so it is valid only while that node lives; a missing key or a
// non-string value gives nullptr.
const std::string* string_member(const JNode& object, std::string_view key) {
  const JNode* v = object.find(key);
  if (!v || v->kind != JNode::Kind::String) return nullptr;
  return &v->s;
}

}  // namespace

std::size_t max_binary_message() { return FILE_HEADER_BYTES + MAX_FILE_NAME + MAX_FILE; }

Target split_target(std::string_view target) {
  // Only the first '?' splits, so "/ws/host?a=1?b" gives path "/ws/host" and query "a=1?b"; both
  // views point into `target`.
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

std::optional<HostQuery> parse_host_query(std::string_view query) {
  std::optional<std::uint32_t> id;
  std::optional<std::string> secret;
  // One pass per "&"-separated pair; an empty query runs no pass and then fails for lack of both
  // keys.
  for (bool more = !query.empty(); more;) {
    const auto amp = query.find('&');
    more = amp != std::string_view::npos;
    const std::string_view pair = query.substr(0, amp);
    query = more ? query.substr(amp + 1) : std::string_view();
    const auto eq = pair.find('=');
    // A pair without '=', including the empty one a trailing or doubled "&" produces, fails the
    // whole query.
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = pair.substr(0, eq);
    // Only the value is decoded; the key is compared exactly as sent.
    auto value = percent_decode(pair.substr(eq + 1));
    if (!value) return std::nullopt;
    if (key == "id") {
      // A repeated key is refused rather than letting the later value win.
      if (id) return std::nullopt;
      id = parse_decimal_u32(*value);
      if (!id) return std::nullopt;
    } else if (key == "secret") {
      if (secret) return std::nullopt;
      secret = std::move(*value);
    } else {
      return std::nullopt;
    }
  }
  // Key order does not matter: "secret=ab%2Bc&id=42" gives {42, "ab+c"}.
  if (!id || !secret) return std::nullopt;
  return HostQuery{*id, std::move(*secret)};
}

HostMessage parse_host_message(std::string_view text) {
  HostMessage out;
  auto node = parse_object(text);
  if (!node) return out;
  const std::string* t = string_member(*node, "t");
  if (!t) return out;
  // Any other "t" value leaves the kind at Other.
  if (*t == "allow") {
    out.kind = HostMessage::Kind::Allow;
  } else if (*t == "deny") {
    out.kind = HostMessage::Kind::Deny;
  } else if (*t == "setpass") {
    const std::string* pass = string_member(*node, "pass");
    if (pass && !pass->empty()) {
      out.kind = HostMessage::Kind::SetPass;
      out.pass = *pass;
    }
  }
  return out;
}

ViewerMessage parse_viewer_message(std::string_view text) {
  ViewerMessage out;
  auto node = parse_object(text);
  if (!node) return out;
  const std::string* t = string_member(*node, "t");
  if (!t) return out;
  if (*t == "keyframe") {
    out.kind = ViewerMessage::Kind::KeyFrame;
  } else if (*t == "auth") {
    // An "auth" starts as BadAuth and becomes Auth only when both fields pass, so a malformed
    // attempt stays distinct from an unknown message.
    out.kind = ViewerMessage::Kind::BadAuth;
    const JNode* id = node->find("id");
    const std::string* pass = string_member(*node, "pass");
    // The id must be an unsigned JSON integer no larger than UINT32_MAX, so the cast below never
    // truncates.
    if (id && id->kind == JNode::Kind::Uint && id->u <= UINT32_MAX && pass) {
      out.kind = ViewerMessage::Kind::Auth;
      out.id = static_cast<std::uint32_t>(id->u);
      out.pass = *pass;
    }
  }
  return out;
}

namespace {

// Builds {"t":"<t>"}; the msg_* helpers below differ only in the word they pass.
std::string kind_only(std::string_view t) {
  std::string out = "{\"t\":";
  json_append_quoted(out, t);
  out += '}';
  return out;
}

}  // namespace

std::string msg_hello() { return kind_only("hello"); }
std::string msg_left() { return kind_only("left"); }
std::string msg_keyframe() { return kind_only("keyframe"); }
std::string msg_ready() { return kind_only("ready"); }
std::string msg_bye() { return kind_only("bye"); }

std::string msg_join(std::string_view ip) {
  std::string out = "{\"t\":\"join\",\"ip\":";
  json_append_quoted(out, ip);
  out += '}';
  return out;
}

std::string msg_error(std::string_view text) {
  std::string out = "{\"t\":\"error\",\"msg\":";
  json_append_quoted(out, text);
  out += '}';
  return out;
}

// Unlike the socket messages, the registration reply has no "t": the id is a bare number, as in
// {"id":42,"secret":"..."}.
std::string msg_registered(std::uint32_t id, std::string_view secret) {
  std::string out = "{\"id\":" + std::to_string(id) + ",\"secret\":";
  json_append_quoted(out, secret);
  out += '}';
  return out;
}

// The body of a refused HTTP registration, {"error":"..."}, also without "t".
std::string msg_http_error(std::string_view text) {
  std::string out = "{\"error\":";
  json_append_quoted(out, text);
  out += '}';
  return out;
}

}  // namespace tovalin::relay
