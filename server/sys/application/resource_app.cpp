/*
 * Applies the rules for changing resources and hands plain reads straight to the repository. Save
 * and Delete check the stored rows first and end in a business error when a rule is broken; the
 * writes then run inside MustWrite, which carries the message for a failed write. The service
 * holds no state besides the shared repository.
 */
#include "server/sys/application/resource_app.hpp"

#include "base/biz/assert.hpp"
#include "base/biz/must_write.hpp"
#include "base/model/operations.hpp"
#include "server/sys/domain/repository/resource.hpp"

namespace application {

std::shared_ptr<IResource> Resource;

namespace {

class resourceApp final : public IResource {
 public:
  explicit resourceApp(std::shared_ptr<repository::Resource> repo) : repo_(std::move(repo)) {}

  void GetResourceList(const entity::Resource& condition, vo::ResourceManageVOList& toEntity,
                       const model::OrderBy& orderBy) override {
    repo_->GetResourceList(condition, toEntity, orderBy);
  }

  std::optional<entity::Resource> GetById(std::uint64_t id, const model::Columns& cols) override {
    return repo_->GetById(id, cols);
  }

  void Save(entity::Resource& resource) override {
    if (resource.Id != 0) {
      const auto stored = repo_->GetById(resource.Id, {"code"});
      biz::IsTrue(stored.has_value(), "该资源不存在");
      // An empty code leaves the stored one alone. An unchanged code must skip the check, because
      // the count would include this resource's own row and refuse the save.
      if (!resource.Code.empty() && stored->Code != resource.Code) checkCode(resource.Code);
      MustWrite("保存资源失败", [&] { repo_->UpdateById(resource); });
      return;
    }
    if (resource.Pid != 0)
      biz::IsTrue(repo_->GetById(static_cast<std::uint64_t>(resource.Pid), {"id"}).has_value(), "该父资源不存在");
    // Status 0 counts as not given here, so a new resource starts enabled.
    if (resource.Status == 0) resource.Status = entity::kResourceStatusEnable;
    checkCode(resource.Code);
    MustWrite("保存资源失败", [&] { repo_->Insert(resource); });
  }

  void Delete(std::uint64_t id) override {
    entity::Resource condition;
    // Children are the rows whose Pid is this id; deleting above them would leave them pointing at
    // a missing parent.
    condition.Pid = static_cast<std::int64_t>(id);
    vo::ResourceManageVOList children;
    repo_->GetResourceList(condition, children, {});
    biz::IsTrue(children.empty(), "请先删除该资源的所有子资源");
    MustWrite("删除资源失败", [&] {
      // One transaction for both deletes, so a failing second one does not leave grants to a
      // resource that is gone.
      model::Transaction([&] {
        repo_->DeleteById(id);
        repo_->DeleteRoleResources(id);
      });
    });
  }

  void GetAccountResources(std::uint64_t accountId, vo::AccountResourceVOList& toEntity) override {
    repo_->GetAccountResources(accountId, toEntity);
  }

  void GetAccountResources(std::uint64_t accountId, vo::ResourceManageVOList& toEntity) override {
    repo_->GetAccountResources(accountId, toEntity);
  }

 private:
  void checkCode(const std::string& code) {
    biz::IsTrue(code.find(',') == std::string::npos, "code不能包含','");
    biz::IsTrue(repo_->CountByCode(code) == 0, "该code已存在");
  }

  std::shared_ptr<repository::Resource> repo_;
};

}  // namespace

std::shared_ptr<IResource> NewResourceApp(std::shared_ptr<repository::Resource> resourceRepo) {
  return std::make_shared<resourceApp>(std::move(resourceRepo));
}

}  // namespace application
