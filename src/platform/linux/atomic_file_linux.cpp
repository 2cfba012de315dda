#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include "platform/atomic_file.hpp"

namespace tovalin {

namespace {

namespace fs = std::filesystem;

// As the kernel's own limit on links followed in one lookup.
constexpr int MAX_LINKS = 40;
constexpr const char* TEMP_INFIX = ".tmp-";
constexpr std::size_t TEMP_SUFFIX_SIZE = 6;  // the XXXXXX that mkstemp fills
constexpr auto STALE_AFTER = std::chrono::minutes(1);

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool fail(std::error_code* error, int err) {
  if (error) *error = std::error_code(err, std::generic_category());
  return false;
}

// The file a save of `path` really replaces: every link in the last component
// followed, a relative target taken from the link's own folder.
bool follow_links(const fs::path& path, fs::path& target, std::error_code& ec) {
  target = path;
  for (int hops = 0; hops <= MAX_LINKS; ++hops) {
    if (!fs::is_symlink(fs::symlink_status(target, ec))) {
      ec.clear();  // a missing file is made anew
      return true;
    }
    fs::path next = fs::read_symlink(target, ec);
    if (ec) return false;
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
  return false;
}

fs::path folder_of(const fs::path& file) {
  return file.has_parent_path() ? file.parent_path() : ".";
}

// For a folder that takes no new file: truncate and write the existing one. Gives
// 0, the error of the write, or -1 when the file cannot be opened for it.
int write_in_place(const fs::path& file, std::string_view data) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  int err = write_all(fd, data) && ::fsync(fd) == 0 ? 0 : errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace

bool replace_file(const fs::path& path, std::string_view data, std::error_code* error) {
  fs::path target;
  std::error_code ec;
  if (!follow_links(path, target, ec)) {
    if (error) *error = ec;
    return false;
  }
  const fs::path folder = folder_of(target);
  std::string tmp = (folder / (target.filename().string() + TEMP_INFIX + "XXXXXX")).string();
  // mkstemp makes the file with mode 0600 whatever the umask.
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    int err = errno;
    if (err == EACCES || err == EPERM) {
      const int in_place = write_in_place(target, data);
      if (in_place == 0) return true;
      if (in_place > 0) err = in_place;
    }
    return fail(error, err);
  }
  int err = write_all(fd, data) && ::fsync(fd) == 0 ? 0 : errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && std::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return fail(error, err);
  }
  // Makes the rename itself durable; a failure here leaves a complete file anyway.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

void remove_stale_temporaries(const fs::path& path) {
  fs::path target;
  std::error_code ec;
  if (!follow_links(path, target, ec)) return;
  const std::string prefix = target.filename().string() + TEMP_INFIX;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(folder_of(target), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + TEMP_SUFFIX_SIZE || !name.starts_with(prefix)) continue;
    std::error_code item;
    if (!it->is_regular_file(item) || it->is_symlink(item)) continue;
    const auto written = fs::last_write_time(it->path(), item);
    if (item || now - written < STALE_AFTER) continue;
    fs::remove(it->path(), item);
  }
}

}  // namespace tovalin
