/*
 * Writes expressions, literals and patterns as query text by appending to one string that the
 * caller owns. format_expr() visits an expression with an ExprPrinter, whose overloads call
 * format_expr() again for their operands, so the text grows left to right in one recursive walk.
 * Patterns enter the same recursion through their property maps, and expressions enter patterns
 * through exists and pattern comprehensions. expr_text() and literal_text() start the walk on a
 * new string.
 */
#include "query/parser/printer.h"

#include <charconv>
#include <cmath>

namespace zorbel {

namespace {

void append_joined(std::string& out, const std::vector<Expr>& items) {
  bool first = true;
  for (const Expr& e : items) {
    if (!first) out += ", ";
    first = false;
    format_expr(out, e);
  }
}

// props must hold either a map or a parameter: when map() gives null, parameter() is dereferenced
// without a test.
void format_properties(std::string& out, const PatternProperties& props) {
  if (const MapLiteral* m = props.map()) {
    format_map(out, *m);
  } else {
    out += '$';
    out += props.parameter()->name;
  }
}

// One printer lives for one format_expr() call and shares its string with the nested ones.
// std::visit needs a call for each alternative of the expression variant, so a new kind without an
// operator() here does not compile.
class ExprPrinter {
 public:
  explicit ExprPrinter(std::string& out) : out_(out) {}

  void operator()(const expr::Literal& k) { format_literal(out_, k.literal); }
  void operator()(const expr::Variable& k) { format_identifier(out_, k.name); }
  void operator()(const expr::Parameter& k) {
    out_ += '$';
    out_ += k.name;
  }
  void operator()(const expr::Property& k) {
    format_expr(out_, k.access->object);
    out_ += '.';
    format_identifier(out_, k.access->key);
  }
  void operator()(const expr::Index& k) {
    format_expr(out_, *k.expr);
    out_ += '[';
    format_expr(out_, *k.index);
    out_ += ']';
  }
  // Either bound may be absent and leaves its side blank: x[1..3], x[1..], x[..3], x[..].
  void operator()(const expr::Slice& k) {
    format_expr(out_, *k.expr);
    out_ += '[';
    if (k.start) format_expr(out_, **k.start);
    out_ += "..";
    if (k.end) format_expr(out_, **k.end);
    out_ += ']';
  }
  // The parentheses go round the operand, not round the whole. An infix operand brings its own
  // pair as well, giving NOT ((a IN b)).
  void operator()(const expr::Unary& k) {
    out_ += k.op == UnaryOp::Neg ? "-(" : "NOT (";
    format_expr(out_, *k.operand);
    out_ += ')';
  }
  void operator()(const expr::Binary& k) { infix(*k.lhs, binary_op_text(k.op), *k.rhs); }
  void operator()(const expr::In& k) { infix(*k.lhs, "IN", *k.rhs); }
  void operator()(const expr::Between& k) {
    out_ += '(';
    format_expr(out_, *k.expr);
    out_ += " BETWEEN ";
    format_expr(out_, *k.low);
    out_ += " AND ";
    format_expr(out_, *k.high);
    out_ += ')';
  }
  void operator()(const expr::StringOp& k) { infix(*k.lhs, string_op_text(k.op), *k.rhs); }
  void operator()(const expr::IsNull& k) {
    out_ += '(';
    format_expr(out_, *k.expr);
    out_ += k.negated ? " IS NOT NULL)" : " IS NULL)";
  }
  void operator()(const expr::FunctionCall& k) {
    bool first = true;
    for (const Identifier& part : k.name) {
      if (!first) out_ += '.';
      first = false;
      out_ += part.name;
    }
    out_ += '(';
    if (k.distinct) out_ += "DISTINCT ";
    append_joined(out_, k.args);
    out_ += ')';
  }
  void operator()(const expr::Case& k) {
    out_ += "CASE";
    if (k.operand) {
      out_ += ' ';
      format_expr(out_, **k.operand);
    }
    for (const CaseBranch& b : k.branches) {
      out_ += " WHEN ";
      format_expr(out_, b.when);
      out_ += " THEN ";
      format_expr(out_, b.then);
    }
    if (k.else_expr) {
      out_ += " ELSE ";
      format_expr(out_, **k.else_expr);
    }
    out_ += " END";
  }
  void operator()(const expr::Exists& k) {
    out_ += "exists(";
    format_pattern_chain(out_, *k.chain);
    out_ += ')';
  }
  void operator()(const expr::List& k) {
    out_ += '[';
    append_joined(out_, k.items);
    out_ += ']';
  }
  void operator()(const expr::Map& k) { format_map(out_, k.map); }
  void operator()(const expr::ListComprehension& k) {
    const ListComprehensionData& c = *k.data;
    out_ += '[';
    format_identifier(out_, c.variable);
    out_ += " IN ";
    format_expr(out_, c.source);
    if (c.filter) {
      out_ += " WHERE ";
      format_expr(out_, *c.filter);
    }
    // A list comprehension may lack the projection, so [x IN xs] is complete without a bar; a
    // pattern comprehension has no such test and prints its bar each time.
    if (c.projection) {
      out_ += " | ";
      format_expr(out_, *c.projection);
    }
    out_ += ']';
  }
  void operator()(const expr::PatternComprehension& k) {
    const PatternComprehensionData& c = *k.data;
    out_ += '[';
    format_pattern_chain(out_, c.chain);
    if (c.filter) {
      out_ += " WHERE ";
      format_expr(out_, *c.filter);
    }
    out_ += " | ";
    format_expr(out_, c.projection);
    out_ += ']';
  }
  // Just the star: the name and parentheses come from the call around it, so count with this as
  // its argument prints count(*).
  void operator()(const expr::CountStar&) { out_ += '*'; }

