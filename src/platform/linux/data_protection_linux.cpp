#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include "platform/data_protection.hpp"
#include "platform/linux/xdg_dirs.hpp"

namespace tovalin {

namespace {

constexpr std::uint8_t BLOB_VERSION = 1;
constexpr std::size_t KEY_SIZE = 32;
constexpr std::size_t NONCE_SIZE = 12;
constexpr std::size_t TAG_SIZE = 16;
constexpr const char* KEY_FILE_NAME = "protection.key";

using Key = std::array<std::uint8_t, KEY_SIZE>;

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// Wipes the key when it goes out of scope.
struct KeyHolder {
  Key key{};
  ~KeyHolder() { OPENSSL_cleanse(key.data(), key.size()); }
};

enum class KeyFile { Read, Missing, Unusable, Unreadable };

// Unusable: a file that holds no key (wrong size, not a regular file), so nothing
// could have been protected with it. Unreadable: it may hold one that we cannot read
// now (no access, an I/O fault); it is never replaced. The system's error goes to `cause`.
KeyFile read_key(const std::filesystem::path& file, Key& key, std::error_code& cause) {
  // O_NONBLOCK: a FIFO in its place must not stall the open.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    cause = last_error();
    return errno == ENOENT ? KeyFile::Missing : KeyFile::Unreadable;
  }
  struct stat st {};
  KeyFile state = KeyFile::Read;
  if (::fstat(fd, &st) != 0) {
    cause = last_error();
    state = KeyFile::Unreadable;
  } else if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(KEY_SIZE)) {
    state = KeyFile::Unusable;
  }
  std::size_t got = 0;
  while (state == KeyFile::Read && got < KEY_SIZE) {
    const ssize_t n = ::read(fd, key.data() + got, KEY_SIZE - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      cause = last_error();
      state = KeyFile::Unreadable;
    }
    if (n == 0) state = KeyFile::Unusable;  // shrank since the fstat
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return state;
}

// Holds an exclusive lock on the key's folder, so that copies which find the key
// unusable replace it one after the other. Gives up after a few seconds.
class FolderLock {
 public:
  FolderLock(const std::filesystem::path& folder, std::error_code& cause)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) cause = last_error();
    const auto give_up = std::chrono::steady_clock::now() + LOCK_WAIT;
    while (fd_ >= 0 && !locked_) {
      locked_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
      if (!locked_) cause = last_error();
      if (locked_ || errno != EWOULDBLOCK || std::chrono::steady_clock::now() > give_up) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // also releases the lock
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool locked() const { return locked_; }

 private:
  static constexpr auto LOCK_WAIT = std::chrono::seconds(5);
  int fd_;
  bool locked_ = false;
};

// Writes a fresh key to a private temporary file in `folder`; its path goes to `tmp`.
bool write_fresh_key(const std::filesystem::path& folder, std::string& tmp,
                     std::error_code& cause) {
  KeyHolder fresh;
  if (RAND_bytes(fresh.key.data(), static_cast<int>(fresh.key.size())) != 1) {
    cause = std::make_error_code(std::errc::resource_unavailable_try_again);
    return false;
  }
  tmp = (folder / (std::string(KEY_FILE_NAME) + ".tmp-XXXXXX")).string();
  const int fd = ::mkstemp(tmp.data());  // mode 0600
  if (fd < 0) {
    cause = last_error();
    return false;
  }
  const ssize_t written = ::write(fd, fresh.key.data(), KEY_SIZE);
  bool ok = written == static_cast<ssize_t>(KEY_SIZE) && ::fsync(fd) == 0;
  if (!ok) cause = written >= 0 && written < static_cast<ssize_t>(KEY_SIZE)
                       ? std::make_error_code(std::errc::no_space_on_device)
                       : last_error();
  if (::close(fd) != 0 && ok) {
    cause = last_error();
    ok = false;
  }
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

// Publishes a fresh key. A missing key is made with link(), so that it appears whole
// and only once: when another process got there first, its key is the one used. An
// unusable one is renamed over under the folder lock, after a second look, so copies
// that found it broken together end up with one key.
// The system's error of the step that failed goes to `cause`.
bool create_key(const std::filesystem::path& folder, const std::filesystem::path& file, Key& key,
                KeyFile found, std::error_code& cause) {
  std::error_code ec;
  if (std::filesystem::create_directories(folder, ec)) {
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  } else if (ec) {
    cause = ec;
    return false;
  }
  std::string tmp;
  if (found == KeyFile::Missing) {
    if (!write_fresh_key(folder, tmp, cause)) return false;
    const bool linked = ::link(tmp.c_str(), file.c_str()) == 0 || errno == EEXIST;
    if (!linked) cause = last_error();
    ::unlink(tmp.c_str());
    if (!linked) return false;
    found = read_key(file, key, cause);
    if (found != KeyFile::Unusable) return found == KeyFile::Read;
  }
  FolderLock lock(folder, cause);
  if (!lock.locked()) return false;
  found = read_key(file, key, cause);
  if (found != KeyFile::Unusable && found != KeyFile::Missing) return found == KeyFile::Read;
  if (!write_fresh_key(folder, tmp, cause)) return false;
  if (std::rename(tmp.c_str(), file.c_str()) != 0) {
    cause = last_error();
    ::unlink(tmp.c_str());
    return false;
  }
  return read_key(file, key, cause) == KeyFile::Read;
}

class FileKeyProtection : public DataProtection {
 public:
  explicit FileKeyProtection(std::optional<std::filesystem::path> folder)
      : folder_(std::move(folder)) {}

  std::optional<Bytes> protect(std::span<const std::uint8_t> plain,
                               std::error_code* cause = nullptr) override {
    KeyHolder k;
    std::error_code why;
    const auto fail = [&](std::error_code ec) -> std::optional<Bytes> {
      if (cause) *cause = ec;
      return std::nullopt;
    };
    // No home to keep the key in.
    if (!folder_) return fail(std::make_error_code(std::errc::no_such_file_or_directory));
    const auto file = *folder_ / KEY_FILE_NAME;
    const KeyFile found = read_key(file, k.key, why);
    if (found == KeyFile::Unreadable) return fail(why);
    if (found != KeyFile::Read && !create_key(*folder_, file, k.key, found, why)) return fail(why);

    Bytes blob(1 + NONCE_SIZE + plain.size() + TAG_SIZE);
    blob[0] = BLOB_VERSION;
    std::uint8_t* nonce = blob.data() + 1;
    std::uint8_t* out = nonce + NONCE_SIZE;
    if (RAND_bytes(nonce, NONCE_SIZE) != 1) return std::nullopt;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return std::nullopt;
    int len = 0;
    bool ok =
        EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, NONCE_SIZE, nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, k.key.data(), nonce) == 1 &&
        // The version byte is authenticated with the data.
        EVP_EncryptUpdate(ctx, nullptr, &len, blob.data(), 1) == 1 &&
        EVP_EncryptUpdate(ctx, out, &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx, out + len, &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, TAG_SIZE, out + plain.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    return blob;
  }

  std::optional<Bytes> unprotect(std::span<const std::uint8_t> blob) override {
    if (blob.size() < 1 + NONCE_SIZE + TAG_SIZE || blob[0] != BLOB_VERSION) return std::nullopt;
    KeyHolder k;
    std::error_code ignored;
    if (!folder_ || read_key(*folder_ / KEY_FILE_NAME, k.key, ignored) != KeyFile::Read)
      return std::nullopt;
    const std::uint8_t* nonce = blob.data() + 1;
    const std::uint8_t* cipher = nonce + NONCE_SIZE;
    const std::size_t cipher_size = blob.size() - 1 - NONCE_SIZE - TAG_SIZE;
    std::array<std::uint8_t, TAG_SIZE> tag{};
    std::copy_n(cipher + cipher_size, TAG_SIZE, tag.begin());
    Bytes plain(cipher_size);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return std::nullopt;
    int len = 0;
    bool ok =
        EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, NONCE_SIZE, nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, k.key.data(), nonce) == 1 &&
        EVP_DecryptUpdate(ctx, nullptr, &len, blob.data(), 1) == 1 &&
        EVP_DecryptUpdate(ctx, plain.data(), &len, cipher, static_cast<int>(cipher_size)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx, plain.data() + len, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
      OPENSSL_cleanse(plain.data(), plain.size());
      return std::nullopt;
    }
    return plain;
  }

 private:
  std::optional<std::filesystem::path> folder_;
};

}  // namespace

std::unique_ptr<DataProtection> DataProtection::Create() {
  auto data = xdg::data_home();
  std::optional<std::filesystem::path> folder;
  if (data) folder = *data / APP_IDENTIFIER;
  return std::make_unique<FileKeyProtection>(std::move(folder));
}

}  // namespace tovalin
