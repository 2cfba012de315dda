/*
 * Unit tests pin down how settings records are made, read and written. Defaults take the server
 * from an environment variable. parse_settings accepts an object or a positional array and refuses
 * the whole text on any fault. format_settings writes one fixed pretty-printed form that parses
 * back to the same record, and settings_text protects secret and passcode before formatting.
 * read_settings ties these to a file and falls back to the defaults for a missing or unusable one,
 * while clean_server and parse_patch are checked for exact outputs and error wording.
 */
#include "net/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "common/base64.hpp"
#include "platform/fake/fake_app.hpp"
#include "support/env_guard.hpp"

namespace tovalin {
namespace {

using test::EnvGuard;

// Builds an expected record by applying one edit to Config::defaults(), so each case states only
// the fields it changes. Since defaults() reads the server variable when called, the result
// depends on the EnvGuard in force at that moment.
Config with(std::function<void(Config&)> f) {
  Config c = Config::defaults();
  f(c);
  return c;
}

// A nullopt env means the variable is unset and gives DEFAULT_SERVER. Any valid UTF-8 value is
// kept unchanged, even empty or with spaces, while bytes that are not valid UTF-8 count as unset.
TEST(ConfigDefaults, TakeTheServerFromTheEnvironmentVerbatim) {
  struct Case {
    std::optional<std::string> env;
    std::string server;
  } cases[] = {
      {std::nullopt, DEFAULT_SERVER},
      {"", ""},
      {" https://relay.test/", " https://relay.test/"},
      {"https://ж.test", "https://ж.test"},
      {"https://relay.test/\xff", DEFAULT_SERVER},  // not valid UTF-8: counts as unset
      {"\xed\xa0\x80", DEFAULT_SERVER},             // an encoded surrogate
  };
  for (const auto& c : cases) {
    // A fresh guard per iteration gives each case its own value of the variable before defaults()
    // reads it.
    EnvGuard env(SERVER_ENV, c.env);
    const Config d = Config::defaults();
    EXPECT_EQ(d.server, c.server) << c.env.value_or("(unset)");
    // Whatever the environment holds, only the server varies: there is no registration and both
    // flags are off.
    EXPECT_FALSE(d.id || d.secret || d.auto_approve || d.enabled);
    EXPECT_EQ(d.passcode, "");
  }
}

// Settings are accepted as an object with named fields, or as an array in record order: server,
// id, secret, passcode, auto_approve, enabled. Any fault gives nullopt rather than a partly filled
// record.
TEST(ParseSettings, ReadsBothFormsAndRefusesEveryFault) {
  // Set before the case table is built, so every defaults-based expectation carries this server
  // and a server read from the file can be told apart from it.
  EnvGuard env(SERVER_ENV, "https://env.test");
  struct Case {
    // Raw file bytes. A byte order mark, comments, trailing commas or any text after the value are
    // refused, while trailing whitespace is allowed.
    const char* text;
    // nullopt means the text is refused. id must be a plain non-negative integer within 32 bits:
    // 4294967295 passes, while 4294967296, -1, -0, 1.0, 1e2 and "7" fail. null is allowed only for
    // id and secret. A repeated key fails even with an equal value, and unknown keys, including
    // the differently cased Server, are skipped.
    std::optional<Config> want;
  } cases[] = {
      {"{}", Config::defaults()},
      {R"({"server":"https://file.test"})",
       with([](Config& c) { c.server = "https://file.test"; })},
      {R"({"server":"s","id":7,"secret":"k","passcode":"p","auto_approve":true,"enabled":true})",
       Config{"s", 7, "k", "p", true, true}},
      {R"({"enabled":false,"id":null,"secret":null})", Config::defaults()},
      {R"({"id":4294967295})", with([](Config& c) { c.id = 4294967295u; })},
      {R"({"id":0})", with([](Config& c) { c.id = 0u; })},
      {R"({"id":4294967296})", std::nullopt},
      {R"({"id":-1})", std::nullopt},
      {R"({"id":-0})", std::nullopt},
      {R"({"id":1.0})", std::nullopt},
      {R"({"id":1e2})", std::nullopt},
      {R"({"id":"7"})", std::nullopt},
      {R"({"server":null})", std::nullopt},
      {R"({"passcode":null})", std::nullopt},
      {R"({"enabled":null})", std::nullopt},
      {R"({"auto_approve":"true"})", std::nullopt},
      {R"({"secret":5})", std::nullopt},
      // Fields read before the fault are not used.
      {R"({"server":"ok","passcode":"ok","enabled":"yes"})", std::nullopt},
      {R"({"server":"a","server":"a"})", std::nullopt},
      {R"({"id":null,"id":null})", std::nullopt},
      {R"({"x":1,"x":[{"y":null}],"Server":"ignored","enabled":true})",
       with([](Config& c) { c.enabled = true; })},
      {"\xEF\xBB\xBF{}", std::nullopt},
      {R"({"enabled":true,})", std::nullopt},
      {"{} x", std::nullopt},
      {"{}{}", std::nullopt},
      {"{} \t\r\n", Config::defaults()},
      {"// note\n{}", std::nullopt},
      {"{\"server\":\"\xff\"}", std::nullopt},
      {"", std::nullopt},
      {"\"text\"", std::nullopt},
      {"5", std::nullopt},
      {"null", std::nullopt},
      {R"(["s",7,"k","p",true,true])", Config{"s", 7, "k", "p", true, true}},
      {R"(["s",7])", with([](Config& c) {
         // A shorter array sets only its leading fields and the rest keep their defaults. Seven
         // elements fail, as does a null server in first place.
         c.server = "s";
         c.id = 7u;
       })},
      {"[]", Config::defaults()},
      {R"(["s",null,null,"p",false,true])",
       Config{"s", std::nullopt, std::nullopt, "p", false, true}},
      {R"(["s",7,"k","p",true,true,null])", std::nullopt},
      {R"([null])", std::nullopt},
      {R"(["s",-1])", std::nullopt},
  };
  for (const auto& c : cases) {
    // The text is printed with each failure because the table has no case names.
    EXPECT_EQ(parse_settings(c.text), c.want) << c.text;
  }
}

// The object is level one, so 127 inner brackets reach level 128 and are accepted, while 128
// brackets reach level 129 and the file is refused.
TEST(ParseSettings, AllowsNestingTo128Levels) {
  // The object itself is the first level.
  auto file = [](int inner) {
    // For inner = 2 this gives {"deep":[[]]}, three levels in all.
    return R"({"deep":)" + std::string(inner, '[') + std::string(inner, ']') + "}";
  };
  EXPECT_TRUE(parse_settings(file(127)));
  EXPECT_FALSE(parse_settings(file(128)));
}

// The file form uses a two-space indent, fields in record order, a space after each colon and no
// trailing newline.
TEST(FormatSettings, WritesTheExactFileForm) {
  EXPECT_EQ(format_settings(Config{"https://r.test", 42, "S", "P", true, false}),
            "{\n"
            "  \"server\": \"https://r.test\",\n"
            "  \"id\": 42,\n"
            "  \"secret\": \"S\",\n"
            "  \"passcode\": \"P\",\n"
            "  \"auto_approve\": true,\n"
            "  \"enabled\": false\n"
            "}");
  EXPECT_EQ(format_settings(Config{std::string("q\"b\\\x01\b\t\n\f\r\x1fж"), std::nullopt,
                                   std::nullopt, "", false, true}),
            "{\n"
            "  \"server\": \"q\\\"b\\\\\\u0001\\b\\t\\n\\f\\r\\u001fж\",\n"
            "  \"id\": null,\n"
            "  \"secret\": null,\n"
            "  \"passcode\": \"\",\n"
            "  \"auto_approve\": false,\n"
            "  \"enabled\": true\n"
            "}");
}

// Formatting then parsing must give an equal record, for the largest 32-bit id and for a server
// full of characters that need escaping.
TEST(FormatSettings, ReadsBackAsTheSameRecord) {
  for (const Config& c : {Config{"s", 4294967295u, "k", "p", true, true},
                          Config{"\"\\\n\x7fж", std::nullopt, std::nullopt, "", false, false}}) {
    EXPECT_EQ(parse_settings(format_settings(c)), c);
  }
}

// settings_text stores secret and passcode as base64 of their protected bytes in the same fields.
// The text still parses as settings, but neither clear value appears in it.
TEST(SettingsText, StoresBothSecretsProtected) {
  FakeDataProtection protection;
  const Config c{"s", 1, "device-secret", "pass word", false, true};
  const auto text = settings_text(c, protection);
  ASSERT_TRUE(text);
  const auto stored = parse_settings(*text);
  ASSERT_TRUE(stored);
  EXPECT_EQ(text->find("device-secret"), std::string::npos);
  EXPECT_EQ(text->find("pass word"), std::string::npos);
  for (const auto& [value, plain] :
       {std::pair{*stored->secret, c.secret.value()}, std::pair{stored->passcode, c.passcode}}) {
    // Each stored field must decode as base64 and unprotect to the bytes of its clear value.
    const auto blob = base64_decode(value);
    ASSERT_TRUE(blob) << value;
    EXPECT_EQ(protection.unprotect(*blob), to_bytes(plain));
  }
  // An empty passcode is protected too; an absent secret stays null.
  const auto empty = settings_text(Config::defaults(), protection);
  ASSERT_TRUE(empty);
  EXPECT_NE(empty->find("\"secret\": null"), std::string::npos);
  EXPECT_EQ(empty->find("\"passcode\": \"\""), std::string::npos);
}

TEST(SettingsText, WritesNothingWhenProtectionFails) {
  FakeDataProtection protection;
  protection.failing = true;
  // A failing protection makes settings_text give nothing at all rather than text that holds clear
  // values.
  EXPECT_FALSE(settings_text(Config{"s", 1, "k", "p", false, false}, protection));
}

class ReadSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX inside tmpl itself, so the template must be a writable array,
    // not a string literal.
    char tmpl[] = "/tmp/tovalin-settings-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ / "config.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The temporary stream is written in binary and closes at the end of the statement, so the exact
  // bytes are on disk before the next read.
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

