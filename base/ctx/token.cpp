#include "base/ctx/token.hpp"

#include "base/biz/assert.hpp"
#include "base/config/config.hpp"
#include "base/ctx/permission_handler.hpp"
#include "base/global/global.hpp"

#include <boost/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>

namespace ctx {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Base64UrlEncode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const auto n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                   static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (const auto rest = in.size() - i; rest > 0) {
    unsigned n = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    if (rest == 2) out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

std::optional<std::string> Base64UrlDecode(std::string_view in) {
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char ch : in) {
    const auto p = kAlphabet.find(ch);
    if (p == std::string_view::npos) return std::nullopt;
    buf = (buf << 6) | static_cast<unsigned>(p);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xff);
    }
  }
  return out;
}

// A context per thread with the algorithm and digest looked up once (the
// one-shot HMAC() looks both up on every call, which costs more than the MAC
// of a token); each call sets the key anew.
EVP_MAC_CTX* hmacSha256Context() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  thread_local const std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx = [] {
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> c(mac ? EVP_MAC_CTX_new(mac) : nullptr, EVP_MAC_CTX_free);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (c && !EVP_MAC_CTX_set_params(c.get(), params)) c.reset();
    return c;
  }();
  return ctx.get();
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  std::size_t len = 0;
  EVP_MAC_CTX* ctx = hmacSha256Context();
  static const unsigned char noKey = 0;  // a null key would mean "the previous key"
  const auto* k = key.empty() ? &noKey : reinterpret_cast<const unsigned char*>(key.data());
  if (ctx == nullptr || !EVP_MAC_init(ctx, k, key.size(), nullptr) ||
      !EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) ||
      !EVP_MAC_final(ctx, mac.data(), &len, mac.size()))
    throw std::runtime_error("HMAC-SHA-256 failed");
  return std::string(reinterpret_cast<const char*>(mac.data()), len);
}

// The id claim as an account id: a whole number from 0 to 2^64 - 1, also when
// written with a fraction part or an exponent (5.0, 5e0); nothing otherwise.
std::optional<std::uint64_t> unsignedId(const boost::json::value& id) {
  if (id.is_uint64()) return id.get_uint64();
  if (id.is_int64()) {
    if (id.get_int64() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(id.get_int64());
  }
  const double d = id.get_double();
  // 2^64 is the first double past the range; NaN and infinities fail too.
  if (!(d >= 0 && d < 18446744073709551616.0) || std::trunc(d) != d) return std::nullopt;
  return static_cast<std::uint64_t>(d);
}

const std::string& ConfiguredKey() {
  const auto& cfg = global::Config;
  if (!cfg || !cfg->Server || cfg->Server->JwtKey.empty()) throw std::runtime_error("no jwt-key configured");
  return cfg->Server->JwtKey;
}

}  // namespace

std::string SignToken(std::string_view key, std::uint64_t userId, std::string_view username,
                      std::chrono::system_clock::time_point now) {
  if (key.empty()) throw std::runtime_error("empty signing key");
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch() + kTokenLifetime).count();
  const auto issuedMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // iat with its milliseconds, written plainly (a double would come out with
  // an exponent), so that tokens ended within a second are told from those
  // issued after.
  char iat[32];
  std::snprintf(iat, sizeof iat, "%lld.%03lld", static_cast<long long>(issuedMs / 1000),
                static_cast<long long>(issuedMs % 1000));
  const std::string claims = R"({"exp":)" + std::to_string(exp) + R"(,"iat":)" + iat + R"(,"id":)" +
                             std::to_string(userId) + R"(,"username":)" +
                             boost::json::serialize(boost::json::value(boost::json::string_view(username))) + "}";
  const std::string signingInput =
      Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64UrlEncode(claims);
  return signingInput + "." + Base64UrlEncode(HmacSha256(key, signingInput));
}

namespace {

// A token that verified, with its exp; nothing for any other text.
struct Checked {
  VerifiedToken Token;
  double Expires = 0;  // exp, seconds since the epoch
};

bool expired(double exp, std::chrono::system_clock::time_point now) {
  return exp < static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
}

std::optional<Checked> check(std::string_view key, std::string_view token, std::chrono::system_clock::time_point now) {
  if (key.empty() || token.empty()) return std::nullopt;
  const auto d1 = token.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  const auto d2 = token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) return std::nullopt;
  const auto header = Base64UrlDecode(token.substr(0, d1));
  const auto payload = Base64UrlDecode(token.substr(d1 + 1, d2 - d1 - 1));
  const auto signature = Base64UrlDecode(token.substr(d2 + 1));
  if (!header || !payload || !signature) return std::nullopt;

