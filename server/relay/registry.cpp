/*
 * Keeps the registered host IDs in a std::map from ID to the SHA-256 of its secret and its
 * last-seen day, and moves that map to and from one JSON state file. Registry::open rebuilds the
 * map after clearing leftover temporaries; register_new, forget, seen and expire change only
 * memory; serialize and write_file_atomically put it on disk through a temporary file and a
 * rename. StateLock holds an exclusive flock on the state folder so that one process at a time
 * owns the file. Secrets come from RAND_bytes and are only ever compared as digests.
 */
#include "registry.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/json_text.hpp"

namespace tovalin::relay {

namespace {

// The only "version" open accepts and the one serialize writes.
constexpr int STATE_VERSION = 1;
constexpr mode_t DIR_MODE = 0700;
constexpr mode_t FILE_MODE = 0600;
constexpr std::string_view TMP_INFIX = ".tmp.";

// Lower-case hex, two digits per byte with the high nibble first: byte 0xA5 gives "a5".
std::string to_hex(const unsigned char* data, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

std::optional<Digest> from_hex(std::string_view s) {
  Digest d{};
  // Exactly 64 lower-case digits for the 32-byte digest; upper-case letters are refused, matching
  // what to_hex writes.
  if (s.size() != d.size() * 2) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < d.size(); ++i) {
    const int hi = nibble(s[2 * i]);
    const int lo = nibble(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    d[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return d;
}

// Reads errno at call time, so each caller builds its message before close or unlink can overwrite
// errno.
std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

bool write_file_atomically(const std::filesystem::path& target, const std::string& data,
                           std::string* error) {
  // The temporary name is the target plus ".tmp." and the process ID, e.g.
  // "registrations.json.tmp.4321"; Registry::open removes names of this form, and O_TRUNC discards
  // a stale file with the same process ID.
  const std::filesystem::path tmp =
      target.string() + std::string(TMP_INFIX) + std::to_string(static_cast<long>(::getpid()));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, FILE_MODE);
  if (fd < 0) {
    *error = errno_text("cannot create " + tmp.string());
    return false;
  }
  std::size_t off = 0;
  // write may take fewer bytes than asked, so the loop advances by what each call wrote; EINTR
  // retries, and a zero return counts as failure so the loop cannot spin.
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = errno_text("cannot write " + tmp.string());
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the target name on an
  // empty or partial file.
  if (::fsync(fd) != 0) {
    *error = errno_text("cannot flush " + tmp.string());
    ::close(fd);
    ::unlink(tmp.c_str());
    return false;
  }
  ::close(fd);
  // rename replaces the target in one step, so a reader sees either the old file or the complete
  // new one.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    *error = errno_text("cannot replace " + target.string());
    ::unlink(tmp.c_str());
    return false;
  }
  // The folder's fsync is best effort: if the folder cannot be opened, the data is already in
  // place and the call still reports success.
  const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

namespace {

// A uniform index below n from the system's cryptographic generator.
std::optional<std::size_t> random_below(std::size_t n) {
  // Rejection sampling: limit is UINT64_MAX minus its remainder by n, so 0..limit-1 holds every
  // residue equally often and r % n is uniform. n must be nonzero; with n = 900 almost every draw
  // is accepted.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    std::uint64_t r = 0;
    // A generator failure ends with nullopt rather than falling back to another source.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) return std::nullopt;
    if (r < limit) return static_cast<std::size_t>(r % n);
  }
}

}  // namespace

Digest sha256(std::string_view text) {
  Digest d{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

bool digest_equal(const Digest& a, const Digest& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Day current_day() {
  using namespace std::chrono;
  return floor<days>(system_clock::now()).time_since_epoch().count();
}

// Creates the folder, owner-only, when missing.
static bool ensure_dir(const std::filesystem::path& dir, std::string* error) {
  std::error_code ec;
  if (std::filesystem::exists(dir, ec)) return true;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    *error = "cannot create " + dir.string() + ": " + ec.message();
    return false;
  }
  ::chmod(dir.c_str(), DIR_MODE);
  return true;
}

std::optional<StateLock> StateLock::take(const std::filesystem::path& dir, std::string* error) {
  if (!ensure_dir(dir, error)) return std::nullopt;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *error = errno_text("cannot open " + dir.string());
    return std::nullopt;
  }
  // LOCK_NB makes a second relay fail at once instead of blocking; the lock lasts while fd stays
  // open, that is, until the StateLock is destroyed.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *error = errno == EWOULDBLOCK
                 ? "the state folder " + dir.string() + " is in use by another tovalin-relay"
                 : errno_text("cannot lock " + dir.string());
    ::close(fd);
    return std::nullopt;
  }
  return StateLock(fd);
}

// A moved-from lock holds -1, so only the last owner closes the descriptor and releases the lock.
StateLock::~StateLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<Registry> Registry::open(const std::filesystem::path& dir, std::string* error,
                                       std::uint32_t first_id, std::uint32_t last_id, Day today) {
  if (!ensure_dir(dir, error)) return std::nullopt;
  std::error_code ec;
  Registry reg(dir / STATE_FILE, first_id, last_id);
  // A process killed while saving leaves its temporary file behind.
  const std::string tmp_prefix = std::string(STATE_FILE) + std::string(TMP_INFIX);
  // Cleanup runs before reading and ignores removal errors; only names starting with the state
  // file's name and ".tmp." are touched.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().starts_with(tmp_prefix)) {
      std::filesystem::remove(entry.path(), ec);
    }
  }
  // A missing state file gives an empty registry, not an error.
  if (!std::filesystem::exists(reg.file_, ec)) return reg;

