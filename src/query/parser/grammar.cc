// The grammar's entry points, and the rules for queries, clauses and the
// top of a pattern.
#include "query/parser/grammar.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query/parser/grammar_rules.h"
#include "query/parser/lexer.h"

namespace zorbel {

namespace grammar {

// Reads the optional EXPLAIN prefix, then query parts joined by UNION, and requires that nothing
// is left over. A false result means that the fault is stored in the grammar, where parse_query()
// fetches it with take_error().
bool Grammar::query(Query& q) {
  if (p_.at_end()) return fail(ParseErrorKind::UnexpectedEof, "query is empty", Span{0, 0});
  const std::size_t start = p_.peek_span().start;
  // EXPLAIN, RAW and VERBOSE are matched as words, not by a token kind of their own. RAW is tested
  // before VERBOSE, so `EXPLAIN VERBOSE RAW` leaves `RAW` to be rejected by clause().
  if (is_word_token(p_.peek(), "explain") && p_.peek_kind(1) != TokenKind::LParen) {
    p_.skip();
    q.explain = true;
    if (is_word_token(p_.peek(), "raw")) {
      p_.skip();
      q.raw = true;
    }
    if (is_word_token(p_.peek(), "verbose")) {
      p_.skip();
      q.verbose = true;
    }
  }
  if (!single_query(q.first)) return false;
  std::size_t end = q.first.span.end;
  while (p_.at(TokenKind::Union)) {
    UnionPart& part = q.unions.emplace_back();
    part.span.start = p_.peek_span().start;
    p_.skip();
    // Each part records for itself whether ALL followed its UNION, so one query can mix both
    // forms.
    part.all = p_.accept(TokenKind::All).has_value();
    if (!single_query(part.query)) return false;
    end = part.span.end = part.query.span.end;
  }
  // single_query() has already taken the semicolons, so what stands here is a token after them:
  // `RETURN 1; RETURN 2` fails at the second RETURN.
  if (!p_.at_end()) return fail_found("expected end of input, found `");
  q.span = {start, end};
  return true;
}

// Reads clauses up to the end of input, a semicolon or UNION. At least one clause is required,
// which is what makes clauses.back() valid below.
bool Grammar::single_query(SingleQuery& sq) {
  const std::size_t t = p_.peek_span().start;
  auto part_ends = [&] {
    TokenKind k = p_.peek_kind();
    return k == TokenKind::End || k == TokenKind::Semicolon || k == TokenKind::Union;
  };
  // Also catches a UNION with nothing after it. The span is empty and sits where the first clause
  // would have begun.
  if (part_ends()) return fail(ParseErrorKind::UnexpectedEof, "query has no clauses", Span{t, t});
  while (!part_ends()) {
    if (!clause(sq.clauses.emplace_back())) return false;
  }
  // Any number of semicolons may follow a part. They stay outside its span, which ends with the
  // last clause.
  while (p_.accept(TokenKind::Semicolon)) {
  }
  sq.span = {t, sq.clauses.back().span.end};
  return true;
}

// Chooses the rule by the first token but leaves that token unread, so each rule skips its own
// keyword. The start of the span is set here; the rules set the end as they read further parts.
bool Grammar::clause(Clause& c) {
  c.span.start = p_.peek_span().start;
  switch (p_.peek_kind()) {
    case TokenKind::Match: return match(c, false);
    case TokenKind::Optional: return match(c, true);
    case TokenKind::Return: return return_clause(c);
    case TokenKind::With: return with_clause(c);
    case TokenKind::Unwind: return unwind(c);
    case TokenKind::Create: return create(c);
    case TokenKind::Merge: return merge(c);
    case TokenKind::Set: return set_clause(c);
    case TokenKind::Delete:
    case TokenKind::Detach: return delete_clause(c);
    case TokenKind::Remove: return remove_clause(c);
    default: return fail_found("expected a clause keyword, found `");
  }
}

// Reads one or more patterns. On success the list is never empty, and match() and create() rely on
// that when they call back().
bool Grammar::pattern_list(std::vector<Pattern>& patterns) {
  do {
    if (!pattern_part(patterns.emplace_back())) return false;
  } while (p_.accept(TokenKind::Comma));
  return true;
}

// MATCH and OPTIONAL MATCH share this rule. With `optional` set the cursor is still on OPTIONAL,
// so two keywords are skipped instead of one.
bool Grammar::match(Clause& c, bool optional) {
  auto& m = c.kind.emplace<Clause::Match>();
  m.optional = optional;
  if (optional) {
    p_.skip();
    if (!p_.at(TokenKind::Match)) {
      return fail(ParseErrorKind::UnexpectedToken, "expected `MATCH` after `OPTIONAL`", p_.peek_span());
    }
  }
  p_.skip();  // MATCH
  if (!pattern_list(m.patterns)) return false;
  c.span.end = m.patterns.back().span.end;
  // Checked once all patterns are read and before WHERE, so the error carries the span of the
  // first offending pattern. `OPTIONAL MATCH (a), (b)-[*1..3]->(c)` is reported at the second
  // pattern.
  if (optional) {
    for (const Pattern& pat : m.patterns) {
      if (has_var_length(pat.chain)) {
        return fail(ParseErrorKind::OptionalVariableLength,
                    "OPTIONAL MATCH cannot use variable-length patterns in v0", pat.span,
                    "see RFC-004 §Drawbacks 5");
      }
    }
  }
  if (p_.accept(TokenKind::Where)) {
    if (!expr0(m.where.emplace())) return false;
    c.span.end = m.where->span.end;
  }
  return true;
}

bool Grammar::has_var_length(const PatternChain& chain) {
  for (const PatternStep& step : chain.steps) {
    if (step.relationship.var_length) return true;
  }
  return false;
}

// The references handed to projection() point into c.kind, so projection() may change c.span but
// must not replace c.kind.
bool Grammar::return_clause(Clause& c) {
  auto& r = c.kind.emplace<Clause::Return>();
  return projection(c, r.distinct, r.items, r.order_by, r.skip, r.limit);
}

bool Grammar::with_clause(Clause& c) {
  auto& w = c.kind.emplace<Clause::With>();
  if (!projection(c, w.distinct, w.items, w.order_by, w.skip, w.limit)) return false;
  // WITH differs from RETURN by this WHERE, which comes after ORDER BY, SKIP and LIMIT.
  if (p_.accept(TokenKind::Where)) {
    if (!expr0(w.where.emplace())) return false;
    c.span.end = w.where->span.end;
  }
  return true;
}

// The keyword, [DISTINCT] items [ORDER BY ...] [SKIP e] [LIMIT e].
bool Grammar::projection(Clause& c, bool& distinct, std::vector<ProjectionItem>& items,
                         std::vector<SortItem>& order_by, std::optional<Expr>& skip,
                         std::optional<Expr>& limit) {
  p_.skip();
  distinct = p_.accept(TokenKind::Distinct).has_value();
  // `*` needs no case here, because primary() reads it as an expression of its own.
  do {
    if (!projection_item(items.emplace_back())) return false;
  } while (p_.accept(TokenKind::Comma));
  c.span.end = items.back().span.end;
  if (p_.accept(TokenKind::Order)) {
    if (!expect(TokenKind::By)) return false;
    do {
      if (!sort_item(order_by.emplace_back())) return false;
    } while (p_.accept(TokenKind::Comma));
    c.span.end = order_by.back().span.end;
  }
  // The order is fixed. In `LIMIT 5 SKIP 2` the SKIP is left unread, and clause() then rejects it
  // as no clause keyword.
  if (p_.accept(TokenKind::Skip)) {
    if (!expr0(skip.emplace())) return false;
    c.span.end = skip->span.end;
  }
  if (p_.accept(TokenKind::Limit)) {
    if (!expr0(limit.emplace())) return false;
    c.span.end = limit->span.end;
  }
  return true;
}

bool Grammar::unwind(Clause& c) {
  auto& u = c.kind.emplace<Clause::Unwind>();
  p_.skip();
  // The alias is required. The tests run left to right and stop at the first failure, so the first
  // fault is the one reported.
  if (!expr0(u.expr) || !expect(TokenKind::As) || !identifier(u.alias)) return false;
  c.span.end = u.alias.span.end;
  return true;
}

bool Grammar::create(Clause& c) {
  auto& cr = c.kind.emplace<Clause::Create>();
  p_.skip();
  if (!pattern_list(cr.patterns)) return false;
  c.span.end = cr.patterns.back().span.end;
  return true;
}

bool Grammar::merge(Clause& c) {
  auto& m = c.kind.emplace<Clause::Merge>();
  p_.skip();
  if (!pattern_part(m.pattern)) return false;
  if (m.pattern.chain.start.labels.size() > 1) {
    return fail(ParseErrorKind::MergeMultiLabel, "MERGE node patterns must have at most one label in v0",
                m.pattern.span, "see RFC-004 §Drawbacks 4");
  }
  c.span.end = m.pattern.span.end;
  // ON MATCH and ON CREATE may come in either order and may repeat; the actions are kept in the
  // order written.
  while (p_.accept(TokenKind::On)) {
    TokenKind k = p_.peek_kind();
    if (k != TokenKind::Match && k != TokenKind::Create) {
      return fail(ParseErrorKind::UnexpectedToken, "expected `MATCH` or `CREATE` after `ON`",
                  p_.peek_span());
    }
    MergeAction& action = m.actions.emplace_back();
    action.on_create = k == TokenKind::Create;
    // ON is already consumed, so the action's span starts at MATCH or CREATE.
    action.span.start = p_.peek_span().start;
    p_.skip();
    if (!expect(TokenKind::Set) || !set_items(action.items)) return false;
    c.span.end = action.span.end = action.items.back().span.end;
  }
  return true;
}

bool Grammar::set_clause(Clause& c) {
  auto& s = c.kind.emplace<Clause::Set>();
  p_.skip();
  if (!set_items(s.items)) return false;
  c.span.end = s.items.back().span.end;
  return true;
}

bool Grammar::set_items(std::vector<SetItem>& items) {
  do {
    if (!set_item(items.emplace_back())) return false;
  } while (p_.accept(TokenKind::Comma));
  return true;
}

// `v.key`, with `v` already read into `var`.
bool Grammar::property_target(PropertyAccess& target, Identifier& var) {
  // Takes exactly one key. In `SET a.b.c = 1` the target is `a.b`, and set_item() then fails at
  // the second dot, where it expects `=`.
  Identifier& key = target.key;
  if (!identifier(key)) return false;
  // The span is built before `var` is moved into the object expression on the next line.
  target.span = {var.span.start, key.span.end};
  target.object = Expr::variable(std::move(var));
  return true;
}

// Reads the variable first and lets the next token pick the form: `n.key = e`, `n = e`, `n += e`
// or `n:Label`.
bool Grammar::set_item(SetItem& item) {
  Identifier var;
  if (!identifier(var)) return false;
  // Noted now because the cases below move `var` away.
  item.span.start = var.span.start;
  switch (p_.peek_kind()) {
    case TokenKind::Dot: {
      p_.skip();
      auto& s = item.kind.emplace<SetItem::Property>();
      if (!property_target(s.target, var) || !expect(TokenKind::Eq) || !expr0(s.value)) return false;
      item.span.end = s.value.span.end;
      return true;
    }
    case TokenKind::Eq: {
      p_.skip();
      auto& s = item.kind.emplace<SetItem::ReplaceProperties>();
      s.variable = std::move(var);
      if (!expr0(s.value)) return false;
      item.span.end = s.value.span.end;
      return true;
    }
    case TokenKind::Plus:
      // `+=` arrives as two tokens, hence the look at the second one and the two skips. A plus
      // without `=` breaks out to the error at the end.
      if (p_.peek_kind(1) == TokenKind::Eq) {
        p_.skip();
        p_.skip();
        auto& s = item.kind.emplace<SetItem::MergeProperties>();
        s.variable = std::move(var);
        if (!expr0(s.value)) return false;
        item.span.end = s.value.span.end;
        return true;
      }
      break;
    // The colon is left for label_list(), which reads it with the labels. Having seen it here is
    // what ensures that labels.back() exists, since node_pattern() also uses label_list() where
    // there may be no label.
    case TokenKind::Colon: {
      auto& s = item.kind.emplace<SetItem::Labels>();
      s.variable = std::move(var);
      if (!label_list(s.labels)) return false;
      item.span.end = s.labels.back().span.end;
      return true;
    }
    default:
      break;
  }
  return fail(ParseErrorKind::UnexpectedToken, "expected `.`, `=`, `+=`, or `:` in SET item",
              p_.peek_span());
}

bool Grammar::remove_clause(Clause& c) {
  auto& r = c.kind.emplace<Clause::Remove>();
  p_.skip();
  do {
    if (!remove_item(r.items.emplace_back())) return false;
  } while (p_.accept(TokenKind::Comma));
  c.span.end = r.items.back().span.end;
  return true;
}

// Same scheme as set_item() with two forms, `n:Label` and `n.key`. The colon is left for
// label_list(), while the dot is consumed before property_target().
bool Grammar::remove_item(RemoveItem& item) {
  Identifier var;
  if (!identifier(var)) return false;
  item.span.start = var.span.start;
  if (p_.at(TokenKind::Colon)) {
    auto& r = item.kind.emplace<RemoveItem::Labels>();
    r.variable = std::move(var);
    if (!label_list(r.labels)) return false;
    item.span.end = r.labels.back().span.end;
    return true;
  }
  if (p_.accept(TokenKind::Dot)) {
    auto& r = item.kind.emplace<RemoveItem::Property>();
    if (!property_target(r.target, var)) return false;
    item.span.end = r.target.span.end;
    return true;
  }
  return fail(ParseErrorKind::UnexpectedToken, "expected `.` or `:` in REMOVE item", p_.peek_span());
}

bool Grammar::delete_clause(Clause& c) {
  auto& d = c.kind.emplace<Clause::Delete>();
  // clause() sends both DETACH and DELETE here. After DETACH the DELETE still has to be checked;
  // otherwise the current token is known to be DELETE.
  if (p_.accept(TokenKind::Detach)) {
    d.detach = true;
    if (!expect(TokenKind::Delete)) return false;
  } else {
    p_.skip();  // DELETE
  }
  do {
    // Takes full expressions, not just names.
    if (!expr0(d.exprs.emplace_back())) return false;
  } while (p_.accept(TokenKind::Comma));
  c.span.end = d.exprs.back().span.end;
  return true;
}

bool Grammar::projection_item(ProjectionItem& item) {
  if (!expr0(item.expr)) return false;
  item.span = item.expr.span;
  if (p_.accept(TokenKind::As)) {
    if (!identifier(item.alias.emplace())) return false;
    item.span.end = item.alias->span.end;
  }
  return true;
}

bool Grammar::sort_item(SortItem& item) {
  if (!expr0(item.expr)) return false;
  item.span = item.expr.span;
  TokenKind k = p_.peek_kind();
  // Without ASC or DESC, `descending` keeps its initial value and the span ends with the
  // expression.
  if (k == TokenKind::Asc || k == TokenKind::Desc) {
    item.descending = k == TokenKind::Desc;
    item.span.end = p_.peek_span().end;
    p_.skip();
  }
  return true;
}

// Reads `[name =] path`, where the path may be wrapped in shortestPath( ) or allShortestPaths( ).
// The height in `h` is dropped here, as the expressions inside the path check their own limits.
bool Grammar::pattern_part(Pattern& pat) {
  Height h = 0;
  pat.span.start = p_.peek_span().start;
  // The name is tested together with `=` and before the words below, so `shortestPath = (a)`
  // declares a variable called shortestPath.
  if (is_identifier(p_.peek_kind()) && p_.peek_kind(1) == TokenKind::Eq) {
    if (!identifier(pat.path_variable.emplace())) return false;
    p_.skip();  // =
  }
  if (is_word_token(p_.peek(), "shortestPath")) {
    pat.shortest = ShortestKind::ShortestPath;
  } else if (is_word_token(p_.peek(), "allShortestPaths")) {
    pat.shortest = ShortestKind::AllShortestPaths;
  }
  if (pat.shortest != ShortestKind::None) {
    p_.skip();
    if (!expect(TokenKind::LParen)) return false;
  }
  if (!path(pat.chain, h)) return false;
  pat.span.end = pat.chain.span.end;
  if (pat.shortest != ShortestKind::None) {
    Span close;
    if (!expect(TokenKind::RParen, &close)) return false;
    // Widens the span over the wrapper's closing parenthesis.
    pat.span.end = close.end;
  }
  return true;
}

}  // namespace grammar

Result<Query, ParseErrors> parse_query(Parser& parser) {
  grammar::Grammar g(parser);
  Query q;
  if (!g.query(q)) return Err(ParseErrors{g.take_error()});
  return q;
}

Result<Query, ParseErrors> parse_query(std::string_view text) {
  // The whole text is lexed before parsing starts, so a lexing fault late in the text is reported
  // ahead of a parse fault earlier in it.
  auto tokens = lexer::tokenize(text);
  if (!tokens.ok()) return Err(ParseErrors{std::move(tokens).error()});
  Parser parser(std::move(tokens).value(), text);
  return parse_query(parser);
}

Result<Expr, ParseErrors> parse_expression(std::string_view text) {
  auto tokens = lexer::tokenize(text);
  if (!tokens.ok()) return Err(ParseErrors{std::move(tokens).error()});
  Parser parser(std::move(tokens).value(), text);
  grammar::Grammar g(parser);
  Expr e;
  if (!g.expr0(e)) return Err(ParseErrors{g.take_error()});
  // expr0() stops without complaint at a token that cannot continue the expression. In `1 2` it
  // returns 1, and the leftover 2 is caught here. A trailing semicolon is rejected too.
  if (!parser.at_end()) {
    return Err(ParseErrors{ParseError(ParseErrorKind::UnexpectedToken,
                                      "expected end of input, found `" +
                                          std::string(token_kind_name(parser.peek_kind())) + "`",
                                      parser.peek_span())});
  }
  return e;
}

}  // namespace zorbel
