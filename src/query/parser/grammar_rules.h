// The grammar's rules, declared for the files that define them: the entry
// points, queries and clauses (grammar.cc), expressions and the patterns
// inside them (grammar_expressions.cc), and tokens and faults
// (grammar_faults.cc). Only those files include this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/parser/ast.h"
#include "query/parser/diagnostics.h"
#include "query/parser/grammar.h"
#include "query/parser/parser.h"
#include "query/parser/token.h"

// Stack use: nesting in the query text becomes recursion here, so the
// functions on the recursive paths keep their frames small. They build nodes
// in place through out-parameters, report success as a bool and leave the
// one fault in `Grammar::error_`; the texts of faults are built in separate
// cold functions.
//
// Each rule used by one file only is declared `inline` below and defined in
// that file, so the compiler may fold it into its callers there. The
// recursive expression path, with the pattern rules it reaches, is one file
// so that its rules are compiled together. The steps from one nesting level
// to the next (atom, primary, a parenthesised expression, postfix operators)
// are always folded into `expr` in optimised builds, which keeps one level's
// frames small whatever the compiler's own inlining choices.
#define ZORBEL_COLD [[gnu::cold, gnu::noinline]]
#define ZORBEL_NOINLINE [[gnu::noinline]]
#if defined(__OPTIMIZE__)
#define ZORBEL_INLINE [[gnu::always_inline]] inline
#else
#define ZORBEL_INLINE inline
#endif

namespace zorbel::grammar {

inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A plain (not backtick-quoted) identifier token whose text is `word` in any
// letter case.
inline bool is_word_token(const Token* t, std::string_view word) {
  return t && t->kind == TokenKind::Identifier && iequals(t->text(), word);
}

// The height of an expression tree: 1 for a leaf, one more than its highest
// child otherwise. The functions that build expressions report the height of
// what they built through an out-parameter (for patterns and maps: the
// height of the highest expression inside).
using Height = uint32_t;

// The state of a comparison chain being folded by Grammar::expr.
struct Chain {
  bool active = false;  // the left operand is a comparison (chain) built here
  Height last_rhs = 0;  // height of the right operand of its last comparison
};

// One parse: the cursor, the fault, the depth of expression nesting. It is
// internal to the engine, so calls between the files bind directly.
class [[gnu::visibility("hidden")]] Grammar {
 public:
  explicit Grammar(Parser& p) : p_(p) {}

  ParseError take_error() { return std::move(*error_); }

  // ---- queries, clauses, the top of a pattern (grammar.cc) ------------------

  inline bool query(Query& q);
  inline bool single_query(SingleQuery& sq);
  inline bool clause(Clause& c);
  inline bool pattern_list(std::vector<Pattern>& patterns);
  ZORBEL_NOINLINE inline bool match(Clause& c, bool optional);
  static inline bool has_var_length(const PatternChain& chain);
  ZORBEL_NOINLINE inline bool return_clause(Clause& c);
  ZORBEL_NOINLINE inline bool with_clause(Clause& c);
  inline bool projection(Clause& c, bool& distinct, std::vector<ProjectionItem>& items,
                         std::vector<SortItem>& order_by, std::optional<Expr>& skip,
                         std::optional<Expr>& limit);
  ZORBEL_NOINLINE inline bool unwind(Clause& c);
  ZORBEL_NOINLINE inline bool create(Clause& c);
  ZORBEL_NOINLINE inline bool merge(Clause& c);
  ZORBEL_NOINLINE inline bool set_clause(Clause& c);
  inline bool set_items(std::vector<SetItem>& items);
  inline bool property_target(PropertyAccess& target, Identifier& var);
  ZORBEL_NOINLINE inline bool set_item(SetItem& item);
  ZORBEL_NOINLINE inline bool remove_clause(Clause& c);
  ZORBEL_NOINLINE inline bool remove_item(RemoveItem& item);
  ZORBEL_NOINLINE inline bool delete_clause(Clause& c);
  inline bool projection_item(ProjectionItem& item);
  inline bool sort_item(SortItem& item);
  ZORBEL_NOINLINE inline bool pattern_part(Pattern& pat);

