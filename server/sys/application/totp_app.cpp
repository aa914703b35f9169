/*
 * Runs the life of a second factor: Setup stores a sealed pending secret, Enable confirms it with
 * a code and hands out recovery codes, Verify uses up a code, and Disable or Reset removes the
 * factor. Each operation on one account works from the stored row. Writes that could race with
 * another request are conditional in the repository, and their boolean result decides the outcome.
 * Taken time steps are also marked in the permission code registry.
 */
#include "server/sys/application/totp_app.hpp"

#include "base/biz/assert.hpp"
#include "base/biz/must_write.hpp"
#include "base/config/config.hpp"
#include "base/ctx/permission_handler.hpp"
#include "base/global/global.hpp"
#include "base/utils/crypto_utils.hpp"
#include "base/utils/secret_box.hpp"
#include "base/utils/totp.hpp"
#include "server/sys/domain/repository/account_totp.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>

namespace application {

std::shared_ptr<ITotp> Totp;

namespace {

constexpr int kRecoveryCodes = 10;
// Seven random bytes are 56 bits, which base32 spells in 12 characters of 5 bits; the first 10 are
// kept.
constexpr std::size_t kRecoveryCodeChars = 10;  // 50 random bits each
// A used step's mark outlives every window that still accepts it.
constexpr std::chrono::seconds kUsedMarkLifetime{4 * utils::kTotpStepSeconds};

const std::string kReadFailed = "读取两步验证信息失败";
const std::string kWriteFailed = "保存两步验证信息失败";
const std::string kWrongCode = "验证码错误";

// Needs global::Config to be loaded before the first call. Changing the key makes the secrets
// already stored unreadable.
const std::string& secretKey() { return global::Config->Server->SecretKey; }

std::int64_t currentStep() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return utils::TotpStep(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// Tells the two sorts of code apart by shape: a recovery code has 10 characters once normalised,
// so six digits can't be one. It also guards matchingStep, which relies on the code's length.
bool isTotpCode(const std::string& code) {
  return code.size() == static_cast<std::size_t>(utils::kTotpDigits) &&
         std::all_of(code.begin(), code.end(), [](unsigned char c) { return std::isdigit(c); });
}

/// The step in the drift window (one step either way) whose code is `code`.
std::optional<std::int64_t> matchingStep(const std::string& sealedSecret, const std::string& code) {
  const auto key = utils::Base32Decode(utils::Decrypt(secretKey(), sealedSecret));
  if (!key) return std::nullopt;
  const auto now = currentStep();
  for (std::int64_t step = now - 1; step <= now + 1; ++step) {
    const auto expected = utils::TotpCode(*key, step);
    // Compares in constant time, so the duration does not tell how many leading digits were right.
    // It reads expected.size() bytes of code, so callers must have passed the code through
    // isTotpCode.
    if (CRYPTO_memcmp(expected.data(), code.data(), expected.size()) == 0) return step;
  }
  return std::nullopt;
}

/// A recovery code as it is digested: lower case, without blanks and dashes.
std::string normalRecoveryCode(const std::string& code) {
  std::string out;
  for (const unsigned char c : code)
    if (c != '-' && c != ' ') out += static_cast<char>(std::tolower(c));
  return out;
}

std::string newRecoveryCode() {
  auto text = utils::Base32Encode(utils::RandomBytes(7)).substr(0, kRecoveryCodeChars);
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.substr(0, kRecoveryCodeChars / 2) + "-" + text.substr(kRecoveryCodeChars / 2);
}

/// The user name as one path segment of a URL.
std::string urlSegment(const std::string& text) {
  // Works byte by byte, so a UTF-8 character becomes several escapes. A blank (0x20) gives %20:
  // the high four bits pick 2, the low four 0.
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

class totpApp final : public ITotp {
 public:
  explicit totpApp(std::shared_ptr<repository::AccountTotp> repo) : repo_(std::move(repo)) {}

  bool IsActive(std::uint64_t accountId) override {
    const auto t = get(accountId);
    return t && t->Active;
  }

  std::vector<std::uint64_t> ActiveAccountIds() override {
    std::vector<std::uint64_t> ids;
    MustWrite(kReadFailed, [&] { ids = repo_->ActiveAccountIds(); });
    return ids;
  }

  TotpSecret Setup(std::uint64_t accountId, const std::string& username) override {
    // Checked before a secret is made, as it could not be sealed without a key.
    biz::IsTrue(!secretKey().empty(), "server.secret-key 未配置, 两步验证密钥无法加密保存");
    const auto secret = utils::Base32Encode(utils::RandomBytes(utils::kTotpKeyBytes));
    const auto sealed = utils::Encrypt(secretKey(), secret);
    bool saved = false;
    MustWrite(kWriteFailed, [&] { saved = repo_->SavePending(accountId, sealed); });
    biz::IsTrue(saved, "两步验证已开启, 请先关闭");
    // The plain secret leaves the service here; the repository received just the sealed form.
    return {secret, "otpauth://totp/Korvane:" + urlSegment(username) + "?secret=" + secret + "&issuer=Korvane"};
  }

  std::vector<std::string> Enable(std::uint64_t accountId, const std::string& code) override {
    const auto t = get(accountId);
    biz::IsTrue(t.has_value(), "请先生成两步验证密钥");
    biz::IsTrue(!t->Active, "两步验证已开启");
    // Text of another shape, a recovery code included, ends as a wrong code.
    const auto step = isTotpCode(code) ? matchingStep(t->Secret, code) : std::nullopt;
    biz::IsTrue(step.has_value(), kWrongCode);
    std::vector<std::string> codes, hashes;
    for (int i = 0; i < kRecoveryCodes; ++i) {
      codes.push_back(newRecoveryCode());
      // The digest is taken of the normalised form, so the user may later type the code in upper
      // case or without the dash.
      hashes.push_back(utils::Sha256Hex(normalRecoveryCode(codes.back())));
    }
    bool activated = false;
    // The secret read above goes along as a condition, so a Setup running in between makes this
    // fail rather than activate a secret the code never confirmed. The step is stored as taken, so
    // the confirming code can't be used again to sign in.
    MustWrite(kWriteFailed, [&] { activated = repo_->Activate(accountId, t->Secret, hashes, *step); });
    // Another setup replaced the secret meanwhile: this code was for the old one.
    biz::IsTrue(activated, "两步验证密钥已更换, 请重新扫码");
    return codes;
  }

  bool Verify(std::uint64_t accountId, const std::string& code) override {
    const auto t = get(accountId);
    if (!t || !t->Active) return false;
    bool ok = false;
    MustWrite(kWriteFailed, [&] { ok = isTotpCode(code) ? takeCode(*t, code) : takeRecoveryCode(*t, code); });
    return ok;
  }

  void Disable(std::uint64_t accountId, const std::string& code) override {
    // Asked separately because Verify answers a plain false both for an inactive factor and for a
    // wrong code. Verify then uses the code up before the row is deleted.
    biz::IsTrue(IsActive(accountId), "该账号未开启两步验证");
    biz::IsTrue(Verify(accountId, code), kWrongCode);
    MustWrite(kWriteFailed, [&] { repo_->Delete(accountId); });
  }

  void Reset(std::uint64_t accountId, const model::LoginAccount& by) override {
    // An administrator's own factor has to go through Disable, which demands a code.
    biz::IsTrue(accountId != by.Id, "不能重置自己的两步验证, 请使用关闭两步验证");
    bool removed = false;
    MustWrite(kWriteFailed, [&] { removed = repo_->Delete(accountId); });
    biz::IsTrue(removed, "该账号未开启两步验证");
  }

 private:
  // Reads use MustWrite as well, so a database failure becomes a business error and is not
  // mistaken for an account without a second factor.
  std::optional<entity::AccountTotp> get(std::uint64_t accountId) {
    std::optional<entity::AccountTotp> t;
    MustWrite(kReadFailed, [&] { t = repo_->Get(accountId); });
    return t;
  }

  // A code of the window not taken before: its step must be later than the
  // last one taken, and is marked where every instance sees it.
  bool takeCode(const entity::AccountTotp& t, const std::string& code) {
    const auto step = matchingStep(t.Secret, code);
    // With LastStep 100 and the clock at step 101, the window is 100 to 102: the code of 100 is
    // refused, those of 101 and 102 pass. Once 102 is taken, 101 is refused too.
    if (!step || *step <= t.LastStep) return false;
    const auto mark = "totp-used:" + std::to_string(t.AccountId) + ":" + std::to_string(*step);
    // The row was read earlier, so two requests may both get this far with one code; AddOnce lets
    // the first through. TakeStep then repeats the comparison against the row as stored now.
    if (!ctx::permissionCodeRegistry().AddOnce(mark, kUsedMarkLifetime)) return false;
    return repo_->TakeStep(t.AccountId, *step);
  }

  bool takeRecoveryCode(const entity::AccountTotp& t, const std::string& code) {
    const auto normal = normalRecoveryCode(code);
    if (normal.size() != kRecoveryCodeChars) return false;
    const auto hash = utils::Sha256Hex(normal);
    auto rest = t.RecoveryHashes;
    const auto it = std::find(rest.begin(), rest.end(), hash);
    if (it == rest.end()) return false;
    rest.erase(it);
    // Swaps the list only if it still equals the one read, so of two requests using the same
    // recovery code one gets false. The loser of two different codes is refused as well, but its
    // code stays unused.
    return repo_->ReplaceRecoveryHashes(t.AccountId, t.RecoveryHashes, rest);
  }

  std::shared_ptr<repository::AccountTotp> repo_;
};

}  // namespace

std::shared_ptr<ITotp> NewTotpApp(std::shared_ptr<repository::AccountTotp> repo) {
  return std::make_shared<totpApp>(std::move(repo));
}

}  // namespace application
