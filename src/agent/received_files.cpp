#include "agent/received_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

// Creates `path` only when nothing is there. 1 = created, 0 = something exists, -1 = failed.
int create_exclusive(const std::filesystem::path& path, int& fd) {
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) return 1;
  return errno == EEXIST ? 0 : -1;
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

  // Exclusive creation: a file that appears meanwhile, or a parallel save, is never replaced.
  std::filesystem::path path = folder / name;
  int fd = -1;
  for (std::uint64_t k = 1;; ++k) {
    const int r = create_exclusive(path, fd);
    if (r < 0) return std::nullopt;
    if (r > 0) break;
    path = folder / (base + " (" + std::to_string(k) + ")" + extension);
  }
  const bool written = write_all(fd, parsed->contents);
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    // Nothing is listed for a failed save, so nothing half-written is left behind.
    std::filesystem::remove(path, ec);
    return std::nullopt;
  }
  return ReceivedFile{utf8::lossy(path.filename().native()), utf8::lossy(path.native()),
                      parsed->contents.size()};
}

}  // namespace tovalin