  boost::system::error_code ec;
  const auto h = boost::json::parse(*header, ec);
  if (ec || !h.is_object()) return std::nullopt;
  const auto* alg = h.as_object().if_contains("alg");
  if (!alg || !alg->is_string() || alg->get_string() != "HS256") return std::nullopt;

  const auto expected = HmacSha256(key, token.substr(0, d2));
  if (signature->size() != expected.size() || CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0)
    return std::nullopt;

  const auto p = boost::json::parse(*payload, ec);
  if (ec || !p.is_object()) return std::nullopt;
  const auto& claims = p.as_object();
  const auto* exp = claims.if_contains("exp");
  const auto* id = claims.if_contains("id");
  const auto* username = claims.if_contains("username");
  if (!exp || !exp->is_number() || !id || !id->is_number() || !username || !username->is_string()) return std::nullopt;
  if (expired(exp->to_number<double>(), now)) return std::nullopt;
  const auto accountId = unsignedId(*id);
  if (!accountId) return std::nullopt;
  VerifiedToken verified;
  verified.Account.Id = *accountId;
  verified.Account.Username = std::string(username->get_string());
  // Only this signer's own tokens get here; a token of an earlier version,
  // without iat, counts as issued at the start of its exp's second less the
  // lifetime. An absurd value still must not overflow.
  const auto* iat = claims.if_contains("iat");
  if (iat && !iat->is_number()) return std::nullopt;
  const double issuedMs = iat ? std::round(iat->to_number<double>() * 1000)
                              : (std::floor(exp->to_number<double>()) - static_cast<double>(kTokenLifetime.count())) * 1000;
  verified.IssuedAt = !(issuedMs > 0) ? 0
                      : issuedMs < 9.0e18 ? static_cast<std::int64_t>(issuedMs)
                                          : std::numeric_limits<std::int64_t>::max();
  return Checked{std::move(verified), exp->to_number<double>()};
}

// The last tokens this thread verified, by key and text: a browser sends the
// same token with every request, and the answer for a given key and text
// only changes when the token expires, which a hit checks again.
class RecentTokens {
 public:
  std::optional<VerifiedToken> Verify(std::string_view key, std::string_view token,
                                      std::chrono::system_clock::time_point now) {
    for (const auto& e : entries_) {
      if (e.TokenText == token && e.Key == key && !e.TokenText.empty()) {
        if (expired(e.Result.Expires, now)) return std::nullopt;
        return e.Result.Token;
      }
    }
    auto checked = check(key, token, now);
    if (!checked) return std::nullopt;
    auto& slot = entries_[next_];
    next_ = (next_ + 1) % entries_.size();
    slot = Entry{std::string(key), std::string(token), *checked};
    return std::move(checked->Token);
  }

 private:
  struct Entry {
    std::string Key;
    std::string TokenText;
    Checked Result;
  };
  std::array<Entry, 8> entries_;
  std::size_t next_ = 0;
};

}  // namespace

std::optional<VerifiedToken> VerifyToken(std::string_view key, std::string_view token,
                                         std::chrono::system_clock::time_point now) {
  auto checked = check(key, token, now);
  if (!checked) return std::nullopt;
  return std::move(checked->Token);
}

std::optional<VerifiedToken> VerifyRecentToken(std::string_view key, std::string_view token,
                                               std::chrono::system_clock::time_point now) {
  thread_local RecentTokens recent;
  return recent.Verify(key, token, now);
}

std::string CreateToken(std::uint64_t userId, const std::string& username) {
  try {
    const auto after = std::chrono::system_clock::time_point(
        std::chrono::milliseconds(permissionCodeRegistry().TokenFloor(userId) + 1));
    return SignToken(ConfiguredKey(), userId, username, std::max(std::chrono::system_clock::now(), after));
  } catch (...) {
    biz::ErrIsNil(std::current_exception(), "token创建失败");
    throw;
  }
}

VerifiedToken ParseToken(std::string_view tokenStr) {
  if (tokenStr.empty()) throw std::runtime_error("empty token");
  auto verified = VerifyRecentToken(ConfiguredKey(), tokenStr);
  if (!verified) throw std::runtime_error("invalid token");
  return *verified;
}

}  // namespace ctx
