/*
 * Manages roles and their grants over one shared repository. Reads go straight through, so an
 * exception from the repository reaches the caller unchanged, while writes run inside MustWrite
 * with a message naming the failed operation. SaveRole and DeleteRole add logic of their own: an
 * existence check before an update, and a transaction around a delete. The grant methods forward
 * one repository call each.
 */
#include "server/sys/application/role_app.hpp"

#include "base/biz/assert.hpp"
#include "base/biz/must_write.hpp"
#include "base/model/operations.hpp"
#include "server/sys/domain/repository/role.hpp"

namespace application {

std::shared_ptr<IRole> Role;

namespace {

class roleApp final : public IRole {
 public:
  explicit roleApp(std::shared_ptr<repository::Role> repo) : repo_(std::move(repo)) {}

  model::PageJson GetPageList(const entity::Role& condition, const model::PageParam& pageParam,
                                const model::OrderBy& orderBy, const model::Match& match) override {
    return repo_->GetPageList(condition, pageParam, orderBy, match);
  }

  void SaveRole(entity::Role& role) override {
    // Checked before the write so that an unknown id gets its own message instead of the general
    // save failure. Id 0 skips the check, since the row is yet to be inserted.
    if (role.Id != 0) biz::IsTrue(repo_->GetById(role.Id, {"id"}).has_value(), "该角色不存在");
    MustWrite("保存角色失败", [&] {
      if (role.Id != 0) {
        repo_->UpdateById(role);
      } else {
        repo_->Insert(role);
      }
    });
  }

  void DeleteRole(std::uint64_t id) override {
    MustWrite("删除角色失败", [&] {
      // The role and its resource grants go together or not at all. The transaction sits inside
      // MustWrite, so an exception leaves the transaction first and is turned into the business
      // error afterwards.
      model::Transaction([&] {
        repo_->Delete(id);
        repo_->DeleteRoleResources(id);
      });
    });
  }

  std::vector<std::uint64_t> GetRoleResourceIds(std::uint64_t roleId) override {
    return repo_->GetRoleResourceIds(roleId);
  }

  void GetRoleResources(std::uint64_t roleId, vo::ResourceManageVOList& toEntity) override {
    repo_->GetRoleResources(roleId, toEntity);
  }

  void SaveRoleResource(entity::RoleResource& rr) override {
    MustWrite(kSaveRoleResources, [&] { repo_->SaveRoleResource(rr); });
  }

  void DeleteRoleResource(std::uint64_t roleId, std::uint64_t resourceId) override {
    MustWrite(kSaveRoleResources, [&] { repo_->DeleteRoleResource(roleId, resourceId); });
  }

  std::vector<std::uint64_t> GetAccountRoleIds(std::uint64_t accountId) override {
    return repo_->GetAccountRoleIds(accountId);
  }

  void SaveAccountRole(entity::AccountRole& ar) override {
    MustWrite(kSaveAccountRoles, [&] { repo_->SaveAccountRole(ar); });
  }

  void DeleteAccountRole(std::uint64_t accountId, std::uint64_t roleId) override {
    MustWrite(kSaveAccountRoles, [&] { repo_->DeleteAccountRole(accountId, roleId); });
  }

  void GetAccountRoles(std::uint64_t accountId, std::vector<vo::AccountRoleVO>& toEntity) override {
    repo_->GetAccountRoles(accountId, toEntity);
  }

 private:
  // Saving and deleting a grant share one message, as both are edits of the same set of grants.
  static constexpr const char* kSaveRoleResources = "保存角色资源失败";
  static constexpr const char* kSaveAccountRoles = "保存用户角色失败";

  std::shared_ptr<repository::Role> repo_;
};

}  // namespace

std::shared_ptr<IRole> NewRoleApp(std::shared_ptr<repository::Role> roleRepo) {
  return std::make_shared<roleApp>(std::move(roleRepo));
}

}  // namespace application
