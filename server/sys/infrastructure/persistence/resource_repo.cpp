/*
 * Maps resource operations onto the model helpers, adding its own SQL for the resources an account
 * receives through its roles and for counting codes. Grants live in a separate table, so removing
 * a resource and removing its grants are two separate calls.
 */
#include "server/sys/infrastructure/persistence/resource_repo.hpp"

#include "server/sys/domain/entity/role.hpp"

namespace persistence {

std::shared_ptr<repository::Resource> ResourceDao;

namespace {

// The enabled resources granted to at least one enabled role of the account.
constexpr std::string_view kAccountResourcesSql =
    "SELECT m.id, m.pid, m.weight, m.name, m.code, m.meta, m.type, m.status FROM t_resource m WHERE m.status = 1 AND "
    "m.id IN (SELECT DISTINCT(rmb.resource_id) FROM t_account_role p JOIN t_role r ON p.role_Id = r.id AND "
    "p.account_id = ? AND r.status = 1 JOIN t_role_resource rmb ON rmb.role_id = r.id)ORDER BY m.pid ASC, m.weight "
    "ASC";

constexpr std::string_view kCountByCodeSql = "SELECT COUNT(*) AS total FROM t_resource WHERE code = ?";

// The list helper fills records, so even a single number needs a row type. Describing the struct
// lets generic code find Total, which pairs with the alias total in the query.
struct countRow {
  std::int64_t Total = 0;
};
BOOST_DESCRIBE_STRUCT(countRow, (), (Total))

class resourceRepo final : public repository::Resource {
 public:
  void GetResourceList(const entity::Resource& condition, vo::ResourceManageVOList& toEntity,
                       const model::OrderBy& orderBy) override {
    model::ListByOrder(condition, toEntity, orderBy);
  }

  std::optional<entity::Resource> GetById(std::uint64_t id, const model::Columns& cols) override {
    return model::FindById<entity::Resource>(id, cols);
  }

  // Both overloads run the same statement and differ in the record type they fill. The grants are
  // tested with IN, so a resource granted by two roles still comes out once.
  void GetAccountResources(std::uint64_t accountId, vo::AccountResourceVOList& toEntity) override {
    model::GetListBySql2Model(kAccountResourcesSql, toEntity, accountId);
  }

  void GetAccountResources(std::uint64_t accountId, vo::ResourceManageVOList& toEntity) override {
    model::GetListBySql2Model(kAccountResourcesSql, toEntity, accountId);
  }

  // Uses its own SQL because a condition record skips empty members, and an empty code has to be
  // compared like any other.
  std::int64_t CountByCode(const std::string& code) override {
    std::vector<countRow> rows;
    model::GetListBySql2Model(kCountByCodeSql, rows, code);
    return rows.empty() ? 0 : rows.front().Total;
  }

  void Insert(entity::Resource& resource) override { model::Insert(resource); }

  std::uint64_t UpdateById(const entity::Resource& resource) override { return model::UpdateById(resource); }

  // The blank record supplies the type, the id picks the row. Grants that name the resource are
  // left to DeleteRoleResources.
  void DeleteById(std::uint64_t id) override { model::DeleteById(entity::Resource{}, id); }

  void DeleteRoleResources(std::uint64_t resourceId) override {
    // With just the resource id set, the condition covers its grants to all roles.
    entity::RoleResource condition;
    condition.ResourceId = resourceId;
    model::DeleteByCondition(condition);  // an id of 0 is refused
  }
};

}  // namespace

std::shared_ptr<repository::Resource> NewResourceRepo() { return std::make_shared<resourceRepo>(); }

}  // namespace persistence
