/*
 * Checks that save_file_task stores a well-formed file message under the given folder and lists it
 * on the host. It also checks that a malformed message sets the host's save error and leaves the
 * list as it was.
 */
#include "net/save_file_task.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/fake/fake_app.hpp"

namespace tovalin {
namespace {

namespace fs = std::filesystem;

TEST(SaveFileTask, ListsTheSavedFileOrShowsTheSaveError) {
  char tmpl[] = "/tmp/tovalin-task-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  auto app = std::make_shared<FakeAppHandle>();
  auto host = Host::load(app, root / "config.json", std::make_shared<FakeDataProtection>());

  // The message is a type byte, a two-byte name length of 5, the name "notes", then the two
  // content bytes "hi", which is why the size is 2.
  save_file_task(Bytes{T_FILE, 0, 5, 'n', 'o', 't', 'e', 's', 'h', 'i'}, root / "tovalin", host);
  std::vector<ReceivedFile> files = host->files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "notes");
  EXPECT_EQ(files[0].path, (root / "tovalin" / "notes").string());
  EXPECT_EQ(files[0].size, 2u);
  EXPECT_FALSE(host->snapshot().error);
  EXPECT_EQ(app->show_calls, 1);

  // The name length of 9 runs past the single byte that follows it, so nothing can be saved.
  save_file_task(Bytes{T_FILE, 0, 9, 'x'}, root / "tovalin", host);
  EXPECT_EQ(host->snapshot().error, SAVE_FAILED_TEXT);
  EXPECT_EQ(host->files().size(), 1u);
  EXPECT_EQ(app->show_calls, 2) << "a failed save does not bring the window forward";
  fs::remove_all(root);
}

}  // namespace
}  // namespace tovalin
