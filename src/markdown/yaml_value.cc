/*
 * Turns YAML text into a list of YamlValue trees, one per document, by driving libyaml's event
 * parser. parse_yaml keeps the open collections on a stack; each finished scalar, alias or
 * collection goes through place, which attaches it to the innermost open collection or makes it
 * the document root. scalar_value decides the kind of a scalar from its tag, its quoting and its
 * text, using the word and number tests above it. A tag outside the core schema yields an Invalid
 * value, while a syntax error or excessive depth fails the whole parse.
 */
#include "markdown/yaml_value.h"

#include <yaml.h>

#include <charconv>
#include <cstring>
#include <memory>

namespace zorbel::markdown {
namespace {

// The long form into which libyaml expands the "!!" shorthand: "!!str" arrives as this prefix
// followed by "str".
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_null_word(std::string_view s) {
  // The empty text counts too, so the value in "key:" with nothing after it is null.
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> bool_word(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// TooLarge is kept apart from None because it means the text is a well-formed integer that int64_t
// cannot hold, which scalar_value treats differently.
enum class IntForm { None, Fits, TooLarge };

// Core-schema integers: [-+]?[0-9]+, 0o[0-7]+, 0x[0-9a-fA-F]+.
IntForm parse_int(std::string_view s, int64_t& value) {
  int base = 10;
  bool negative = false;
  std::string_view digits = s;
  // A prefix needs at least one digit after it and takes no sign. "0x" and "-0x1F" both go down
  // the decimal path and are refused there at the 'x'.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    base = s[1] == 'o' ? 8 : 16;
    digits = s.substr(2);
  } else {
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
  }
  if (digits.empty()) return IntForm::None;
  // All digits are checked before any arithmetic, so a long malformed text is reported as None and
  // not as TooLarge.
  for (char c : digits) {
    const bool ok = base == 8    ? (c >= '0' && c <= '7')
                    : base == 10 ? is_digit(c)
                                 : (is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    if (!ok) return IntForm::None;
  }
  // Accumulate negatively so that the smallest integer fits.
  int64_t v = 0;
  for (char c : digits) {
    // Setting bit 0x20 folds upper-case hex letters to lower case, so 'F' and 'f' both give 15.
    const int d = is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
    // Each step computes v * base - d: "42" runs through -4 and -42, and the sign is turned at the
    // end.
    if (__builtin_mul_overflow(v, base, &v) || __builtin_sub_overflow(v, d, &v)) {
      return IntForm::TooLarge;
    }
  }
  if (!negative) {
    // 9223372036854775808 has no positive int64_t form, though the same digits with a minus sign
    // fit.
    if (v == INT64_MIN) return IntForm::TooLarge;
    v = -v;
  }
  value = v;
  return IntForm::Fits;
}

// Core-schema floats: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
// and the dotted words for infinity and not-a-number.
bool is_float_text(std::string_view s) {
  // Plain integers match as well, so integers have to be tried first. "1.", ".5" and "1e3" are
  // accepted; "." and "1e" are not.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::string_view rest = s.substr(i);
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return true;
  if (i == 0 && (rest == ".nan" || rest == ".NaN" || rest == ".NAN")) return true;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Anything left over refuses the text, as the second dot in "1.2.3" does.
  return i == s.size();
}

// Untagged plain text is tried as null, boolean, integer and float in that order, and is a string
// when nothing matches. An explicit core tag selects the kind instead.
YamlValue scalar_value(std::string_view text, const char* tag, bool plain) {
  YamlValue v;
  int64_t integer = 0;
  std::string_view t = tag == nullptr ? std::string_view() : std::string_view(tag);
  if (t.empty() || t == "!") {
    // Quoted or block text, and anything tagged "!", stays a string whatever it looks like: "12"
    // in quotes is not a number.
    if (!plain || !t.empty()) {
      v.kind = YamlValue::Kind::String;
      v.text = text;
      return v;
    }
    if (is_null_word(text)) return v;
    if (auto b = bool_word(text)) {
      v.kind = YamlValue::Kind::Bool;
      v.boolean = *b;
      return v;
    }
    switch (parse_int(text, integer)) {
      case IntForm::Fits:
        v.kind = YamlValue::Kind::Int;
        v.integer = integer;
        return v;
      case IntForm::TooLarge:
        // A decimal integer beyond 64 bits is still a number.
        if (is_float_text(text)) {
          v.kind = YamlValue::Kind::Float;
          v.text = text;
        } else {
          // Oversized hexadecimal and octal integers end up here, since is_float_text does not
          // accept their prefix.
          v.kind = YamlValue::Kind::String;
          v.text = text;
        }
        return v;
      case IntForm::None:
        break;
    }
    v.kind = is_float_text(text) ? YamlValue::Kind::Float : YamlValue::Kind::String;
    v.text = text;
    return v;
  }
  if (!t.starts_with(kTagPrefix)) {
    v.kind = YamlValue::Kind::Invalid;
    return v;
  }
  t.remove_prefix(kTagPrefix.size());
  // Invalid is the starting point, so an unknown core tag keeps it, and so does text that does not
  // fit a null, bool or int tag: "!!int 1.5" is Invalid. An oversized "!!int" is Invalid too,
  // unlike the same digits without a tag.
  v.kind = YamlValue::Kind::Invalid;
  if (t == "str") {
    v.kind = YamlValue::Kind::String;
    v.text = text;
  } else if (t == "null") {
    if (is_null_word(text)) v.kind = YamlValue::Kind::Null;
  } else if (t == "bool") {
    if (auto b = bool_word(text)) {
      v.kind = YamlValue::Kind::Bool;
      v.boolean = *b;
    }
  } else if (t == "int") {
    if (parse_int(text, integer) == IntForm::Fits) {
      v.kind = YamlValue::Kind::Int;
      v.integer = integer;
    }
  } else if (t == "float") {
    v.kind = YamlValue::Kind::Float;
    v.text = text;
  }
  return v;
}

bool is_core_collection_tag(const char* tag, std::string_view name) {
  if (tag == nullptr) return true;
  const std::string_view t(tag);
  // "!" names no type, so it is accepted for either kind of collection.
  return t == "!" || (t.starts_with(kTagPrefix) && t.substr(kTagPrefix.size()) == name);
}

// Owns the libyaml parser and deletes it only if initialization succeeded. Copying is disabled
// because two handles would free the same buffers.
struct ParserHandle {
  yaml_parser_t parser;
  ParserHandle() { ok = yaml_parser_initialize(&parser) != 0; }
  ~ParserHandle() {
    if (ok) yaml_parser_delete(&parser);
  }
  ParserHandle(const ParserHandle&) = delete;
  ParserHandle& operator=(const ParserHandle&) = delete;
  bool ok;
};

// Owns the current event. live is set only after a successful parse call, so an event that was
// never filled is not deleted.
struct EventHandle {
  yaml_event_t event;
  bool live = false;
  ~EventHandle() { reset(); }
  void reset() {
    if (live) yaml_event_delete(&event);
    live = false;
  }
};

// A collection being built: the value and, for a mapping, the key waiting
// for its value.
struct Frame {
  YamlValue value;
  std::optional<YamlValue> pending_key;
  bool invalid = false;  // a collection tag outside the core schema
};

}  // namespace

std::optional<std::vector<YamlValue>> parse_yaml(std::string_view text) {
  ParserHandle handle;
  if (!handle.ok) return std::nullopt;
  // libyaml keeps a pointer to the input and does not copy it, so text must stay valid while the
  // parser is in use.
  yaml_parser_set_input_string(&handle.parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  std::vector<YamlValue> documents;
  std::vector<Frame> stack;  // open collections, innermost last
  std::optional<YamlValue> root;

  // Places a finished value into its parent (or makes it the document root).
  auto place = [&](YamlValue v) {
    if (stack.empty()) {
      root = std::move(v);
      return;
    }
    Frame& top = stack.back();
    if (top.value.kind == YamlValue::Kind::Sequence) {
      top.value.items.push_back(std::move(v));
    } else if (!top.pending_key) {
      // The children of a mapping arrive as key, value, key, value. For {a: 1}, "a" waits here and
      // 1 completes the entry. Repeated keys are not merged; each pair adds its own entry.
      top.pending_key = std::move(v);
    } else {
      top.value.entries.push_back(YamlEntry{std::move(*top.pending_key), std::move(v)});
      top.pending_key.reset();
    }
  };

  EventHandle ev;
  for (;;) {
    ev.reset();
    // A syntax error also discards the documents completed before it.
    if (!yaml_parser_parse(&handle.parser, &ev.event)) return std::nullopt;
    ev.live = true;
    const yaml_event_t& e = ev.event;
    switch (e.type) {
      case YAML_STREAM_END_EVENT:
        return documents;
      case YAML_DOCUMENT_START_EVENT:
        root.reset();
        break;
      case YAML_DOCUMENT_END_EVENT:
        // A document without a root still adds a default value, so the list keeps one item per
        // document.
        documents.push_back(root ? std::move(*root) : YamlValue{});
        root.reset();
        break;
      case YAML_ALIAS_EVENT: {
        YamlValue v;
        // Aliases are not resolved, but they must still be placed: leaving one out would shift the
        // key and value order of the enclosing mapping.
        v.kind = YamlValue::Kind::Alias;
        place(std::move(v));
        break;
      }
      case YAML_SCALAR_EVENT: {
        const auto& s = e.data.scalar;
        // The explicit length matters because a quoted scalar may contain a NUL character.
        const std::string_view value(reinterpret_cast<const char*>(s.value), s.length);
        place(scalar_value(value, reinterpret_cast<const char*>(s.tag),
                           s.style == YAML_PLAIN_SCALAR_STYLE));
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // The limit counts open collections, so siblings do not add up, only nesting does.
        if (stack.size() >= static_cast<size_t>(kMaxYamlDepth)) return std::nullopt;
        const bool seq = e.type == YAML_SEQUENCE_START_EVENT;
        const char* tag = reinterpret_cast<const char*>(seq ? e.data.sequence_start.tag
                                                            : e.data.mapping_start.tag);
        Frame f;
        f.value.kind = seq ? YamlValue::Kind::Sequence : YamlValue::Kind::Mapping;
        // The content of a refused collection is still built, as its events must be consumed in
        // step; it is dropped at the matching end event.
        f.invalid = !is_core_collection_tag(tag, seq ? "seq" : "map");
        stack.push_back(std::move(f));
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        if (stack.empty()) return std::nullopt;
        Frame f = std::move(stack.back());
        // The frame has to be popped before place runs, so that the finished collection lands in
        // its parent and not in itself.
        stack.pop_back();
        YamlValue v;
        if (f.invalid) {
          v.kind = YamlValue::Kind::Invalid;  // its content goes with it
        } else {
          v = std::move(f.value);
        }
        place(std::move(v));
        break;
      }
      default:
        break;  // stream start, nothing
    }
  }
}

}  // namespace zorbel::markdown
