// The diagnostics of the query front end: ParseError (lexing and parsing) and
// LowerError (lowering a parsed query to a plan), with their kinds, display
// names and the failure texts a query ends with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/parser/span.h"

namespace zorbel {

enum class ParseErrorKind : uint8_t {
  UnexpectedToken = 0,
  UnboundedVariableLength = 1,
  ReservedKeyword = 2,
  UnterminatedString = 3,
  InvalidNumber = 4,
  UnsupportedFeature = 5,
  MergeMultiLabel = 6,
  OptionalVariableLength = 7,
  InvalidEscape = 8,
  UnexpectedEof = 9,
  DuplicateAlias = 10,
};

// The kind's name, e.g. "UnexpectedToken".
std::string_view parse_error_kind_name(ParseErrorKind kind);

struct ParseError {
  std::string message;
  std::optional<std::string> hint;
  Span span;
  ParseErrorKind kind = ParseErrorKind::UnexpectedToken;

  ParseError(ParseErrorKind k, std::string m, Span s, std::optional<std::string> h = std::nullopt)
      : message(std::move(m)), hint(std::move(h)), span(s), kind(k) {}

  // "{kind}: {message} at {span}"; the hint is not shown.
  std::string to_string() const;
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

// Lexing and parsing stop at the first fault, so a failed parse carries a
// list of exactly one diagnostic.
using ParseErrors = std::vector<ParseError>;

// The text a query fails with after a parse fault:
// "Cypher parse error [{kind}]: {message} at {span}" from the first
// diagnostic, or "Cypher parse error (empty diagnostic list)".
std::string parse_failure_text(const ParseErrors& errors);

enum class LowerErrorKind : uint8_t {
  BindingNotFound = 0,
  DoubleBinding = 1,
  UnsupportedFeature = 2,
  InvalidPattern = 3,
  InvalidUnion = 4,
};

// The kind's name, e.g. "BindingNotFound".
std::string_view lower_error_kind_name(LowerErrorKind kind);

struct LowerError {
  std::string message;
  Span span;
  LowerErrorKind kind = LowerErrorKind::InvalidPattern;

  LowerError(LowerErrorKind k, std::string m, Span s) : message(std::move(m)), span(s), kind(k) {}

  // "{kind}: {message} at {span}".
  std::string to_string() const;
  friend bool operator==(const LowerError&, const LowerError&) = default;
};

// "Cypher lower error: " followed by the error's display text.
std::string lower_failure_text(const LowerError& error);

}  // namespace zorbel
