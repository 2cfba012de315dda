#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/atomic_file.hpp"

namespace tovalin {

namespace {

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

}  // namespace

bool replace_file(const std::filesystem::path& path, std::string_view data) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  std::string tmp = (folder / (path.filename().string() + ".tmp-XXXXXX")).string();
  // mkstemp makes the file with mode 0600 whatever the umask.
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return false;
  const bool written = write_all(fd, data) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || std::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  // Makes the rename itself durable; a failure here leaves a complete file anyway.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace tovalin
