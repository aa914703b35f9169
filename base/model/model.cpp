/*
 * Fills a record's audit members for saving; an Id of 0 marks a new record, the only kind given
 * creation data.
 */
#include "base/model/model.hpp"

namespace model {

void Model::SetBaseInfo(const LoginAccount* account) {
  const auto now = std::chrono::system_clock::now();
  const bool isNew = Id == 0;
  if (isNew) CreateTime = now;
  UpdateTime = now;
  if (account == nullptr) return;
  if (isNew) {
    CreatorId = account->Id;
    Creator = account->Username;
  }
  ModifierId = account->Id;
  Modifier = account->Username;
}

}  // namespace model
