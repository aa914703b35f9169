/*
 * Turns a text into a printable sealed string under a 256-bit hex key and back again, with
 * OpenSSL's AES-256-GCM. Encrypt lays nonce, ciphertext and tag out in one buffer, encodes it and
 * puts the prefix in front; Decrypt undoes these steps in reverse and hands the text out only once
 * the tag has verified. Both parse the key first, so a malformed key is reported before a
 * malformed text. Failed OpenSSL calls become SecretError, and destructors wipe the key and free
 * the context on that path too.
 */
#include "base/utils/secret_box.hpp"

#include "base/utils/crypto_utils.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <vector>

namespace utils {
namespace {

constexpr std::string_view kPrefix = "enc:v1:";
constexpr std::size_t kKeyLen = 32, kNonceLen = 12, kTagLen = 16;

/// Key bytes, wiped when they go out of scope.
struct Key {
  std::array<unsigned char, kKeyLen> bytes{};
  Key() = default;
  // With copying deleted the bytes stay in one place, which is why parseKey fills the caller's Key
  // by reference.
  Key(const Key&) = delete;
  // A plain memset on a dying object may be optimised away; OPENSSL_cleanse is not.
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  unsigned char* data() { return bytes.data(); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void parseKey(std::string_view hex, Key& key) {
  if (hex.size() != kKeyLen * 2) throw SecretError("secret key must be 64 hex digits");
  for (std::size_t i = 0; i < kKeyLen; ++i) {
    const int hi = hexDigit(hex[2 * i]), lo = hexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) throw SecretError("secret key must be 64 hex digits");
    // The first digit is the high half: "a7" gives 10 << 4 | 7 = 167.
    key.bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
}

CipherCtx newCtx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) throw SecretError("cipher context allocation failed");
  return ctx;
}

std::string base64(const std::vector<unsigned char>& bytes) {
  // Each started group of 3 bytes takes 4 characters, so 28 bytes need 4 * (30 / 3) = 40. The NUL
  // that EVP_EncodeBlock adds falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::vector<unsigned char> unbase64(std::string_view text) {
  if (text.size() % 4 != 0) throw SecretError("sealed text is not valid base64");
  std::vector<unsigned char> out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw SecretError("sealed text is not valid base64");
  // EVP_DecodeBlock keeps the zero bytes that the padding stands for.
  std::size_t len = static_cast<std::size_t>(n);
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --len;
  out.resize(len);
  return out;
}

void check(int ok, const char* what) {
  if (ok != 1) throw SecretError(what);
}

}  // namespace

bool IsEncrypted(std::string_view text) { return text.substr(0, kPrefix.size()) == kPrefix; }

std::string Encrypt(std::string_view keyHex, std::string_view plain) {
  Key key;
  parseKey(keyHex, key);
  // GCM ciphertext is as long as its plaintext: "abc" needs 12 + 3 + 16 = 31 bytes.
  std::vector<unsigned char> out(kNonceLen + plain.size() + kTagLen);
  // GCM breaks down when a nonce repeats under one key, so a new one is drawn on each call.
  check(RAND_bytes(out.data(), kNonceLen), "random nonce generation failed");
  auto ctx = newCtx();
  check(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), out.data()), "encryption setup failed");
  int len = 0;
  check(EVP_EncryptUpdate(ctx.get(), out.data() + kNonceLen, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())),
        "encryption failed");
  int fin = 0;
  // Writes no further bytes in GCM but completes the tag, so it must run before the tag is
  // fetched.
  check(EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceLen + len, &fin), "encryption failed");
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, out.data() + kNonceLen + plain.size()),
        "encryption failed");
  return std::string(kPrefix) + base64(out);
}

std::string Decrypt(std::string_view keyHex, std::string_view text) {
  Key key;
  parseKey(keyHex, key);
  if (!IsEncrypted(text)) throw SecretError("text is not sealed");
  auto raw = unbase64(text.substr(kPrefix.size()));
  // An empty plaintext still leaves 28 bytes. The check also keeps the subtraction below from
  // wrapping around.
  if (raw.size() < kNonceLen + kTagLen) throw SecretError("sealed text is too short");
  const std::size_t cipherLen = raw.size() - kNonceLen - kTagLen;
  auto ctx = newCtx();
  check(EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), raw.data()), "decryption setup failed");
  std::string plain(cipherLen, '\0');
  int len = 0;
  check(EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, raw.data() + kNonceLen,
                          static_cast<int>(cipherLen)),
        "decryption failed");
  // The tag has to be set before the final step, which compares it.
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, raw.data() + kNonceLen + cipherLen),
        "decryption failed");
  int fin = 0;
  // Until this succeeds the bytes in plain are unverified and must not leave the function.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) != 1) {
    throw SecretError("sealed text does not open with this key (wrong key or altered text)");
  }
  return plain;
}

std::string NewKeyHex() {
  Key key;
  check(RAND_bytes(key.data(), kKeyLen), "random key generation failed");
  return ToHex(std::string_view(reinterpret_cast<const char*>(key.data()), kKeyLen));
}

}  // namespace utils