 private:
  // Parentheses go round the whole infix form, so the grouping of the tree shows in the text
  // without any precedence table: an IN inside the left side of another prints as ((a IN b) IN c).
  void infix(const Expr& lhs, std::string_view op, const Expr& rhs) {
    out_ += '(';
    format_expr(out_, lhs);
    out_ += ' ';
    out_ += op;
    out_ += ' ';
    format_expr(out_, rhs);
    out_ += ')';
  }

  std::string& out_;
};

}  // namespace

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  // Infinity must leave before the trunc() test, where it equals itself and would count as
  // integral.
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return "0.0";  // negative zero too
  // Wide enough for the longest fixed form of a double (about 330 digits).
  char buf[512];
  std::to_chars_result r;
  if (std::trunc(v) == v) {
    // Integral: its exact integer value, then ".0".
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
  } else {
    // Shortest digits that read back as the same double, without exponent.
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  }
  return std::string(buf, r.ptr);
}

void format_literal(std::string& out, const Literal& lit) {
  switch (lit.kind()) {
    case Literal::Kind::Integer: {
      // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out
      // of room and r.ec needs no check.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, std::get<int64_t>(lit.value));
      out.append(buf, r.ptr);
      return;
    }
    case Literal::Kind::Float:
      out += float_text(std::get<double>(lit.value));
      return;
    case Literal::Kind::String:
      out += '\'';
      // Works on bytes: five characters get a backslash and the rest, bytes of multi-byte UTF-8
      // included, pass unchanged. The text it's becomes 'it\'s'.
      for (char c : std::get<std::string>(lit.value)) {
        switch (c) {
          case '\t': out += "\\t"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\'': out += "\\'"; break;
          case '\\': out += "\\\\"; break;
          default: out += c;
        }
      }
      out += '\'';
      return;
    case Literal::Kind::Bool:
      out += std::get<bool>(lit.value) ? "TRUE" : "FALSE";
      return;
    case Literal::Kind::Null:
      out += "NULL";
      return;
  }
}

// A quoted name keeps its backticks and doubles those inside, the reverse of the reduction in the
// token payload: a`b prints as `a``b`. So x and `x` print differently.
void format_identifier(std::string& out, const Identifier& id) {
  if (!id.quoted) {
    out += id.name;
    return;
  }
  out += '`';
  for (char c : id.name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
}

void format_map(std::string& out, const MapLiteral& map) {
  out += '{';
  bool first = true;
  for (const MapEntry& entry : map.entries) {
    if (!first) out += ", ";
    first = false;
    format_identifier(out, entry.key);
    out += ": ";
    format_expr(out, entry.value);
  }
  out += '}';
}

// Without variable, labels and properties this prints (); with all of them, for example, (n:A:B
// {k: 1}).
void format_node_pattern(std::string& out, const NodePattern& node) {
  out += '(';
  if (node.variable) format_identifier(out, *node.variable);
  for (const Identifier& label : node.labels) {
    out += ':';
    format_identifier(out, label);
  }
  if (node.properties) {
    out += ' ';
    format_properties(out, *node.properties);
  }
  out += ')';
}

void format_relationship_pattern(std::string& out, const RelationshipPattern& rel) {
  // Only the side the arrow points to gets a head; a direction that is neither Incoming nor
  // Outgoing prints a plain dash on both sides.
  std::string_view open = rel.direction == RelDirection::Incoming ? "<-" : "-";
  std::string_view close = rel.direction == RelDirection::Outgoing ? "->" : "-";
  out += open;
  // Brackets appear only when something goes inside, so a bare outgoing relationship prints as
  // -->.
  if (rel.variable || !rel.types.empty() || rel.var_length || rel.properties) {
    out += '[';
    if (rel.variable) format_identifier(out, *rel.variable);
    bool first = true;
    for (const Identifier& type : rel.types) {
      out += first ? ':' : '|';
      first = false;
      format_identifier(out, type);
    }
    if (rel.var_length) {
      out += '*';
      out += std::to_string(rel.var_length->min);
      // Equal bounds print once: 2 and 2 give *2, while 1 and 3 give *1..3.
      if (rel.var_length->min != rel.var_length->max) {
        out += "..";
        out += std::to_string(rel.var_length->max);
      }
    }
    if (rel.properties) {
      out += ' ';
      format_properties(out, *rel.properties);
    }
    out += ']';
  }
  out += close;
}

void format_pattern_chain(std::string& out, const PatternChain& chain) {
  format_node_pattern(out, chain.start);
  for (const PatternStep& step : chain.steps) {
    format_relationship_pattern(out, step.relationship);
    format_node_pattern(out, step.node);
  }
}

void format_expr(std::string& out, const Expr& e) { std::visit(ExprPrinter(out), e.kind); }

std::string expr_text(const Expr& e) {
  std::string out;
  format_expr(out, e);
  return out;
}

std::string literal_text(const Literal& lit) {
  std::string out;
  format_literal(out, lit);
  return out;
}

std::ostream& operator<<(std::ostream& os, const Expr& e) { return os << expr_text(e); }

}  // namespace zorbel
