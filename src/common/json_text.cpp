/*
 * Turns strings into quoted JSON text, and parses JSON text into JNode trees. Parsing drives a
 * Boost.JSON basic_parser with the local Builder as its handler. The parser reports each token.
 * Builder keeps a stack of open arrays and objects, plus the pending key of each open object, and
 * attaches each finished value to the container on top. With no container open, the value becomes
 * the root. parse_json then checks that only white space follows, and turns a byte offset into a
 * line and column for errors.
 */
#include "common/json_text.hpp"

#include <boost/json/basic_parser_impl.hpp>

namespace tovalin {

// Bytes from 0x20 up are copied as they are, including 0x7F and every byte of a multi-byte UTF-8
// sequence. Only the quote, the backslash and controls below 0x20 are escaped.
void json_append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string json_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  json_append_quoted(out, s);
  return out;
}

// Linear scan in text order, so with duplicate keys the first one wins.
const JNode* JNode::find(std::string_view key) const {
  for (const auto& m : object)
    if (m.key == key) return &m.value;
  return nullptr;
}

namespace {

namespace json = boost::json;

// Builds JNode trees; a stack of open containers with pending keys.
struct Builder {
  // The handler interface of basic_parser requires these limits. At their maximum, only the
  // parser's depth limit restricts the input.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  std::vector<JNode> stack;
  std::vector<std::string> keys;  // one per open object: the key awaiting its value
  std::optional<JNode> root;
  // Collects a string or key that arrives in several pieces. It is emptied after each complete
  // one, so the next starts fresh.
  std::string part;

  // Attaches a finished value. In an object it takes the key that on_key stored for this slot, so
  // a key is set before its value arrives.
  void put(JNode v) {
    if (stack.empty()) {
      root = std::move(v);
      return;
    }
    JNode& top = stack.back();
    if (top.kind == JNode::Kind::Array) {
      top.array.push_back(std::move(v));
    } else {
      top.object.push_back(JMember{std::move(keys.back()), std::move(v)});
    }
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) {
    JNode n;
    n.kind = JNode::Kind::Array;
    stack.push_back(std::move(n));
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    JNode n = std::move(stack.back());
    stack.pop_back();
    put(std::move(n));
    return true;
  }
  bool on_object_begin(json::error_code&) {
    JNode n;
    n.kind = JNode::Kind::Object;
    stack.push_back(std::move(n));
    keys.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    JNode n = std::move(stack.back());
    stack.pop_back();
    keys.pop_back();
    put(std::move(n));
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    part.append(s.data(), s.size());
    JNode n;
    n.kind = JNode::Kind::String;
    n.s = std::move(part);
    part.clear();
    put(std::move(n));
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    part.append(s.data(), s.size());
    keys.back() = std::move(part);
    part.clear();
    return true;
  }
  // Whether the number being read began with a minus sign, from its first part when
  // it came in parts: "-0" arrives as the integer 0 and must not pass for a
  // non-negative one.
  std::optional<bool> minus;
  bool began_with_minus(json::string_view last) const {
    return minus.value_or(!last.empty() && last.front() == '-');
  }

  // Only the first non-empty part sets the flag; later parts leave it.
  bool on_number_part(json::string_view s, json::error_code&) {
    if (!minus && !s.empty()) minus = s.front() == '-';
    return true;
  }
  bool on_int64(std::int64_t v, json::string_view s, json::error_code&) {
    JNode n;
    // "-0" arrives as v == 0 with the text "-0", so the minus sign makes it Int with d = -0.0.
    // Plain "0" becomes Uint with d = 0.
    if (v < 0 || began_with_minus(s)) {
      n.kind = JNode::Kind::Int;
      n.i = v;
      n.d = v == 0 ? -0.0 : static_cast<double>(v);
    } else {
      n.kind = JNode::Kind::Uint;
      n.u = static_cast<std::uint64_t>(v);
      n.d = static_cast<double>(v);
    }
    minus.reset();
    put(std::move(n));
    return true;
  }
  bool on_uint64(std::uint64_t v, json::string_view, json::error_code&) {
    minus.reset();
    JNode n;
    n.kind = JNode::Kind::Uint;
    n.u = v;
    n.d = static_cast<double>(v);
    put(std::move(n));
    return true;
  }
  bool on_double(double v, json::string_view, json::error_code&) {
    minus.reset();
    JNode n;
    n.kind = JNode::Kind::Double;
    n.d = v;
    put(std::move(n));
    return true;
  }
  bool on_bool(bool v, json::error_code&) {
    JNode n;
    n.kind = JNode::Kind::Bool;
    n.b = v;
    put(std::move(n));
    return true;
  }
  bool on_null(json::error_code&) {
    put(JNode{});
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

void locate(std::string_view text, std::size_t offset, JsonError* e) {
  if (!e) return;
  e->line = 1;
  e->column = 1;
  for (std::size_t k = 0; k < offset && k < text.size(); ++k) {
    if (text[k] == '\n') {
      ++e->line;
      e->column = 1;
    } else {
      ++e->column;
    }
  }
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::optional<JNode> parse_json(std::string_view text, JsonError* error, int max_depth) {
  json::parse_options opt;
  opt.max_depth = static_cast<std::size_t>(max_depth);
  opt.allow_comments = false;
  opt.allow_trailing_commas = false;
  opt.allow_invalid_utf8 = false;
  json::basic_parser<Builder> p(opt);
  json::error_code ec;
  // With more set to false, the text is the whole input. The parser stops after one complete value
  // and returns how many bytes it consumed, or where it stopped on an error.
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    if (error) error->what = ec.message();
    locate(text, n, error);
    return std::nullopt;
  }
  // Anything after the value other than space, tab, carriage return or line feed is refused, and
  // reported at its own position.
  for (std::size_t k = n; k < text.size(); ++k) {
    if (!is_ws(text[k])) {
      if (error) error->what = "trailing characters";
      locate(text, k, error);
      return std::nullopt;
    }
  }
  // No error was reported, yet no value was finished; the fault is placed at the end of the text.
  if (!p.handler().root) {
    if (error) error->what = "EOF while parsing a value";
    locate(text, text.size(), error);
    return std::nullopt;
  }
  return std::move(p.handler().root);
}

}  // namespace tovalin
