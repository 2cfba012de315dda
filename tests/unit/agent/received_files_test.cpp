/*
 * Tests how a file message is parsed, how the sender's name is reduced to one safe component, and
 * how save_received_file writes into a folder it creates, choosing a free numbered name instead of
 * replacing anything. Each fixture test gets a fresh temporary root whose nested download folder
 * does not exist yet.
 */
#include "agent/received_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

namespace tovalin {
namespace {

namespace fs = std::filesystem;

// Layout: type byte, name length as two bytes high byte first, the name, then the contents. For
// example, name "a" with contents "xy" gives {T_FILE,0,1,'a','x','y'}.
Bytes file_message(std::string_view name, std::string_view contents = "") {
  Bytes m{T_FILE, static_cast<std::uint8_t>(name.size() >> 8),
          static_cast<std::uint8_t>(name.size() & 0xff)};
  m.insert(m.end(), name.begin(), name.end());
  m.insert(m.end(), contents.begin(), contents.end());
  return m;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class ReceivedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the Xs to make a unique directory. folder_ sits two levels below it and is
    // left uncreated, so saving must create it.
    char tmpl[] = "/tmp/tovalin-files-XXXXXX";
    root_ = mkdtemp(tmpl);
    folder_ = root_ / "Downloads" / "tovalin";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Returns "<nothing>" when the save is refused. Otherwise it checks that the file sits in the
  // folder under the returned name and holds exactly the sent bytes.
  std::string save(std::string_view name, std::string_view contents = "") {
    auto saved = save_received_file(folder_, file_message(name, contents));
    if (!saved) return "<nothing>";
    EXPECT_EQ(fs::path(saved->path), folder_ / saved->name);
    EXPECT_EQ(read_file(saved->path), contents);
    EXPECT_EQ(saved->size, contents.size());
    return saved->name;
  }

  fs::path root_;
  fs::path folder_;
};

TEST(CleanFileName, KeepsASafeLastComponent) {
  const std::string cyrillic120 = [] {
    std::string s;
    for (int i = 0; i < 120; ++i) s += "ж";
    return s;
  }();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"..\\..\\Windows\\evil.txt", "evil.txt"},
      {"../../etc/passwd", "passwd"},
      {"a/b/", "file"},
      {"", "file"},
      {"..", "file"},
      {" . ", "file"},
      {"  ..report..  ", "report"},
      {"a<b>:c.txt", "a_b__c.txt"},
      {"q\"|?*", "q____"},
      {"tab\there", "tab_here"},
      {"nul\x01\x1f\x7f", "nul___"},
      {"c\xc2\x80\xc2\x9f\xc2\xa0", "c__\xc2\xa0"},
      {"CON", "_CON"},
      {"con.txt", "_con.txt"},
      {"Nul.tar.gz", "_Nul.tar.gz"},
      {"COM1.log", "_COM1.log"},
      {"lpt9", "_lpt9"},
      {"Comb.txt", "_Comb.txt"},
      {"COM_", "_COM_"},
      {"COM10.txt", "COM10.txt"},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"aux_file", "aux_file"},
      {"COMж", "COMж"},
      {".bashrc", "bashrc"},
      {std::string(200, 'n'), std::string(120, 'n')},
      {cyrillic120 + "ж", cyrillic120},
      {[] {
         std::string s;
         for (int i = 0; i < 120; ++i) s += "中";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 80; ++i) s += "中";
         return s;
       }()},
      {std::string(119, 'n') + " .x", std::string(119, 'n') + " "},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_file_name(in), out) << in;
}

// Refused are a header too short for the length, a length beyond the bytes present, and invalid
// UTF-8. The first byte is not checked (0 works), an empty name is accepted, and the contents are
// whatever follows the name.
TEST(ParseFileMessage, NeedsTheWholeNameInUtf8) {
  EXPECT_FALSE(parse_file_message(Bytes{T_FILE, 0}));
  EXPECT_FALSE(parse_file_message(Bytes{T_FILE, 0, 5, 'a', 'b'}));
  EXPECT_FALSE(parse_file_message(Bytes{T_FILE, 0, 2, 0xC3, 0x28}));
  const Bytes m{0, 0, 1, 'a', 'x', 'y'};
  auto ok = parse_file_message(m);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->name, "a");
  EXPECT_EQ(ok->contents.size(), 2u);
  const Bytes e{T_FILE, 0, 0};
  auto empty = parse_file_message(e);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->name, "");
}