  std::ifstream in(reg.file_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) {
    *error = "cannot read " + reg.file_.string();
    return std::nullopt;
  }
  const std::string bad = reg.file_.string() + " is damaged; refusing to start";
  auto root = parse_json(text.str());
  // Any parse or shape failure refuses to start rather than starting empty, since an empty
  // registry could hand out IDs that are already in use.
  if (!root || root->kind != JNode::Kind::Object) {
    *error = bad;
    return std::nullopt;
  }
  const JNode* version = root->find("version");
  const JNode* hosts = root->find("hosts");
  if (!version || version->kind != JNode::Kind::Uint || version->u != STATE_VERSION || !hosts ||
      hosts->kind != JNode::Kind::Array) {
    *error = bad;
    return std::nullopt;
  }
  bool undated = false;
  for (const JNode& h : hosts->array) {
    const JNode* id = h.find("id");
    const JNode* digest = h.find("secret_sha256");
    const JNode* seen = h.find("seen");
    // Each entry needs an integer id within 32 bits and a string digest; "seen" may be absent, but
    // when present it must be an integer within 32 bits.
    if (h.kind != JNode::Kind::Object || !id || id->kind != JNode::Kind::Uint ||
        id->u > UINT32_MAX || !digest || digest->kind != JNode::Kind::String ||
        (seen && (seen->kind != JNode::Kind::Uint || seen->u > UINT32_MAX))) {
      *error = bad;
      return std::nullopt;
    }
    auto d = from_hex(digest->s);
    // An entry without "seen" counts as seen `today`, which gives it a full expiry period from
    // this start.
    const Day day = seen ? static_cast<Day>(seen->u) : today;
    undated = undated || !seen;
    // A digest that is not 64 lower-case hex digits, or an ID listed twice (emplace returning
    // false), marks the file damaged; IDs are not checked against first_id..last_id.
    if (!d || !reg.hosts_.emplace(static_cast<std::uint32_t>(id->u), Host{*d, day}).second) {
      *error = bad;
      return std::nullopt;
    }
  }
  // needs_save() then reports that the file lacks days the map now holds.
  reg.undated_ = undated;
  return reg;
}

bool Registry::save(std::string* error) const {
  return write_file_atomically(file_, serialize(), error);
}

std::string Registry::serialize() const {
  std::string out = "{\"version\":" + std::to_string(STATE_VERSION) + ",\"hosts\":[";
  bool first = true;
  for (const auto& [id, host] : hosts_) {
    if (!first) out += ',';
    first = false;
    // Entries come out in ascending ID order, one per line, as {"id":100,"secret_sha256":"<64
    // hex>","seen":N}, the format open reads back.
    out += "\n{\"id\":" + std::to_string(id) + ",\"secret_sha256\":\"" +
           to_hex(host.digest.data(), host.digest.size()) +
           "\",\"seen\":" + std::to_string(host.seen) + "}";
  }
  out += "\n]}\n";
  return out;
}

Registry::Result Registry::register_new(Day today) {
  Result result;
  std::vector<std::uint32_t> free_ids;
  // Every ID in first_..last_ is checked (900 with the defaults), so the pick below draws evenly
  // from the free ones only.
  for (std::uint32_t id = first_; id <= last_; ++id) {
    if (!hosts_.contains(id)) free_ids.push_back(id);
  }
  if (free_ids.empty()) {
    result.error = RegisterError::Full;
    return result;
  }
  auto pick = random_below(free_ids.size());
  unsigned char secret[SECRET_BYTES];
  // Either random failure leaves issued empty and reports Random.
  if (!pick || RAND_bytes(secret, sizeof secret) != 1) {
    result.error = RegisterError::Random;
    return result;
  }
  // The secret is the 32 bytes as 64 hex characters; the raw bytes are wiped from the stack once
  // copied.
  Issued issued{free_ids[*pick], to_hex(secret, sizeof secret)};
  OPENSSL_cleanse(secret, sizeof secret);
  // Only the digest is kept, and nothing is saved here; Result::error keeps its default while
  // issued is set.
  hosts_.emplace(issued.id, Host{sha256(issued.secret), today});
  result.issued = std::move(issued);
  return result;
}

// An unknown ID is false without hashing; a known one compares the stored digest with the digest
// of `secret`.
bool Registry::verify(std::uint32_t id, std::string_view secret) const {
  auto it = hosts_.find(id);
  if (it == hosts_.end()) return false;
  return digest_equal(it->second.digest, sha256(secret));
}

bool Registry::seen(std::uint32_t id, Day today) {
  auto it = hosts_.find(id);
  // Returns true at most once per host per day, so the caller has a change to save only when the
  // day actually moved.
  if (it == hosts_.end() || it->second.seen == today) return false;
  it->second.seen = today;
  return true;
}

std::vector<std::uint32_t> Registry::expire(Day today, int days,
                                            const std::function<bool(std::uint32_t)>& keep,
                                            bool* changed) {
  std::vector<std::uint32_t> freed;
  *changed = false;
  for (auto it = hosts_.begin(); it != hosts_.end();) {
    // An entry stays while today - seen <= days: with days = 30 and seen = 100, day 130 keeps it
    // and day 131 expires it.
    if (today - it->second.seen <= days) {
      ++it;
    } else if (keep(it->first)) {
      it->second.seen = today;
      *changed = true;
      ++it;
    } else {
      freed.push_back(it->first);
      // erase gives the next iterator, so the loop continues without touching the removed node.
      it = hosts_.erase(it);
    }
  }
  if (!freed.empty()) *changed = true;
  return freed;
}

}  // namespace tovalin::relay
