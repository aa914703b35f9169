#pragma once
// Table and column names of stored records.
//
// A stored record declares its table with MODEL_TABLE(Type) right after its
// BOOST_DESCRIBE_STRUCT, in the record's own namespace:
//
//   struct Account : model::Model { std::string Username; ... };
//   BOOST_DESCRIBE_STRUCT(Account, (model::Model), (Username, Password, Status))
//   MODEL_TABLE(Account)
//
// The table is "t_" and the type's name in snake case (t_account); a column is
// its member's name in snake case (CreateTime -> create_time).
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

/// Names the table of a record type. The operations find the function by
/// argument-dependent lookup, so the macro belongs next to the record; it
/// matches the exact type only (a derived record names no table).
#define MODEL_TABLE(Type) \
  [[maybe_unused]] inline constexpr std::string_view ModelTypeName(std::type_identity<Type>) { return #Type; }

namespace model {

/// "_" before every capital letter but the first, all letters lowered.
std::string SnakeCase(std::string_view name);

/// A type that MODEL_TABLE has named.
template <class T>
concept Table = requires { { ModelTypeName(std::type_identity<T>{}) } -> std::convertible_to<std::string_view>; };

/// "t_" followed by the snake-case type name (without namespace qualifiers).
std::string TableNameOf(std::string_view typeName);

template <Table T>
const std::string& TableName() {
  static const std::string name = TableNameOf(ModelTypeName(std::type_identity<T>{}));
  return name;
}

}  // namespace model
