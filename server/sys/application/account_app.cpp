#include "server/sys/application/account_app.hpp"

#include "server/sys/domain/repository/account.hpp"

namespace application {

std::shared_ptr<IAccount> Account;

namespace {

class accountApp final : public IAccount {
 public:
  explicit accountApp(std::shared_ptr<repository::Account> repo) : repo_(std::move(repo)) {}

  void GetAccount(entity::Account& condition, const model::Columns& cols) override {
    repo_->GetAccount(condition, cols);
  }

  model::PageResult GetPageList(const entity::Account& condition, const model::PageParam& pageParam,
                                std::vector<vo::AccountManageVO>& toEntity, const model::OrderBy& orderBy) override {
    return repo_->GetPageList(condition, pageParam, toEntity, orderBy);
  }

 private:
  std::shared_ptr<repository::Account> repo_;
};

}  // namespace

std::shared_ptr<IAccount> NewAccountApp(std::shared_ptr<repository::Account> accountRepo) {
  return std::make_shared<accountApp>(std::move(accountRepo));
}

}  // namespace application
