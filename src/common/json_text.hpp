#pragma once

// JSON text in and out, with the strictness the program's readers need.
//
// Writing: json_quote() escapes as the settings file and the relay messages require
// (\" \\ \b \t \n \f \r, other controls as \u00xx in lower case, everything else as
// its UTF-8 bytes).
//
// Reading: parse_json() is strict RFC 8259 (no comments, no trailing commas, valid
// UTF-8, no byte-order mark, only JSON white space after the value, bounded depth)
// and keeps what a DOM usually loses: duplicate keys in order, and whether a number
// was written as an integer (no fraction, no exponent) that fits 64 bits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovalin {

void json_append_quoted(std::string& out, std::string_view s);
std::string json_quote(std::string_view s);

struct JMember;

struct JNode {
  enum class Kind { Null, Bool, Int, Uint, Double, String, Array, Object };
  Kind kind = Kind::Null;
  bool b = false;
  std::int64_t i = 0;   // Kind::Int: an integer written with a minus sign (-0 included)
  std::uint64_t u = 0;  // Kind::Uint: a non-negative integer
  double d = 0;         // every number, as a float (also for Int and Uint)
  std::string s;
  std::vector<JNode> array;
  std::vector<JMember> object;  // in text order, duplicates kept

  bool is_null() const { return kind == Kind::Null; }
  bool is_number() const { return kind == Kind::Int || kind == Kind::Uint || kind == Kind::Double; }
  bool is_integer() const { return kind == Kind::Int || kind == Kind::Uint; }
  // First member with this key, or nullptr.
  const JNode* find(std::string_view key) const;
};

struct JMember {
  std::string key;
  JNode value;
};

inline constexpr int JSON_MAX_DEPTH = 128;

struct JsonError {
  std::string what;      // the reader's description, e.g. "syntax error"
  std::size_t line = 1;  // 1-based position of the fault
  std::size_t column = 1;
};

// Parses one value followed by nothing but JSON white space.
std::optional<JNode> parse_json(std::string_view text, JsonError* error = nullptr,
                                int max_depth = JSON_MAX_DEPTH);

}  // namespace tovalin
