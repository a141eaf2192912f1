#include "query/parser/grammar.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query/parser/lexer.h"

namespace zorbel {

namespace {

template <typename T>
using PR = Result<T, ParseError>;

bool iequals(std::string_view a, std::string_view b) {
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
bool is_word_token(const Token* t, std::string_view word) {
  return t && t->kind == TokenKind::Identifier && iequals(t->text(), word);
}

// Binding powers of the infix and postfix operators. NOT reads its operand at
// kNotOperand: comparisons (7) bind inside it, AND (5), XOR and OR do not.
constexpr uint8_t kNotOperand = 6;
constexpr uint8_t kNegOperand = 13;
constexpr uint8_t kComparisonRight = 8;
// `^` is taken whatever the minimum power.
constexpr uint8_t kAlways = std::numeric_limits<uint8_t>::max();

struct Infix {
  uint8_t left;
  uint8_t right;
};

std::optional<Infix> infix_power(TokenKind k) {
  switch (k) {
    case TokenKind::Or: return Infix{1, 2};
    case TokenKind::Xor: return Infix{3, 4};
    case TokenKind::And: return Infix{5, 6};
    case TokenKind::Eq:
    case TokenKind::Neq:
    case TokenKind::Lt:
    case TokenKind::Gt:
    case TokenKind::Le:
    case TokenKind::Ge:
    case TokenKind::RegexMatch:
    case TokenKind::In:
    case TokenKind::Is:
    case TokenKind::Starts:
    case TokenKind::Ends:
    case TokenKind::Contains:
      return Infix{7, kComparisonRight};
    case TokenKind::Plus:
    case TokenKind::Minus:
      return Infix{9, 10};
    case TokenKind::Star:
    case TokenKind::Slash:
    case TokenKind::Percent:
      return Infix{11, 12};
    case TokenKind::Caret:
      return Infix{kAlways, 13};
    default:
      return std::nullopt;
  }
}

std::optional<BinaryOp> binary_op(TokenKind k) {
  switch (k) {
    case TokenKind::Or: return BinaryOp::Or;
    case TokenKind::Xor: return BinaryOp::Xor;
    case TokenKind::And: return BinaryOp::And;
    case TokenKind::Eq: return BinaryOp::Eq;
    case TokenKind::Neq: return BinaryOp::Neq;
    case TokenKind::Lt: return BinaryOp::Lt;
    case TokenKind::Gt: return BinaryOp::Gt;
    case TokenKind::Le: return BinaryOp::Le;
    case TokenKind::Ge: return BinaryOp::Ge;
    case TokenKind::RegexMatch: return BinaryOp::RegexMatch;
    case TokenKind::Plus: return BinaryOp::Add;
    case TokenKind::Minus: return BinaryOp::Sub;
    case TokenKind::Star: return BinaryOp::Mul;
    case TokenKind::Slash: return BinaryOp::Div;
    case TokenKind::Percent: return BinaryOp::Mod;
    case TokenKind::Caret: return BinaryOp::Pow;
    default: return std::nullopt;
  }
}

// The comparisons that chain: `a < b <= c` reads as `a < b AND b <= c`.
bool is_chaining_comparison(BinaryOp op) {
  switch (op) {
    case BinaryOp::Eq:
    case BinaryOp::Neq:
    case BinaryOp::Lt:
    case BinaryOp::Gt:
    case BinaryOp::Le:
    case BinaryOp::Ge:
      return true;
    default:
      return false;
  }
}

ParseError too_deep(Span at) {
  return ParseError(ParseErrorKind::UnsupportedFeature,
                    "expression nesting exceeds the limit of " + std::to_string(kMaxNestingDepth) +
                        " levels",
                    at);
}

// The height of an expression tree: 1 for a leaf, one more than its highest
// child otherwise. Every parse function that builds expressions reports the
// height of what it built through an out-parameter (for patterns and maps:
// the height of the highest expression inside).
using Height = uint32_t;

Status<ParseError> check_height(Height h, Span at) {
  if (h > kMaxNestingDepth) return Err(too_deep(at));
  return Ok();
}

class Grammar {
 public:
  explicit Grammar(Parser& p) : p_(p) {}

  // ---- queries and clauses --------------------------------------------------

  PR<Query> query() {
    if (p_.at_end()) {
      return Err(ParseError(ParseErrorKind::UnexpectedEof, "query is empty", Span{0, 0}));
    }
    Query q;
    const std::size_t start = p_.peek_span().start;
    if (is_word_token(p_.peek(), "explain") && p_.peek_kind(1) != TokenKind::LParen) {
      p_.next_token();
      q.explain = true;
      if (is_word_token(p_.peek(), "raw")) {
        p_.next_token();
        q.raw = true;
      }
      if (is_word_token(p_.peek(), "verbose")) {
        p_.next_token();
        q.verbose = true;
      }
    }
    ZORBEL_ASSIGN_OR_RETURN(q.first, single_query());
    std::size_t end = q.first.span.end;
    while (p_.at(TokenKind::Union)) {
      Token kw = p_.next_token();
      bool all = p_.accept(TokenKind::All).has_value();
      ZORBEL_ASSIGN_OR_RETURN(SingleQuery part, single_query());
      end = part.span.end;
      Span span{kw.span.start, part.span.end};
      q.unions.push_back(UnionPart{all, std::move(part), span});
    }
    if (!p_.at_end()) {
      return Err(ParseError(ParseErrorKind::UnexpectedToken,
                            "expected end of input, found `" +
                                std::string(token_kind_name(p_.peek_kind())) + "`",
                            p_.peek_span()));
    }
    q.span = {start, end};
    return q;
  }

  PR<SingleQuery> single_query() {
    const std::size_t t = p_.peek_span().start;
    auto part_ends = [&] {
      TokenKind k = p_.peek_kind();
      return k == TokenKind::End || k == TokenKind::Semicolon || k == TokenKind::Union;
    };
    if (part_ends()) {
      return Err(ParseError(ParseErrorKind::UnexpectedEof, "query has no clauses", Span{t, t}));
    }
    SingleQuery sq;
    while (!part_ends()) {
      ZORBEL_ASSIGN_OR_RETURN(Clause c, clause());
      sq.clauses.push_back(std::move(c));
    }
    while (p_.accept(TokenKind::Semicolon)) {
    }
    sq.span = {t, sq.clauses.back().span.end};
    return sq;
  }

  PR<Clause> clause() {
    switch (p_.peek_kind()) {
      case TokenKind::Match: return match(false);
      case TokenKind::Optional: return match(true);
      case TokenKind::Return: return projection_clause(false);
      case TokenKind::With: return projection_clause(true);
      case TokenKind::Unwind: return unwind();
      case TokenKind::Create: return create();
      case TokenKind::Merge: return merge();
      case TokenKind::Set: return set_clause();
      case TokenKind::Delete:
      case TokenKind::Detach: return delete_clause();
      case TokenKind::Remove: return remove_clause();
      default:
        return Err(ParseError(ParseErrorKind::UnexpectedToken,
                              "expected a clause keyword, found `" +
                                  std::string(token_kind_name(p_.peek_kind())) + "`",
                              p_.peek_span()));
    }
  }

  PR<std::vector<Pattern>> pattern_list() {
    std::vector<Pattern> patterns;
    do {
      ZORBEL_ASSIGN_OR_RETURN(Pattern pat, pattern_part());
      patterns.push_back(std::move(pat));
    } while (p_.accept(TokenKind::Comma));
    return patterns;
  }

  PR<Clause> match(bool optional) {
    const std::size_t start = p_.peek_span().start;
    if (optional) {
      p_.next_token();
      if (!p_.at(TokenKind::Match)) {
        return Err(ParseError(ParseErrorKind::UnexpectedToken, "expected `MATCH` after `OPTIONAL`",
                              p_.peek_span()));
      }
    }
    p_.next_token();  // MATCH
    Clause::Match m;
    m.optional = optional;
    ZORBEL_ASSIGN_OR_RETURN(m.patterns, pattern_list());
    std::size_t end = m.patterns.back().span.end;
    if (optional) {
      for (const Pattern& pat : m.patterns) {
        if (has_var_length(pat.chain)) {
          return Err(ParseError(ParseErrorKind::OptionalVariableLength,
                                "OPTIONAL MATCH cannot use variable-length patterns in v0", pat.span,
                                "see RFC-004 §Drawbacks 5"));
        }
      }
    }
    if (p_.accept(TokenKind::Where)) {
      ZORBEL_ASSIGN_OR_RETURN(Expr where, expr0());
      end = where.span.end;
      m.where = std::move(where);
    }
    return Clause{std::move(m), Span{start, end}};
  }

  static bool has_var_length(const PatternChain& chain) {
    for (const PatternStep& step : chain.steps) {
      if (step.relationship.var_length) return true;
    }
    return false;
  }

  // RETURN or WITH: [DISTINCT] items [ORDER BY ...] [SKIP e] [LIMIT e], and
  // for WITH a trailing [WHERE e].
  PR<Clause> projection_clause(bool is_with) {
    Token kw = p_.next_token();
    bool distinct = p_.accept(TokenKind::Distinct).has_value();
    std::vector<ProjectionItem> items;
    do {
      ZORBEL_ASSIGN_OR_RETURN(ProjectionItem item, projection_item());
      items.push_back(std::move(item));
    } while (p_.accept(TokenKind::Comma));
    std::size_t end = items.back().span.end;
    std::vector<SortItem> order_by;
    std::optional<Expr> skip, limit;
    if (p_.accept(TokenKind::Order)) {
      ZORBEL_TRY(p_.expect(TokenKind::By));
      do {
        ZORBEL_ASSIGN_OR_RETURN(SortItem item, sort_item());
        order_by.push_back(std::move(item));
      } while (p_.accept(TokenKind::Comma));
      end = order_by.back().span.end;
    }
    if (p_.accept(TokenKind::Skip)) {
      ZORBEL_ASSIGN_OR_RETURN(Expr e, expr0());
      end = e.span.end;
      skip = std::move(e);
    }
    if (p_.accept(TokenKind::Limit)) {
      ZORBEL_ASSIGN_OR_RETURN(Expr e, expr0());
      end = e.span.end;
      limit = std::move(e);
    }
    if (!is_with) {
      Clause::Return r{std::move(items), distinct, std::move(order_by), std::move(skip),
                       std::move(limit)};
      return Clause{std::move(r), Span{kw.span.start, end}};
    }
    std::optional<Expr> where;
    if (p_.accept(TokenKind::Where)) {
      ZORBEL_ASSIGN_OR_RETURN(Expr e, expr0());
      end = e.span.end;
      where = std::move(e);
    }
    Clause::With w{std::move(items),  distinct,        std::move(order_by),
                   std::move(skip),   std::move(limit), std::move(where)};
    return Clause{std::move(w), Span{kw.span.start, end}};
  }

  PR<Clause> unwind() {
    Token kw = p_.next_token();
    ZORBEL_ASSIGN_OR_RETURN(Expr list, expr0());
    ZORBEL_TRY(p_.expect(TokenKind::As));
    ZORBEL_ASSIGN_OR_RETURN(Identifier alias, p_.expect_identifier());
    Span span{kw.span.start, alias.span.end};
    return Clause{Clause::Unwind{std::move(list), std::move(alias)}, span};
  }

  PR<Clause> create() {
    Token kw = p_.next_token();
    ZORBEL_ASSIGN_OR_RETURN(std::vector<Pattern> patterns, pattern_list());
    Span span{kw.span.start, patterns.back().span.end};
    return Clause{Clause::Create{std::move(patterns)}, span};
  }

  PR<Clause> merge() {
    Token kw = p_.next_token();
    ZORBEL_ASSIGN_OR_RETURN(Pattern pattern, pattern_part());
    if (pattern.chain.start.labels.size() > 1) {
      return Err(ParseError(ParseErrorKind::MergeMultiLabel,
                            "MERGE node patterns must have at most one label in v0", pattern.span,
                            "see RFC-004 §Drawbacks 4"));
    }
    std::size_t end = pattern.span.end;
    std::vector<MergeAction> actions;
    while (p_.accept(TokenKind::On)) {
      TokenKind k = p_.peek_kind();
      if (k != TokenKind::Match && k != TokenKind::Create) {
        return Err(ParseError(ParseErrorKind::UnexpectedToken,
                              "expected `MATCH` or `CREATE` after `ON`", p_.peek_span()));
      }
      Token which = p_.next_token();
      ZORBEL_TRY(p_.expect(TokenKind::Set));
      ZORBEL_ASSIGN_OR_RETURN(std::vector<SetItem> items, set_items());
      end = items.back().span.end;
      actions.push_back(
          MergeAction{k == TokenKind::Create, std::move(items), Span{which.span.start, end}});
    }
    return Clause{Clause::Merge{std::move(pattern), std::move(actions)}, Span{kw.span.start, end}};
  }

  PR<Clause> set_clause() {
    Token kw = p_.next_token();
    ZORBEL_ASSIGN_OR_RETURN(std::vector<SetItem> items, set_items());
    Span span{kw.span.start, items.back().span.end};
    return Clause{Clause::Set{std::move(items)}, span};
  }

  PR<std::vector<SetItem>> set_items() {
    std::vector<SetItem> items;
    do {
      ZORBEL_ASSIGN_OR_RETURN(SetItem item, set_item());
      items.push_back(std::move(item));
    } while (p_.accept(TokenKind::Comma));
    return items;
  }

  PR<std::vector<Identifier>> label_list() {
    std::vector<Identifier> labels;
    while (p_.accept(TokenKind::Colon)) {
      ZORBEL_ASSIGN_OR_RETURN(Identifier label, p_.expect_identifier());
      labels.push_back(std::move(label));
    }
    return labels;
  }

  PR<SetItem> set_item() {
    ZORBEL_ASSIGN_OR_RETURN(Identifier var, p_.expect_identifier());
    const std::size_t start = var.span.start;
    switch (p_.peek_kind()) {
      case TokenKind::Dot: {
        p_.next_token();
        ZORBEL_ASSIGN_OR_RETURN(Identifier key, p_.expect_identifier());
        ZORBEL_TRY(p_.expect(TokenKind::Eq));
        ZORBEL_ASSIGN_OR_RETURN(Expr value, expr0());
        Span span{start, value.span.end};
        PropertyAccess target{Expr::variable(std::move(var)), std::move(key), Span{}};
        target.span = {start, target.key.span.end};
        return SetItem{SetItem::Property{std::move(target), std::move(value)}, span};
      }
      case TokenKind::Eq: {
        p_.next_token();
        ZORBEL_ASSIGN_OR_RETURN(Expr value, expr0());
        Span span{start, value.span.end};
        return SetItem{SetItem::ReplaceProperties{std::move(var), std::move(value)}, span};
      }
      case TokenKind::Plus:
        if (p_.peek_kind(1) == TokenKind::Eq) {
          p_.next_token();
          p_.next_token();
          ZORBEL_ASSIGN_OR_RETURN(Expr value, expr0());
          Span span{start, value.span.end};
          return SetItem{SetItem::MergeProperties{std::move(var), std::move(value)}, span};
        }
        break;
      case TokenKind::Colon: {
        ZORBEL_ASSIGN_OR_RETURN(std::vector<Identifier> labels, label_list());
        Span span{start, labels.back().span.end};
        return SetItem{SetItem::Labels{std::move(var), std::move(labels)}, span};
      }
      default:
        break;
    }
    return Err(ParseError(ParseErrorKind::UnexpectedToken,
                          "expected `.`, `=`, `+=`, or `:` in SET item", p_.peek_span()));
  }

  PR<Clause> remove_clause() {
    Token kw = p_.next_token();
    std::vector<RemoveItem> items;
    do {
      ZORBEL_ASSIGN_OR_RETURN(RemoveItem item, remove_item());
      items.push_back(std::move(item));
    } while (p_.accept(TokenKind::Comma));
    Span span{kw.span.start, items.back().span.end};
    return Clause{Clause::Remove{std::move(items)}, span};
  }

  PR<RemoveItem> remove_item() {
    ZORBEL_ASSIGN_OR_RETURN(Identifier var, p_.expect_identifier());
    const std::size_t start = var.span.start;
    if (p_.at(TokenKind::Colon)) {
      ZORBEL_ASSIGN_OR_RETURN(std::vector<Identifier> labels, label_list());
      Span span{start, labels.back().span.end};
      return RemoveItem{RemoveItem::Labels{std::move(var), std::move(labels)}, span};
    }
    if (p_.accept(TokenKind::Dot)) {
      ZORBEL_ASSIGN_OR_RETURN(Identifier key, p_.expect_identifier());
      Span span{start, key.span.end};
      PropertyAccess target{Expr::variable(std::move(var)), std::move(key), span};
      return RemoveItem{RemoveItem::Property{std::move(target)}, span};
    }
    return Err(ParseError(ParseErrorKind::UnexpectedToken, "expected `.` or `:` in REMOVE item",
                          p_.peek_span()));
  }

  PR<Clause> delete_clause() {
    const std::size_t start = p_.peek_span().start;
    bool detach = false;
    if (p_.accept(TokenKind::Detach)) {
      detach = true;
      ZORBEL_TRY(p_.expect(TokenKind::Delete));
    } else {
      p_.next_token();  // DELETE
    }
    std::vector<Expr> exprs;
    do {
      ZORBEL_ASSIGN_OR_RETURN(Expr e, expr0());
      exprs.push_back(std::move(e));
    } while (p_.accept(TokenKind::Comma));
    Span span{start, exprs.back().span.end};
    return Clause{Clause::Delete{std::move(exprs), detach}, span};
  }

  PR<ProjectionItem> projection_item() {
    ZORBEL_ASSIGN_OR_RETURN(Expr e, expr0());
    Span span = e.span;
    std::optional<Identifier> alias;
    if (p_.accept(TokenKind::As)) {
      ZORBEL_ASSIGN_OR_RETURN(Identifier id, p_.expect_identifier());
      span.end = id.span.end;
      alias = std::move(id);
    }
    return ProjectionItem{std::move(e), std::move(alias), span};
  }

  PR<SortItem> sort_item() {
    ZORBEL_ASSIGN_OR_RETURN(Expr e, expr0());
    Span span = e.span;
    bool descending = false;
    if (auto t = p_.accept(TokenKind::Asc)) {
      span.end = t->span.end;
    } else if (auto d = p_.accept(TokenKind::Desc)) {
      span.end = d->span.end;
      descending = true;
    }
    return SortItem{std::move(e), descending, span};
  }

  // ---- patterns -------------------------------------------------------------

  PR<Pattern> pattern_part() {
    Height h = 0;
    const std::size_t start = p_.peek_span().start;
    Pattern pat;
    if (is_identifier(p_.peek_kind()) && p_.peek_kind(1) == TokenKind::Eq) {
      ZORBEL_ASSIGN_OR_RETURN(Identifier var, p_.expect_identifier());
      p_.next_token();  // =
      pat.path_variable = std::move(var);
    }
    if (is_word_token(p_.peek(), "shortestPath")) {
      pat.shortest = ShortestKind::ShortestPath;
    } else if (is_word_token(p_.peek(), "allShortestPaths")) {
      pat.shortest = ShortestKind::AllShortestPaths;
    }
    if (pat.shortest != ShortestKind::None) {
      p_.next_token();
      ZORBEL_TRY(p_.expect(TokenKind::LParen));
    }
    ZORBEL_ASSIGN_OR_RETURN(pat.chain, path(h));
    std::size_t end = pat.chain.span.end;
    if (pat.shortest != ShortestKind::None) {
      ZORBEL_ASSIGN_OR_RETURN(Token close, p_.expect(TokenKind::RParen));
      end = close.span.end;
    }
    pat.span = {start, end};
    return pat;
  }

  PR<PatternChain> path(Height& h) {
    PatternChain chain;
    ZORBEL_ASSIGN_OR_RETURN(chain.start, node_pattern(h));
    while (p_.at(TokenKind::Minus) || p_.at(TokenKind::LeftArrow)) {
      PatternStep step;
      ZORBEL_ASSIGN_OR_RETURN(step.relationship, relationship_pattern(h));
      ZORBEL_ASSIGN_OR_RETURN(step.node, node_pattern(h));
      chain.steps.push_back(std::move(step));
    }
    chain.span = {chain.start.span.start,
                  chain.steps.empty() ? chain.start.span.end : chain.steps.back().node.span.end};
    return chain;
  }

  // A variable is read when the token could name one; keywords are read too
  // so that they fail as reserved words.
  bool at_name_or_keyword() const {
    TokenKind k = p_.peek_kind();
    return is_identifier(k) || is_keyword(k);
  }

  PR<NodePattern> node_pattern(Height& h) {
    ZORBEL_ASSIGN_OR_RETURN(Token open, p_.expect(TokenKind::LParen));
    NodePattern node;
    if (at_name_or_keyword()) {
      ZORBEL_ASSIGN_OR_RETURN(node.variable, p_.expect_identifier());
    }
    ZORBEL_ASSIGN_OR_RETURN(node.labels, label_list());
    ZORBEL_ASSIGN_OR_RETURN(node.properties, pattern_properties(h));
    auto close = p_.expect(TokenKind::RParen);
    if (!close.ok()) {
      ParseError e = std::move(close).error();
      e.hint = "while parsing node pattern";
      return Err(std::move(e));
    }
    node.span = {open.span.start, close->span.end};
    return node;
  }

  PR<RelationshipPattern> relationship_pattern(Height& h) {
    RelationshipPattern rel;
    std::size_t start;
    bool left_arrow = false;
    if (auto t = p_.accept(TokenKind::LeftArrow)) {
      start = t->span.start;
      left_arrow = true;
    } else {
      ZORBEL_ASSIGN_OR_RETURN(Token t2, p_.expect(TokenKind::Minus));
      start = t2.span.start;
    }
    if (p_.accept(TokenKind::LBracket)) {
      if (at_name_or_keyword()) {
        ZORBEL_ASSIGN_OR_RETURN(rel.variable, p_.expect_identifier());
      }
      if (p_.accept(TokenKind::Colon)) {
        ZORBEL_ASSIGN_OR_RETURN(Identifier type, p_.expect_identifier());
        rel.types.push_back(std::move(type));
        while (p_.accept(TokenKind::Pipe)) {
          p_.accept(TokenKind::Colon);
          ZORBEL_ASSIGN_OR_RETURN(Identifier more, p_.expect_identifier());
          rel.types.push_back(std::move(more));
        }
      }
      if (p_.at(TokenKind::Star)) {
        ZORBEL_ASSIGN_OR_RETURN(rel.var_length, var_length());
      }
      ZORBEL_ASSIGN_OR_RETURN(rel.properties, pattern_properties(h));
      auto close = p_.expect(TokenKind::RBracket);
      if (!close.ok()) {
        ParseError e = std::move(close).error();
        e.hint = "while parsing relationship pattern";
        return Err(std::move(e));
      }
    }
    if (auto arrow = p_.accept(TokenKind::Arrow)) {
      if (left_arrow) {
        return Err(ParseError(ParseErrorKind::UnexpectedToken,
                              "relationship cannot be both `<-` and `->`",
                              Span{start, arrow->span.end}));
      }
      rel.direction = RelDirection::Outgoing;
      rel.span = {start, arrow->span.end};
      return rel;
    }
    ZORBEL_ASSIGN_OR_RETURN(Token dash, p_.expect(TokenKind::Minus));
    rel.direction = left_arrow ? RelDirection::Incoming : RelDirection::Both;
    rel.span = {start, dash.span.end};
    return rel;
  }

  // An integer literal as a variable-length bound. Bounds must fit the 32-bit
  // fields below the all-ones value, which stands for "no upper bound".
  PR<std::optional<uint32_t>> optional_bound() {
    if (!p_.at(TokenKind::Integer)) return std::optional<uint32_t>();
    Token t = p_.next_token();
    constexpr int64_t kLargest = std::numeric_limits<uint32_t>::max() - 1;
    if (t.integer() > kLargest) {
      return Err(ParseError(ParseErrorKind::InvalidNumber,
                            "variable-length bound " + std::to_string(t.integer()) +
                                " exceeds " + std::to_string(kLargest),
                            t.span));
    }
    return std::optional<uint32_t>(static_cast<uint32_t>(t.integer()));
  }

  PR<std::optional<VarLength>> var_length() {
    Token star = p_.next_token();
    ZORBEL_ASSIGN_OR_RETURN(std::optional<uint32_t> min, optional_bound());
    VarLength bounds;
    if (p_.accept(TokenKind::DotDot)) {
      Span after = p_.peek_span();
      ZORBEL_ASSIGN_OR_RETURN(std::optional<uint32_t> max, optional_bound());
      if (!max) {
        return Err(ParseError(ParseErrorKind::UnboundedVariableLength,
                              "variable-length upper bound is required in v0", after,
                              "write `*N..M` with finite M"));
      }
      bounds = {min.value_or(1), *max};
    } else if (min) {
      bounds = {*min, *min};
    } else {
      return Err(ParseError(ParseErrorKind::UnboundedVariableLength,
                            "variable-length pattern requires explicit min..max bounds in v0",
                            star.span,
                            "see RFC-004 §Out-of-scope: variable-length without upper bound"));
    }
    if (bounds.min > bounds.max) {
      return Err(ParseError(ParseErrorKind::InvalidNumber,
                            "invalid variable-length range *" + std::to_string(bounds.min) + ".." +
                                std::to_string(bounds.max),
                            star.span));
    }
    return std::optional<VarLength>(bounds);
  }

  PR<std::optional<PatternProperties>> pattern_properties(Height& h) {
    if (p_.at(TokenKind::Parameter)) {
      Token t = p_.next_token();
      PropertiesParameter param{std::move(std::get<std::string>(t.payload)), t.span};
      return std::optional<PatternProperties>(PatternProperties{std::move(param)});
    }
    if (p_.at(TokenKind::LBrace)) {
      Height mh = 0;
      ZORBEL_ASSIGN_OR_RETURN(MapLiteral map, map_literal(mh));
      h = std::max(h, mh);
      return std::optional<PatternProperties>(PatternProperties{std::move(map)});
    }
    return std::optional<PatternProperties>();
  }

  PR<MapLiteral> map_literal(Height& h) {
    ZORBEL_ASSIGN_OR_RETURN(Token open, p_.expect(TokenKind::LBrace));
    MapLiteral map;
    if (!p_.at(TokenKind::RBrace)) {
      do {
        ZORBEL_ASSIGN_OR_RETURN(Identifier key, p_.expect_identifier());
        ZORBEL_TRY(p_.expect(TokenKind::Colon));
        Height vh = 0;
        ZORBEL_ASSIGN_OR_RETURN(Expr value, expr(0, vh));
        h = std::max(h, vh);
        map.entries.push_back(MapEntry{std::move(key), std::move(value)});
      } while (p_.accept(TokenKind::Comma));
    }
    ZORBEL_ASSIGN_OR_RETURN(Token close, p_.expect_in(TokenKind::RBrace, "map literal"));
    map.span = {open.span.start, close.span.end};
    return map;
  }

  // ---- expressions ----------------------------------------------------------

  PR<Expr> expr0() {
    Height h = 0;
    return expr(0, h);
  }

  // Precedence climbing: an atom, then every infix or postfix operator whose
  // left power is at least `min_power`.
  PR<Expr> expr(uint8_t min_power, Height& h) {
    if (depth_ >= kMaxNestingDepth) return Err(too_deep(p_.peek_span()));
    ++depth_;
    struct Leave {
      std::size_t& d;
      ~Leave() { --d; }
    } leave{depth_};

    ZORBEL_ASSIGN_OR_RETURN(Expr lhs, atom(h));
    // Set while `lhs` is a comparison (or a chain of them) built by this
    // loop: a further comparison continues the chain.
    bool chaining = false;
    Height last_rhs_h = 0;
    while (true) {
      TokenKind k = p_.peek_kind();
      std::optional<Infix> power = infix_power(k);
      if (!power) break;
      if (power->left != kAlways && power->left < min_power) break;
      Token op = p_.next_token();
      ZORBEL_TRY(check_height(h + 1, op.span));
      const std::size_t start = lhs.span.start;
      Height rh = 0;
      switch (k) {
        case TokenKind::Is: {
          bool negated = p_.accept(TokenKind::Not).has_value();
          ZORBEL_ASSIGN_OR_RETURN(Token null, p_.expect(TokenKind::Null));
          Span span{start, null.span.end};
          lhs = Expr(expr::IsNull{Box<Expr>(std::move(lhs)), negated}, span);
          h += 1;
          chaining = false;
          continue;
        }
        case TokenKind::In: {
          ZORBEL_ASSIGN_OR_RETURN(Expr rhs, expr(power->right, rh));
          Span span = Span::cover(lhs.span, rhs.span);
          lhs = Expr(expr::In{Box<Expr>(std::move(lhs)), Box<Expr>(std::move(rhs))}, span);
          break;
        }
        case TokenKind::Starts:
        case TokenKind::Ends:
        case TokenKind::Contains: {
          if (k != TokenKind::Contains) ZORBEL_TRY(p_.expect(TokenKind::With));
          StringOp sop = k == TokenKind::Starts ? StringOp::StartsWith
                         : k == TokenKind::Ends ? StringOp::EndsWith
                                                : StringOp::Contains;
          ZORBEL_ASSIGN_OR_RETURN(Expr rhs, expr(power->right, rh));
          Span span = Span::cover(lhs.span, rhs.span);
          lhs = Expr(expr::StringOp{Box<Expr>(std::move(lhs)), Box<Expr>(std::move(rhs)), sop},
                     span);
          break;
        }
        default: {
          BinaryOp bop = *binary_op(k);
          ZORBEL_ASSIGN_OR_RETURN(Expr rhs, expr(power->right, rh));
          Height child_h = rh;
          if (chaining && is_chaining_comparison(bop)) {
            // a < b <= c: (a < b) AND (b <= c), with b copied.
            Expr middle = last_comparison_rhs(lhs).clone();
            child_h = 1 + std::max(last_rhs_h, rh);
            ZORBEL_TRY(check_height(child_h, op.span));
            Span cmp_span = Span::cover(middle.span, rhs.span);
            Span and_span = Span::cover(lhs.span, rhs.span);
            Expr cmp = Expr::binary(bop, std::move(middle), std::move(rhs), cmp_span);
            lhs = Expr::binary(BinaryOp::And, std::move(lhs), std::move(cmp), and_span);
          } else {
            Span span = Span::cover(lhs.span, rhs.span);
            lhs = Expr::binary(bop, std::move(lhs), std::move(rhs), span);
            chaining = is_chaining_comparison(bop);
          }
          if (chaining) last_rhs_h = rh;
          h = 1 + std::max(h, child_h);
          ZORBEL_TRY(check_height(h, op.span));
          continue;
        }
      }
      chaining = false;
      h = 1 + std::max(h, rh);
      ZORBEL_TRY(check_height(h, op.span));
    }
    return lhs;
  }

  // The right operand of the last comparison of a chain built by expr(): the
  // chain is a comparison, or an AND whose right side is one.
  static const Expr& last_comparison_rhs(const Expr& chain) {
    const auto* b = chain.as<expr::Binary>();
    if (b->op == BinaryOp::And) b = b->rhs->as<expr::Binary>();
    return *b->rhs;
  }

  PR<Expr> atom(Height& h) {
    h = 1;
    TokenKind k = p_.peek_kind();
    switch (k) {
      case TokenKind::Not:
      case TokenKind::Minus: {
        Token op = p_.next_token();
        bool is_not = k == TokenKind::Not;
        Height oh = 0;
        ZORBEL_ASSIGN_OR_RETURN(Expr operand, expr(is_not ? kNotOperand : kNegOperand, oh));
        h = oh + 1;
        ZORBEL_TRY(check_height(h, op.span));
        Span span{op.span.start, operand.span.end};
        // No postfix operators after a prefix operator: the operand took them.
        return Expr::unary(is_not ? UnaryOp::Not : UnaryOp::Neg, std::move(operand), span);
      }
      default:
        break;
    }
    ZORBEL_ASSIGN_OR_RETURN(Expr e, primary(h));
    return postfix(std::move(e), h);
  }

  PR<Expr> primary(Height& h) {
    TokenKind k = p_.peek_kind();
    switch (k) {
      case TokenKind::Integer: {
        Token t = p_.next_token();
        return Expr::literal(Literal::integer(t.integer()), t.span);
      }
      case TokenKind::Float: {
        Token t = p_.next_token();
        return Expr::literal(Literal::floating(t.floating()), t.span);
      }
      case TokenKind::String: {
        Token t = p_.next_token();
        return Expr::literal(Literal::string(std::move(std::get<std::string>(t.payload))), t.span);
      }
      case TokenKind::True:
      case TokenKind::False: {
        Token t = p_.next_token();
        return Expr::literal(Literal::boolean(k == TokenKind::True), t.span);
      }
      case TokenKind::Null: {
        Token t = p_.next_token();
        return Expr::literal(Literal::null(), t.span);
      }
      case TokenKind::Parameter: {
        Token t = p_.next_token();
        return Expr::parameter(std::move(std::get<std::string>(t.payload)), t.span);
      }
      case TokenKind::Star: {
        Token t = p_.next_token();
        return Expr(expr::CountStar{}, t.span);
      }
      case TokenKind::Identifier:
      case TokenKind::QuotedIdentifier:
        return name_atom(h);
      case TokenKind::Case:
        return case_expr(h);
      case TokenKind::LParen:
        return paren_atom(h);
      case TokenKind::LBracket:
        return bracket_atom(h);
      case TokenKind::LBrace: {
        Height mh = 0;
        ZORBEL_ASSIGN_OR_RETURN(MapLiteral map, map_literal(mh));
        h = mh + 1;
        Span span = map.span;
        ZORBEL_TRY(check_height(h, span));
        return Expr(expr::Map{std::move(map)}, span);
      }
      case TokenKind::End:
        return Err(ParseError(ParseErrorKind::UnexpectedEof, "expected expression", p_.peek_span()));
      default:
        return Err(ParseError(ParseErrorKind::UnexpectedToken,
                              "expected expression, found `" + std::string(token_kind_name(k)) + "`",
                              p_.peek_span()));
    }
  }

  // A variable, a property chain `a.b.c`, a function call `a.b.f(...)` or
  // `exists(pattern)`.
  PR<Expr> name_atom(Height& h) {
    ZORBEL_ASSIGN_OR_RETURN(Identifier first, p_.expect_identifier());
    if (iequals(first.name, "exists") && p_.at(TokenKind::LParen)) {
      p_.next_token();
      Height ch = 0;
      ZORBEL_ASSIGN_OR_RETURN(PatternChain chain, path(ch));
      ZORBEL_ASSIGN_OR_RETURN(Token close, p_.expect(TokenKind::RParen));
      Span span{first.span.start, close.span.end};
      h = ch + 1;
      ZORBEL_TRY(check_height(h, span));
      return Expr(expr::Exists{Box<PatternChain>(std::move(chain))}, span);
    }
    std::vector<Identifier> parts;
    parts.push_back(std::move(first));
    while (p_.accept(TokenKind::Dot)) {
      ZORBEL_ASSIGN_OR_RETURN(Identifier part, p_.expect_identifier());
      parts.push_back(std::move(part));
    }
    const std::size_t start = parts.front().span.start;
    if (p_.at(TokenKind::LParen)) {
      Token open = p_.next_token();
      expr::FunctionCall call;
      call.name_span = {start, parts.back().span.end};
      call.name = std::move(parts);
      call.distinct = p_.accept(TokenKind::Distinct).has_value();
      Height ah = 0;
      if (!p_.at(TokenKind::RParen)) {
        do {
          Height one = 0;
          ZORBEL_ASSIGN_OR_RETURN(Expr arg, expr(0, one));
          ah = std::max(ah, one);
          call.args.push_back(std::move(arg));
        } while (p_.accept(TokenKind::Comma));
      }
      ZORBEL_ASSIGN_OR_RETURN(Token close, p_.expect_in(TokenKind::RParen, "function call arguments"));
      h = ah + 1;
      ZORBEL_TRY(check_height(h, open.span));
      return Expr(std::move(call), Span{start, close.span.end});
    }
    Expr e = Expr::variable(std::move(parts.front()));
    h = 1;
    for (std::size_t i = 1; i < parts.size(); ++i) {
      ZORBEL_TRY(check_height(h + 1, parts[i].span));
      e = property(std::move(e), std::move(parts[i]));
      h += 1;
    }
    return e;
  }

  static Expr property(Expr object, Identifier key) {
    Span span{object.span.start, key.span.end};
    return Expr(expr::Property{Box<PropertyAccess>(PropertyAccess{std::move(object), std::move(key), span})},
                span);
  }

  PR<Expr> case_expr(Height& h) {
    Token kw = p_.next_token();
    expr::Case c;
    Height inner = 0;
    if (!p_.at(TokenKind::When)) {
      Height oh = 0;
      ZORBEL_ASSIGN_OR_RETURN(Expr operand, expr(0, oh));
      inner = std::max(inner, oh);
      c.operand = Box<Expr>(std::move(operand));
    }
    while (p_.accept(TokenKind::When)) {
      Height wh = 0, th = 0;
      ZORBEL_ASSIGN_OR_RETURN(Expr when, expr(0, wh));
      ZORBEL_TRY(p_.expect(TokenKind::Then));
      ZORBEL_ASSIGN_OR_RETURN(Expr then, expr(0, th));
      inner = std::max({inner, wh, th});
      Span span{when.span.start, then.span.end};
      c.branches.push_back(CaseBranch{std::move(when), std::move(then), span});
    }
    if (c.branches.empty()) {
      return Err(ParseError(ParseErrorKind::UnexpectedToken,
                            "CASE must have at least one WHEN branch", kw.span));
    }
    if (p_.accept(TokenKind::Else)) {
      Height eh = 0;
      ZORBEL_ASSIGN_OR_RETURN(Expr else_expr, expr(0, eh));
      inner = std::max(inner, eh);
      c.else_expr = Box<Expr>(std::move(else_expr));
    }
    ZORBEL_ASSIGN_OR_RETURN(Token end, p_.expect_in(TokenKind::EndKw, "CASE expression"));
    h = inner + 1;
    ZORBEL_TRY(check_height(h, kw.span));
    return Expr(std::move(c), Span{kw.span.start, end.span.end});
  }

  // After `(`: a pattern predicate when the next tokens can only start a
  // pattern, else a parenthesised expression (which leaves no node).
  bool paren_starts_pattern() const {
    TokenKind t1 = p_.peek_kind(1), t2 = p_.peek_kind(2), t3 = p_.peek_kind(3);
    auto is_dash = [](TokenKind k) { return k == TokenKind::Minus || k == TokenKind::LeftArrow; };
    if (t1 == TokenKind::Colon) return true;
    if (is_identifier(t1) && (t2 == TokenKind::Colon || t2 == TokenKind::LBrace)) return true;
    if (is_identifier(t1) && t2 == TokenKind::RParen && is_dash(t3)) return true;
    if (t1 == TokenKind::RParen && is_dash(t2)) return true;
    return false;
  }

  PR<Expr> paren_atom(Height& h) {
    if (paren_starts_pattern()) {
      Height ch = 0;
      ZORBEL_ASSIGN_OR_RETURN(PatternChain chain, path(ch));
      Span span = chain.span;
      h = ch + 1;
      ZORBEL_TRY(check_height(h, span));
      return Expr(expr::Exists{Box<PatternChain>(std::move(chain))}, span);
    }
    p_.next_token();
    ZORBEL_ASSIGN_OR_RETURN(Expr inner, expr(0, h));
    ZORBEL_TRY(p_.expect(TokenKind::RParen));
    return inner;
  }

  PR<Expr> bracket_atom(Height& h) {
    Token open = p_.next_token();
    if (p_.at(TokenKind::LParen)) {
      Height ch = 0, fh = 0, ph = 0;
      ZORBEL_ASSIGN_OR_RETURN(PatternChain chain, path(ch));
      std::optional<Expr> filter;
      if (p_.accept(TokenKind::Where)) {
        ZORBEL_ASSIGN_OR_RETURN(filter, expr(0, fh));
      }
      ZORBEL_TRY(p_.expect(TokenKind::Pipe));
      ZORBEL_ASSIGN_OR_RETURN(Expr projection, expr(0, ph));
      ZORBEL_ASSIGN_OR_RETURN(Token close, p_.expect(TokenKind::RBracket));
      Span span{open.span.start, close.span.end};
      h = std::max({ch, fh, ph}) + 1;
      ZORBEL_TRY(check_height(h, open.span));
      return Expr(expr::PatternComprehension{Box<PatternComprehensionData>(PatternComprehensionData{
                      std::move(chain), std::nullopt, std::move(filter), std::move(projection), span})},
                  span);
    }
    if (is_identifier(p_.peek_kind()) && p_.peek_kind(1) == TokenKind::In) {
      Height sh = 0, fh = 0, ph = 0;
      ZORBEL_ASSIGN_OR_RETURN(Identifier var, p_.expect_identifier());
      ZORBEL_TRY(p_.expect(TokenKind::In));
      ZORBEL_ASSIGN_OR_RETURN(Expr source, expr(0, sh));
      std::optional<Expr> filter, projection;
      if (p_.accept(TokenKind::Where)) {
        ZORBEL_ASSIGN_OR_RETURN(filter, expr(0, fh));
      }
      if (p_.accept(TokenKind::Pipe)) {
        ZORBEL_ASSIGN_OR_RETURN(projection, expr(0, ph));
      }
      ZORBEL_ASSIGN_OR_RETURN(Token close, p_.expect(TokenKind::RBracket));
      Span span{open.span.start, close.span.end};
      h = std::max({sh, fh, ph}) + 1;
      ZORBEL_TRY(check_height(h, open.span));
      return Expr(expr::ListComprehension{Box<ListComprehensionData>(ListComprehensionData{
                      std::move(var), std::move(source), std::move(filter), std::move(projection),
                      span})},
                  span);
    }
    expr::List list;
    Height ih = 0;
    if (!p_.at(TokenKind::RBracket)) {
      do {
        Height one = 0;
        ZORBEL_ASSIGN_OR_RETURN(Expr item, expr(0, one));
        ih = std::max(ih, one);
        list.items.push_back(std::move(item));
      } while (p_.accept(TokenKind::Comma));
    }
    ZORBEL_ASSIGN_OR_RETURN(Token close, p_.expect_in(TokenKind::RBracket, "list literal"));
    h = ih + 1;
    ZORBEL_TRY(check_height(h, open.span));
    return Expr(std::move(list), Span{open.span.start, close.span.end});
  }

  // Property access, index and slice after an atom.
  PR<Expr> postfix(Expr e, Height& h) {
    while (true) {
      if (p_.at(TokenKind::Dot)) {
        Token dot = p_.next_token();
        ZORBEL_ASSIGN_OR_RETURN(Identifier key, p_.expect_identifier());
        ZORBEL_TRY(check_height(h + 1, dot.span));
        e = property(std::move(e), std::move(key));
        h += 1;
      } else if (p_.at(TokenKind::LBracket)) {
        Token open = p_.next_token();
        ZORBEL_TRY(check_height(h + 1, open.span));
        Height sh = 0, eh = 0;
        std::optional<Expr> start;
        if (!p_.at(TokenKind::DotDot)) {
          ZORBEL_ASSIGN_OR_RETURN(start, expr(0, sh));
        }
        const std::size_t begin = e.span.start;
        if (p_.accept(TokenKind::DotDot)) {
          std::optional<Expr> end;
          if (!p_.at(TokenKind::RBracket)) {
            ZORBEL_ASSIGN_OR_RETURN(end, expr(0, eh));
          }
          ZORBEL_ASSIGN_OR_RETURN(Token close, p_.expect(TokenKind::RBracket));
          expr::Slice s{Box<Expr>(std::move(e)), std::nullopt, std::nullopt};
          if (start) s.start = Box<Expr>(std::move(*start));
          if (end) s.end = Box<Expr>(std::move(*end));
          e = Expr(std::move(s), Span{begin, close.span.end});
        } else {
          ZORBEL_ASSIGN_OR_RETURN(Token close, p_.expect(TokenKind::RBracket));
          e = Expr(expr::Index{Box<Expr>(std::move(e)), Box<Expr>(std::move(*start))},
                   Span{begin, close.span.end});
        }
        h = 1 + std::max({h, sh, eh});
        ZORBEL_TRY(check_height(h, open.span));
      } else {
        return e;
      }
    }
  }

 private:
  Parser& p_;
  std::size_t depth_ = 0;  // expr() calls in progress
};

template <typename T>
Result<T, ParseErrors> as_list(Result<T, ParseError>&& r) {
  if (r.ok()) return std::move(r).value();
  return Err(ParseErrors{std::move(r).error()});
}

}  // namespace

Result<Query, ParseErrors> parse_query(Parser& parser) {
  return as_list(Grammar(parser).query());
}

Result<Query, ParseErrors> parse_query(std::string_view text) {
  auto tokens = lexer::tokenize(text);
  if (!tokens.ok()) return Err(ParseErrors{std::move(tokens).error()});
  Parser parser(std::move(tokens).value(), text);
  return parse_query(parser);
}

Result<Expr, ParseErrors> parse_expression(std::string_view text) {
  auto tokens = lexer::tokenize(text);
  if (!tokens.ok()) return Err(ParseErrors{std::move(tokens).error()});
  Parser parser(std::move(tokens).value(), text);
  Grammar g(parser);
  auto e = g.expr0();
  if (!e.ok()) return Err(ParseErrors{std::move(e).error()});
  if (!parser.at_end()) {
    return Err(ParseErrors{ParseError(ParseErrorKind::UnexpectedToken,
                                      "expected end of input, found `" +
                                          std::string(token_kind_name(parser.peek_kind())) + "`",
                                      parser.peek_span())});
  }
  return std::move(e).value();
}

}  // namespace zorbel
