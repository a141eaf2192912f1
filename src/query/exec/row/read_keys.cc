/*
 * Recurses through an expression to collect the property keys read from one variable, giving up
 * with false as soon as the variable might be read in some other way. The answer of each
 * subexpression is combined with &&, so one doubtful part makes the whole doubtful.
 */
#include "query/exec/row/read_keys.h"

#include <type_traits>
#include <variant>

namespace zorbel {

// On false, keys may already hold what was found before the doubtful part, so its content is
// complete only when the result is true.
bool property_keys_read(const Expr& expr, const std::string& variable, std::set<std::string>& keys) {
  auto read = [&](const Expr& e) { return property_keys_read(e, variable, keys); };
  return std::visit(
      [&](const auto& k) -> bool {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, expr::Literal> || std::is_same_v<T, expr::Parameter>) {
          return true;
        } else if constexpr (std::is_same_v<T, expr::Variable>) {
          // The variable on its own may expose all its properties; another variable reads nothing
          // of this one.
          return k.name.name != variable;
        } else if constexpr (std::is_same_v<T, expr::Property>) {
          const auto* object = k.access->object.template as<expr::Variable>();
          if (object != nullptr && object->name.name == variable) {
            keys.insert(k.access->key.name);
            return true;
          }
          // The object is not the variable itself: for n.address.city the recursion meets
          // n.address and adds address, and for m.age it meets m, which adds no key.
          return read(k.access->object);
        } else if constexpr (std::is_same_v<T, expr::Index>) {
          return read(*k.expr) && read(*k.index);
        } else if constexpr (std::is_same_v<T, expr::Slice>) {
          return read(*k.expr) && (!k.start || read(**k.start)) && (!k.end || read(**k.end));
        } else if constexpr (std::is_same_v<T, expr::Unary>) {
          return read(*k.operand);
        } else if constexpr (std::is_same_v<T, expr::IsNull>) {
          return read(*k.expr);
        } else if constexpr (std::is_same_v<T, expr::Binary> || std::is_same_v<T, expr::In> ||
                             std::is_same_v<T, expr::StringOp>) {
          return read(*k.lhs) && read(*k.rhs);
        } else if constexpr (std::is_same_v<T, expr::Between>) {
          return read(*k.expr) && read(*k.low) && read(*k.high);
        } else if constexpr (std::is_same_v<T, expr::FunctionCall>) {
          for (const Expr& a : k.args) {
            if (!read(a)) return false;
          }
          return true;
        } else if constexpr (std::is_same_v<T, expr::Case>) {
          if (k.operand && !read(**k.operand)) return false;
          for (const CaseBranch& b : k.branches) {
            if (!read(b.when) || !read(b.then)) return false;
          }
          return !k.else_expr || read(**k.else_expr);
        } else if constexpr (std::is_same_v<T, expr::List>) {
          for (const Expr& item : k.items) {
            if (!read(item)) return false;
          }
          return true;
        } else if constexpr (std::is_same_v<T, expr::Map>) {
          for (const MapEntry& entry : k.map.entries) {
            if (!read(entry.value)) return false;
          }
          return true;
        } else {
          // Forms without a branch above answer false, so a newly added kind of expression stays
          // on the cautious side until it is handled.
          return false;
        }
      },
      expr.kind);
}

}  // namespace zorbel
