/*
 * Keeps a 32-byte key in a file of the user's and seals credentials with it as printable text.
 * open_key_file reads the key or makes one, and the resulting SecretBox carries its own copy for
 * protect and unprotect. reveal_credential sits on top and also accepts values that were never
 * sealed. Key copies held in arrays here are wiped once they are no longer needed.
 */
#include "platform/secret.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "platform/data_dir.hpp"
#include "platform/private_file.hpp"
#include "tuq/base64.hpp"
#include "tuq/crypto.hpp"

namespace tuq {

namespace fs = std::filesystem;

namespace {

std::optional<SecretBox::Key> read_key(const fs::path& file) {
  // Never through a link, and never waiting on a fifo: only a plain file is a key.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  SecretBox::Key key{};
  uint8_t extra = 0;
  ssize_t n = ::read(fd, key.data(), key.size());
  // The extra one-byte read must hit the end of the file: 31 bytes fail the first test, 33 the
  // second, so only exactly 32 count as a key.
  bool ok = n == static_cast<ssize_t>(key.size()) && ::read(fd, &extra, 1) == 0;
  if (ok) ::fchmod(fd, 0600);
  ::close(fd);
  if (!ok) {
    sodium_memzero(key.data(), key.size());
    return std::nullopt;
  }
  return key;
}

// A fresh key written whole to a temporary file and renamed into place, so a reader never
// sees a short key file.
std::optional<SecretBox::Key> make_key(const fs::path& file) {
  SecretBox::Key key{};
  std::string bytes = random_bytes(key.size());
  std::copy(bytes.begin(), bytes.end(), key.begin());
  // write_atomic returns an error code that is false on success, hence the negation.
  const bool ok = !write_atomic(file, bytes);
  sodium_memzero(bytes.data(), bytes.size());
  if (!ok) {
    sodium_memzero(key.data(), key.size());
    return std::nullopt;
  }
  return key;
}

// Held over reading and making the key, so two threads of this process cannot both find no file
// and each make a key, the later replacing the earlier.
std::mutex key_mutex;

}  // namespace

// Every copy of a box has its own key array and wipes it here.
SecretBox::~SecretBox() { sodium_memzero(key_.data(), key_.size()); }

std::optional<SecretBox> SecretBox::open_key_file(const fs::path& file) {
  if (sodium_init() < 0) return std::nullopt;
  std::lock_guard lock(key_mutex);
  std::error_code ec;
  fs::path dir = file.parent_path();
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return std::nullopt;
    ::chmod(dir.c_str(), 0700);
  }
  auto key = read_key(file);
  // A missing file and one of the wrong length look the same here: a new key takes its place, and
  // text sealed under an earlier key no longer opens.
  if (!key) key = make_key(file);
  if (!key) return std::nullopt;
  SecretBox box(*key);
  sodium_memzero(key->data(), key->size());
  return box;
}

std::optional<SecretBox> SecretBox::open_default() {
  return open_key_file(app_config_dir() / "secret.key");
}

// A 5-byte value gives 24 + 16 + 5 = 45 bytes, 60 base64 characters and 67 with the prefix. The
// nonce is random for each call, so equal values give different texts; it must not repeat under
// one key.
std::string SecretBox::protect(std::string_view plain) const {
  std::string sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  randombytes_buf(out, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), out,
                        key_.data());
  return std::string(protected_prefix) + b64_encode(sealed, B64Alphabet::Standard, true);
}

std::optional<std::string> SecretBox::unprotect(std::string_view stored) const {
  if (!is_protected_text(stored)) return std::nullopt;
  auto sealed = b64_decode(stored.substr(protected_prefix.size()), B64Alphabet::Standard);
  // Guards the subtractions below from wrapping around. Exactly 40 bytes is valid and opens to an
  // empty value.
  if (!sealed || sealed->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
    return std::nullopt;
  }
  const auto* in = reinterpret_cast<const unsigned char*>(sealed->data());
  size_t cipher_len = sealed->size() - crypto_secretbox_NONCEBYTES;
  std::string plain(cipher_len - crypto_secretbox_MACBYTES, '\0');
  // The tag is verified before anything is decrypted, so a wrong key or a changed byte gives none
  // rather than garbage.
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                 in + crypto_secretbox_NONCEBYTES, cipher_len, in,
                                 key_.data()) != 0) {
    return std::nullopt;
  }
  return plain;
}

bool is_protected_text(std::string_view stored) { return stored.starts_with(protected_prefix); }

// A null `box` is fine for plain text and gives none for a protected one.
std::optional<std::string> reveal_credential(std::string_view stored, const SecretBox* box) {
  if (!is_protected_text(stored)) return std::string(stored);
  if (!box) return std::nullopt;
  return box->unprotect(stored);
}

}  // namespace tuq
