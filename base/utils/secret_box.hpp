#pragma once
// Sealing secrets (stored SSH passwords) with AES-256-GCM.
//
// A sealed text is "enc:v1:" + base64(nonce[12] | ciphertext | tag[16]); every
// value gets a fresh random nonce. The key is 32 bytes written as 64 hex digits.
#include <stdexcept>
#include <string>
#include <string_view>

namespace utils {

struct SecretError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// True when the text carries the sealed-text prefix.
bool IsEncrypted(std::string_view text);
/// Seals plain; throws SecretError for a malformed key.
std::string Encrypt(std::string_view keyHex, std::string_view plain);
/// Opens a sealed text; throws SecretError for a malformed key or text, a
/// wrong key or a text that was altered.
std::string Decrypt(std::string_view keyHex, std::string_view text);
/// A new random key as 64 hex digits.
std::string NewKeyHex();

}  // namespace utils
