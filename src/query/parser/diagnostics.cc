/*
 * Turns the diagnostics of the query front end into text. Each kind maps to a fixed name, and the
 * display functions join that name with the message and the span. parse_failure_text() lays out
 * the first ParseError itself, with the kind in brackets, while lower_failure_text() puts a prefix
 * before LowerError::to_string(). A ParseError's hint appears in none of these texts, and nothing
 * here keeps state between calls.
 */
#include "query/parser/diagnostics.h"

namespace zorbel {

std::string_view parse_error_kind_name(ParseErrorKind kind) {
  switch (kind) {
    case ParseErrorKind::UnexpectedToken: return "UnexpectedToken";
    case ParseErrorKind::UnboundedVariableLength: return "UnboundedVariableLength";
    case ParseErrorKind::ReservedKeyword: return "ReservedKeyword";
    case ParseErrorKind::UnterminatedString: return "UnterminatedString";
    case ParseErrorKind::InvalidNumber: return "InvalidNumber";
    case ParseErrorKind::UnsupportedFeature: return "UnsupportedFeature";
    case ParseErrorKind::MergeMultiLabel: return "MergeMultiLabel";
    case ParseErrorKind::OptionalVariableLength: return "OptionalVariableLength";
    case ParseErrorKind::InvalidEscape: return "InvalidEscape";
    case ParseErrorKind::UnexpectedEof: return "UnexpectedEof";
    case ParseErrorKind::DuplicateAlias: return "DuplicateAlias";
  }
  // Reached only by a value outside the enum, since each listed kind returns above. Leaving out a
  // default label lets a compiler warn when a new kind has no case.
  return "UnexpectedToken";
}

std::string ParseError::to_string() const {
  std::string out(parse_error_kind_name(kind));
  out += ": ";
  out += message;
  out += " at ";
  out += span.to_string();
  return out;
}

std::string parse_failure_text(const ParseErrors& errors) {
  // front() on an empty vector is undefined, so an empty list gets a text of its own.
  if (errors.empty()) return "Cypher parse error (empty diagnostic list)";
  const ParseError& e = errors.front();
  std::string out = "Cypher parse error [";
  out += parse_error_kind_name(e.kind);
  out += "]: ";
  out += e.message;
  out += " at ";
  out += e.span.to_string();
  return out;
}

std::string_view lower_error_kind_name(LowerErrorKind kind) {
  switch (kind) {
    case LowerErrorKind::BindingNotFound: return "BindingNotFound";
    case LowerErrorKind::DoubleBinding: return "DoubleBinding";
    case LowerErrorKind::UnsupportedFeature: return "UnsupportedFeature";
    case LowerErrorKind::InvalidPattern: return "InvalidPattern";
    case LowerErrorKind::InvalidUnion: return "InvalidUnion";
  }
  return "InvalidPattern";
}

std::string LowerError::to_string() const {
  std::string out(lower_error_kind_name(kind));
  out += ": ";
  out += message;
  out += " at ";
  out += span.to_string();
  return out;
}

std::string lower_failure_text(const LowerError& error) {
  return "Cypher lower error: " + error.to_string();
}

}  // namespace zorbel
