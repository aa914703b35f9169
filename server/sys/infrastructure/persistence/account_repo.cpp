#include "server/sys/infrastructure/persistence/account_repo.hpp"

namespace persistence {

std::shared_ptr<repository::Account> AccountDao;

namespace {

class accountRepo final : public repository::Account {
 public:
  void GetAccount(entity::Account& condition, const model::Columns& cols) override {
    // Both columns are compared even when empty, which a condition record
    // would skip: an empty user name must never match by the password alone.
    const auto& names = model::ColumnsOf<entity::Account>().Names;
    std::string select;
    for (const auto& c : cols.empty() ? names.Columns : names.Resolve(cols))
      select += (select.empty() ? "`" : ",`") + c + "`";
    const auto sql = "SELECT " + select + " FROM `" + model::TableName<entity::Account>() +
                     "` WHERE `username` = ? AND `password` = ? ORDER BY `id` LIMIT 1";
    std::vector<entity::Account> rows;
    model::GetListBySql2Model(sql, rows, condition.Username, condition.Password);
    if (rows.empty()) throw model::NotFoundError();
    condition = std::move(rows.front());
  }

  model::PageResult GetPageList(const entity::Account& condition, const model::PageParam& pageParam,
                                std::vector<vo::AccountManageVO>& toEntity, const model::OrderBy& orderBy) override {
    return model::GetPage(pageParam, condition, toEntity, orderBy);
  }
};

}  // namespace

std::shared_ptr<repository::Account> NewAccountRepo() { return std::make_shared<accountRepo>(); }

}  // namespace persistence
