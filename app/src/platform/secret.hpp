#pragma once
// Protection of the credentials kept in state.json: libsodium secretbox (XSalsa20-Poly1305)
// under a random 256-bit key that lives outside the data folder, readable by the user only.
//
// Stored text of a protected value: "tuqsb1:" followed by standard base64 (with padding) of
// the 24-byte nonce and then the secretbox output (16-byte tag, then the encrypted bytes).
// Any text without that prefix is an old plain value and is taken as it is.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tuq {

inline constexpr std::string_view protected_prefix = "tuqsb1:";

class SecretBox {
 public:
  using Key = std::array<uint8_t, 32>;

  explicit SecretBox(const Key& key) : key_(key) {}
  SecretBox(const SecretBox&) = default;
  SecretBox& operator=(const SecretBox&) = default;
  ~SecretBox();

  // The key in app_config_dir()/secret.key, made on first use (folder 0700, file 0600).
  // None when it can be neither read nor made.
  static std::optional<SecretBox> open_default();
  static std::optional<SecretBox> open_key_file(const std::filesystem::path& file);

  std::string protect(std::string_view plain) const;
  // The plain value; none when the text is not a protected value this key can open.
  std::optional<std::string> unprotect(std::string_view stored) const;

 private:
  Key key_;
};

bool is_protected_text(std::string_view stored);

// The value a stored credential stands for: a plain text as it is; a protected one opened with
// `box`; none when it cannot be opened (another user's or machine's file, a lost key).
std::optional<std::string> reveal_credential(std::string_view stored, const SecretBox* box);

}  // namespace tuq