  bool label_list(std::vector<Identifier>& labels) {
    while (p_.accept(TokenKind::Colon)) {
      if (!identifier(labels.emplace_back())) return false;
    }
    return true;
  }

  // ---- expressions (grammar_expressions.cc) ---------------------------------

  bool expr0(Expr& out) {
    Height h = 0;
    return expr(0, out, h);
  }

  bool expr(uint8_t min_power, Expr& out, Height& h);
  ZORBEL_NOINLINE inline bool infix(Expr& lhs, Height& h, TokenKind k, uint8_t right_power, Chain& chain);
  static inline const Expr& last_comparison_rhs(const Expr& chain);
  ZORBEL_INLINE bool atom(Expr& out, Height& h);
  ZORBEL_NOINLINE inline bool prefix(Expr& out, Height& h);
  ZORBEL_INLINE bool primary(Expr& out, Height& h);
  ZORBEL_NOINLINE inline void simple_atom(Expr& out);
  ZORBEL_NOINLINE inline bool map_atom(Expr& out, Height& h);
  inline bool name_atom(Expr& out, Height& h);
  ZORBEL_NOINLINE inline bool exists_call(Expr& out, Span word, Height& h);
  ZORBEL_NOINLINE inline bool dotted_name(Expr& out, Identifier first, Height& h);
  ZORBEL_NOINLINE inline bool function_call(Expr& out, std::vector<Identifier> parts, Height& h);
  static inline Expr property(Expr object, Identifier key);
  ZORBEL_NOINLINE inline bool case_expr(Expr& out, Height& h);
  inline bool paren_starts_pattern() const;
  ZORBEL_INLINE bool paren_atom(Expr& out, Height& h);
  ZORBEL_NOINLINE inline bool pattern_predicate(Expr& out, Height& h);
  ZORBEL_NOINLINE inline bool bracket_atom(Expr& out, Height& h);
  ZORBEL_INLINE bool postfix(Expr& e, Height& h);
  ZORBEL_NOINLINE inline bool property_suffix(Expr& e, Height& h);
  ZORBEL_NOINLINE inline bool index_suffix(Expr& e, Height& h);

  // The pattern rules that expressions reach (pattern predicates, exists(),
  // pattern comprehensions, map literals) are defined with them.
  bool path(PatternChain& chain, Height& h);
  inline bool at_name_or_keyword() const;
  inline bool node_pattern(NodePattern& node, Height& h);
  ZORBEL_NOINLINE inline bool relationship_pattern(RelationshipPattern& rel, Height& h);
  inline bool optional_bound(std::optional<uint32_t>& out);
  ZORBEL_NOINLINE inline bool var_length(std::optional<VarLength>& out);
  inline bool pattern_properties(std::optional<PatternProperties>& out, Height& h);
  inline bool map_literal(MapLiteral& map, Height& h);

  // ---- tokens and faults (grammar_faults.cc) --------------------------------

  bool expect(TokenKind kind, Span* span = nullptr);
  bool identifier(Identifier& out);

  bool check_height(Height h, Span at) {
    if (h > kMaxNestingDepth) return fail_too_deep(at);
    return true;
  }

  ZORBEL_COLD bool fail(ParseErrorKind kind, std::string message, Span span,
                        std::optional<std::string> hint = std::nullopt);
  ZORBEL_COLD bool fail_found(const char* prefix);
  ZORBEL_COLD inline bool fail_expect(TokenKind kind);
  ZORBEL_COLD inline bool fail_identifier();
  ZORBEL_COLD bool fail_expected_expression();
  ZORBEL_COLD bool fail_too_deep(Span at);
  ZORBEL_COLD bool set_hint(const char* hint);

 private:
  Parser& p_;
  std::optional<ParseError> error_;
  std::size_t depth_ = 0;  // expr() calls in progress
};

}  // namespace zorbel::grammar