// A taken name is numbered from (1) before the last extension only, so archive.tar.gz becomes
// archive.tar (1).gz. A name without an extension gets the number at its end.
TEST_F(ReceivedFiles, NumbersNamesThatAreTaken) {
  EXPECT_EQ(save("", ""), "file");
  EXPECT_EQ(save("", "x"), "file (1)");
  EXPECT_EQ(save("", ""), "file (2)");
  for (const char* want : {"report.pdf", "report (1).pdf", "report (2).pdf"}) {
    EXPECT_EQ(save("report.pdf", want), want);
  }
  EXPECT_EQ(save("archive.tar.gz"), "archive.tar.gz");
  EXPECT_EQ(save("archive.tar.gz"), "archive.tar (1).gz");
  EXPECT_EQ(save("README"), "README");
  EXPECT_EQ(save("README"), "README (1)");
  EXPECT_EQ(save("..\\..\\Windows\\evil.txt", "evil"), "evil.txt");
  EXPECT_TRUE(fs::exists(folder_ / "evil.txt"));
}

TEST_F(ReceivedFiles, NeverReplacesWhatIsThere) {
  fs::create_directories(folder_);
  // A dangling symlink counts as a taken name and is not written through.
  fs::create_symlink(root_ / "elsewhere", folder_ / "link.txt");
  EXPECT_EQ(save("link.txt", "new"), "link (1).txt");
  EXPECT_FALSE(fs::exists(root_ / "elsewhere")) << "a dangling link is not followed";

  // Eight threads save the same name at once; each must get a distinct name holding its own
  // contents, so no two saves land in one file.
  constexpr int N = 8;
  std::vector<std::optional<ReceivedFile>> results(N);
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i) {
    threads.emplace_back([&, i] {
      results[i] = save_received_file(folder_, file_message("race.bin", std::to_string(i)));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> names;
  for (int i = 0; i < N; ++i) {
    ASSERT_TRUE(results[i]);
    names.insert(results[i]->name);
    EXPECT_EQ(read_file(results[i]->path), std::to_string(i));
  }
  EXPECT_EQ(names.size(), std::size_t{N});
}

// Exactly MAX_FILE bytes is accepted; one more is refused without creating a numbered file.
TEST_F(ReceivedFiles, SizeLimitIsInclusive) {
  const std::string exact(MAX_FILE, 'z');
  EXPECT_EQ(save("big.bin", exact), "big.bin");
  EXPECT_EQ(save("big.bin", exact + "z"), "<nothing>");
  EXPECT_FALSE(fs::exists(folder_ / "big (1).bin"));
}

TEST_F(ReceivedFiles, GivesNothingForBadMessagesAndUnusableFolders) {
  EXPECT_FALSE(save_received_file(folder_, Bytes{T_FILE, 0}));
  EXPECT_FALSE(save_received_file(folder_, Bytes{T_FILE, 0, 9, 'a'}));
  EXPECT_FALSE(save_received_file(folder_, Bytes{T_FILE, 0, 1, 0xFF}));
  // A refused message creates no folder. The next case puts the folder under a regular file, so it
  // cannot be created and the save fails.
  EXPECT_FALSE(fs::exists(folder_)) << "nothing is created for a refused message";

  std::ofstream(root_ / "plain").put('x');
  EXPECT_FALSE(save_received_file(root_ / "plain" / "tovalin", file_message("a.txt", "a")));
}

TEST_F(ReceivedFiles, KeepsARelativeFolderRelative) {
  const fs::path before = fs::current_path();
  // The working directory is restored before any assertion can return early. The path is reported
  // as given, still relative.
  fs::current_path(root_);
  auto saved = save_received_file("tovalin", file_message("r.txt", "r"));
  fs::current_path(before);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->path, "tovalin/r.txt");
  EXPECT_TRUE(fs::exists(root_ / "tovalin" / "r.txt"));
}

}  // namespace
}  // namespace tovalin
