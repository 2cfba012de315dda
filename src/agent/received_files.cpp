#include "agent/received_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include "common/utf8.hpp"

namespace tovalin {

namespace {

bool replaced(char32_t cp) {
  if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
  switch (cp) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return false;
  }
}

// Device names that other systems refuse as file names, whatever the extension.
bool reserved_stem(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (stem.size() == 3) return stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL";
  if (stem.size() == 4) return stem.starts_with("COM") || stem.starts_with("LPT");
  return false;
}

// A save is written under a hidden name of this form and renamed when complete; one
// whose save lock nobody holds is left over from a run that was cut short.
constexpr std::string_view PARTIAL_PREFIX = ".tovalin-partial-";
constexpr int PARTIAL_NAME_TRIES = 100;

// Holds an flock on a descriptor until it goes: shared while a save makes and locks its
// partial file, exclusive while leftovers are looked for, so none is taken for one.
class FolderLock {
 public:
  FolderLock(const std::filesystem::path& folder, int how)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0 && ::flock(fd_, how) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

void remove_leftovers(const std::filesystem::path& folder) {
  FolderLock lock(folder, LOCK_EX);
  if (!lock.ok()) return;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (!entry.path().filename().native().starts_with(PARTIAL_PREFIX)) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // A save in progress holds its file's lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) std::filesystem::remove(entry.path(), ec);
    ::close(fd);
  }
}

// A new partial file in `folder`, locked; -1 when none can be made.
int create_partial(const std::filesystem::path& folder, std::filesystem::path& path) {
  FolderLock lock(folder, LOCK_SH);
  if (!lock.ok()) return -1;
  thread_local std::mt19937_64 random{std::random_device{}()};
  for (int i = 0; i < PARTIAL_NAME_TRIES; ++i) {
    path = folder / (std::string(PARTIAL_PREFIX) + std::to_string(random()));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::flock(fd, LOCK_EX);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// Gives the complete file at `from` the name `to` only when nothing is there.
// 1 = done, 0 = something exists, -1 = failed.
int rename_exclusive(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 1;
  if (errno == EEXIST) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system that cannot rename without replacing: a new link fails all the same.
  if (::link(from.c_str(), to.c_str()) != 0) return errno == EEXIST ? 0 : -1;
  ::unlink(from.c_str());
  return 1;
}

bool write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<FileMessage> parse_file_message(std::span<const std::uint8_t> message) {
  if (message.size() < 3) return std::nullopt;
  const std::size_t n = (std::size_t{message[1]} << 8) | message[2];
  if (message.size() < 3 + n) return std::nullopt;
  const std::string_view name(reinterpret_cast<const char*>(message.data()) + 3, n);
  if (!utf8::valid(name)) return std::nullopt;
  return FileMessage{name, message.subspan(3 + n)};
}

std::string clean_file_name(std::string_view name) {
  if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
    name = name.substr(slash + 1);
  }
  std::string out;
  out.reserve(name.size());
  std::size_t pos = 0;
  while (pos < name.size()) {
    const std::optional<char32_t> cp = utf8::next(name, pos);
    if (!cp) break;  // callers give valid UTF-8
    utf8::append(out, replaced(*cp) ? U'_' : *cp);
  }
  const auto first = out.find_first_not_of(". ");
  if (first == std::string::npos) {
    out.clear();
  } else {
    out = out.substr(first, out.find_last_not_of(". ") - first + 1);
  }
  std::size_t cut = 0;
  for (std::size_t chars = 0; cut < out.size() && chars < MAX_NAME_CHARS; ++chars) {
    std::size_t next = cut;
    utf8::next(out, next);
    if (next > MAX_NAME_BYTES) break;
    cut = next;
  }
  out.resize(cut);
  if (reserved_stem(out)) out.insert(0, "_");
  if (out.empty()) out = DEFAULT_FILE_NAME;
  return out;
}

std::optional<ReceivedFile> save_received_file(const std::filesystem::path& folder,
                                               std::span<const std::uint8_t> message) {
  const std::optional<FileMessage> parsed = parse_file_message(message);
  if (!parsed) return std::nullopt;
  const std::string name = clean_file_name(parsed->name);
  if (parsed->contents.size() > MAX_FILE) return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::nullopt;

  const auto dot = name.rfind('.');
  const bool split = dot != std::string::npos && dot != 0;
  const std::string base = split ? name.substr(0, dot) : name;
  const std::string extension = split ? name.substr(dot) : std::string();

  // Written whole under a hidden name first: a save cut short leaves no file that looks
  // complete, and the next save removes what it left.
  remove_leftovers(folder);
  std::filesystem::path partial;
  const int fd = create_partial(folder, partial);
  if (fd < 0) return std::nullopt;
  const bool written = write_all(fd, parsed->contents) && ::fsync(fd) == 0;
  bool done = false;
  std::filesystem::path path = folder / name;
  // Exclusive renaming: a file that appears meanwhile, or a parallel save, is never replaced.
  for (std::uint64_t k = 1; written; ++k) {
    const int r = rename_exclusive(partial, path);
    if (r < 0) break;
    if (r > 0) {
      done = true;
      break;
    }
    path = folder / (base + " (" + std::to_string(k) + ")" + extension);
  }
  // Closed only now: its lock keeps the partial file from being taken for a leftover.
  const bool closed = ::close(fd) == 0;
  if (!done || !closed) {
    // Nothing is listed for a failed save, so nothing half-written is left behind.
    std::filesystem::remove(done ? path : partial, ec);
    return std::nullopt;
  }
  return ReceivedFile{utf8::lossy(path.filename().native()), utf8::lossy(path.native()),
                      parsed->contents.size()};
}

}  // namespace tovalin