  std::filesystem::path dir_;
  std::filesystem::path path_;
  FakeDataProtection protection_;
};

// A missing file, a folder in its place, or a path under folders that do not exist all give the
// defaults, with the server taken from the environment.
TEST_F(ReadSettings, GivesTheDefaultsForAMissingFileOrAFolder) {
  EnvGuard env(SERVER_ENV, "https://env.test");
  EXPECT_EQ(read_settings(path_, &protection_), Config::defaults());
  std::filesystem::create_directory(path_);
  EXPECT_EQ(read_settings(path_, &protection_), Config::defaults());
  EXPECT_EQ(read_settings(dir_ / "no" / "such" / "config.json", &protection_).server,
            "https://env.test");
}

// read_settings tries to unprotect secret and passcode and keeps the stored text whenever that
// fails, so files written in clear load unchanged.
TEST_F(ReadSettings, UnprotectsWhatWasSavedAndKeepsClearText) {
  const Config c{"s", 9, "device-secret", "passcode1", true, true};
  write(*settings_text(c, protection_));
  EXPECT_EQ(read_settings(path_, &protection_), c);

  // Clear text (some of it valid base64) is read without loss.
  const Config clear{"s", 9, "abcd", "hunter22", false, true};
  write(format_settings(clear));
  EXPECT_EQ(read_settings(path_, &protection_), clear);

  // A blob of another key, or one that unprotects to bytes that are not UTF-8, is
  // kept as stored.
  FakeDataProtection other(0x33);
  Config foreign = c;
  foreign.passcode = base64_encode(*other.protect(to_bytes("x")));
  // This blob does unprotect under protection_, but to bytes that are not UTF-8, so it must also
  // come back as its base64 text.
  foreign.secret = base64_encode(*protection_.protect(to_bytes("\xff\xfe")));
  write(format_settings(foreign));
  EXPECT_EQ(read_settings(path_, &protection_), foreign);

  // Without a protection the values are taken as stored.
  write(format_settings(foreign));
  EXPECT_EQ(read_settings(path_, nullptr), foreign);
}

// One bad field spoils the whole file: the valid server in it is dropped too, and with the
// variable unset the defaults give DEFAULT_SERVER.
TEST_F(ReadSettings, GivesTheDefaultsForAnUnusableFile) {
  EnvGuard env(SERVER_ENV, std::nullopt);
  write(R"({"server":"https://file.test","enabled":null})");
  EXPECT_EQ(read_settings(path_, &protection_), Config::defaults());
}

// settings_path appends config.json to a known folder, and gives the bare relative name when no
// folder is known.
TEST(SettingsPath, JoinsTheFolderOrFallsBackToTheBareName) {
  EXPECT_EQ(settings_path(std::filesystem::path("/home/u/.config/app.murbeck.tovalin")),
            std::filesystem::path("/home/u/.config/app.murbeck.tovalin/config.json"));
  EXPECT_EQ(settings_path(std::nullopt), std::filesystem::path("config.json"));
}

// clean_server first trims leading and trailing Unicode White_Space, then strips trailing slashes,
// and does not trim again. So "x /" keeps its inner space as "x ", and "/ /" becomes "/ ", while "
// // " trims to "//" and then to "".
TEST(CleanServer, TrimsUnicodeWhiteSpaceThenTrailingSlashes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  https://r.test//  ", "https://r.test"},
      {"x /", "x "},
      {" // ", ""},
      {"", ""},
      {"https://r.test/path/", "https://r.test/path"},
      {"\t\n\v\f\r https://r.test", "https://r.test"},
      {"\xC2\x85\xC2\xA0\xE1\x9A\x80https://r.test\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80"
       "\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80",
       "https://r.test"},
      // U+200B and U+FEFF are not White_Space.
      {"\xE2\x80\x8Bhttps://r.test\xEF\xBB\xBF", "\xE2\x80\x8Bhttps://r.test\xEF\xBB\xBF"},
      {"https://ж.test/ \xE3\x80\x80", "https://ж.test"},
      {"/ /", "/ "},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_server(c.in), c.out) << c.in;
}

using PatchResult = std::variant<Patch, std::string>;

// A patch has four optional fields: server, passcode, auto_approve and enabled. It is read from an
// object with any subset of them or from an array of exactly four. null or an omitted field leaves
// that field unset, unknown or differently cased keys are skipped, and string escapes are decoded.
TEST(ParsePatch, ReadsObjectsAndFourElementArrays) {
  struct Case {
    const char* json;
    Patch want;
  } cases[] = {
      {"{}", {}},
      {R"({"server":null})", {}},
      {R"({"server":"https://r.test","passcode":"p","auto_approve":true,"enabled":false})",
       {"https://r.test", "p", true, false}},
      {R"({"other":[1,{"a":2}],"Enabled":5,"enabled":true})",
       {std::nullopt, std::nullopt, std::nullopt, true}},
      {R"([null,null,true,null])", {std::nullopt, std::nullopt, true, std::nullopt}},
      {R"(["s","p",false,true])", {"s", "p", false, true}},
      {" {\"passcode\" : \"ж\\n\"}\n", {std::nullopt, "ж\n", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_patch(c.json), PatchResult(c.want)) << c.json;
  }
}

// Messages name the found value and the expected type, or struct Patch at the top level, then a
// one-based line and column. For scalars the column is the value's last character: in
// {"enabled":"yes"} the closing quote is character 16, and one space after the colon makes it 17.
// Maps and sequences point at their opening bracket, and a duplicate points at the end of the
// repeated key.
TEST(ParsePatch, DescribesFaultsNamingTheRecord) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"enabled":"yes"})",
       R"(invalid type: string "yes", expected a boolean at line 1 column 16)"},
      {R"({"enabled": "yes"})",
       R"(invalid type: string "yes", expected a boolean at line 1 column 17)"},
      {R"({"server":5})", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"({"server":-12})", "invalid type: integer `-12`, expected a string at line 1 column 13"},
      {R"({"passcode":1.5})",
       "invalid type: floating point `1.5`, expected a string at line 1 column 15"},
      {R"({"passcode":1e300})",
       "invalid type: floating point `1e300`, expected a string at line 1 column 17"},
      {R"({"passcode":2.0})",
       "invalid type: floating point `2.0`, expected a string at line 1 column 15"},
      {R"({"server":true})", "invalid type: boolean `true`, expected a string at line 1 column 14"},
      {R"({"enabled":[true]})", "invalid type: sequence, expected a boolean at line 1 column 11"},
      {R"({"server":{}})", "invalid type: map, expected a string at line 1 column 10"},
      {"{\"enabled\":\"a\\\"b\\u0001\"}",
       R"(invalid type: string "a\"b\u{1}", expected a boolean at line 1 column 23)"},
      {"5", "invalid type: integer `5`, expected struct Patch at line 1 column 1"},
      {"\"x\"", R"(invalid type: string "x", expected struct Patch at line 1 column 3)"},
      {"null", "invalid type: null, expected struct Patch at line 1 column 4"},
      {"false", "invalid type: boolean `false`, expected struct Patch at line 1 column 5"},
      {R"(["a","b"])",
       "invalid length 2, expected struct Patch with 4 elements at line 1 column 9"},
      {"[]", "invalid length 0, expected struct Patch with 4 elements at line 1 column 2"},
      {"[null,null,null,null,null]",
       "invalid length 5, expected struct Patch with 4 elements at line 1 column 26"},
      {R"([null,null,"x",null])",
       R"(invalid type: string "x", expected a boolean at line 1 column 14)"},
      {"[\n1]", "invalid type: integer `1`, expected a string at line 2 column 1"},
      {R"({"enabled":true,"enabled":false})", "duplicate field `enabled` at line 1 column 25"},
      {"{} x", "trailing characters at line 1 column 4"},
  };
  // ASSERT ends the test at the first case that parses, since std::get on a Patch would throw.
  for (const auto& c : cases) {
    const auto got = parse_patch(c.json);
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.json;
    EXPECT_EQ(std::get<std::string>(got), c.want) << c.json;
  }
}

// Syntax faults only need some message carrying a position. A byte order mark, invalid UTF-8 and
// comments all count as malformed.
TEST(ParsePatch, RefusesMalformedJson) {
  for (const char* bad : {"", "{", "{\"enabled\":tru}", "[1,]", "\xEF\xBB\xBF{}",
                          "{\"server\":\"\xff\"}", "// c\n{}"}) {
    const auto got = parse_patch(bad);
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << bad;
    EXPECT_NE(std::get<std::string>(got).find(" at line "), std::string::npos)
        << std::get<std::string>(got);
  }
  // Two hundred levels of arrays inside the object must give an error, not a parsed patch.
  const std::string deep = "{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_TRUE(std::holds_alternative<std::string>(parse_patch(deep)));
}

}  // namespace
}  // namespace tovalin
