/*
 * Edits one property of a stored node record directly in its JSON text. The record is parsed into
 * entries that point into its bytes, and set_in_members then merges the new key into that ordered
 * list while writing the text out again. The lookups rely on the same ascending order for their
 * binary searches. A false return means that the record's form or the value does not suit this
 * short way.
 */
#include "query/exec/write/set_record.h"

#include <algorithm>

#include "core/compact_json.h"
#include "core/json.h"
#include "core/write_record.h"

namespace zorbel::writer {
namespace {

constexpr std::string_view kHead = "{\"properties\":";
constexpr std::string_view kVersion = ",\"schema_version\":";

bool is_scalar(const PropertyValue& value) {
  using K = PropertyValue::Kind;
  switch (value.kind()) {
    case K::Null:
    case K::Bool:
    case K::I64:
    case K::F64:
    case K::Str: return true;
    default: return false;
  }
}

// The member as encode_property_map_json writes it.
void append_member(std::string_view name, const CompactEntry& e, std::string& out) {
  append_json_string(out, name);
  out += ':';
  switch (e.kind) {
    case CompactEntry::Kind::I64: append_json_i64(out, e.i); break;
    case CompactEntry::Kind::F64: append_json_f64(out, e.f); break;
    case CompactEntry::Kind::Str: append_json_string(out, e.text); break;
    case CompactEntry::Kind::Bool: out += e.i != 0 ? "true" : "false"; break;
    case CompactEntry::Kind::Null: out += "null"; break;
  }
}

void append_member(std::string_view name, const PropertyValue& value, std::string& out) {
  append_json_string(out, name);
  out += ':';
  encode_property_value_json(value, out);
}

}  // namespace

RuntimeValue member_value(const CompactEntry& member) {
  switch (member.kind) {
    case CompactEntry::Kind::I64: return RuntimeValue::integer(member.i);
    case CompactEntry::Kind::F64: return RuntimeValue::floating(member.f);
    case CompactEntry::Kind::Str: return RuntimeValue::string(std::string(member.text));
    case CompactEntry::Kind::Bool: return RuntimeValue::boolean(member.i != 0);
    case CompactEntry::Kind::Null: return RuntimeValue::null();
  }
  return RuntimeValue::null();
}

bool read_record_members(std::string_view record, RecordMembers& members) {
  uint64_t version = 0;
  // The version is read and dropped, since set_in_members writes a fixed 1.
  return read_compact_write_record(record, members.entries, members.count, version);
}

const CompactEntry* find_member(const RecordMembers& members, std::string_view name) {
  const CompactEntry* end = members.entries + members.count;
  const CompactEntry* at =
      std::lower_bound(members.entries, end, name, [](const CompactEntry& e, std::string_view n) { return e.key < n; });
  // lower_bound stops at the first name not less than `name`, so the equality test tells a hit
  // from the gap where the name would stand.
  return at != end && at->key == name ? at : nullptr;
}

bool read_record_properties(std::string_view record, const std::vector<std::string>& names, PropertyMap& into) {
  RecordMembers members;
  if (!read_record_members(record, members)) return false;
  for (size_t k = 0; k < members.count; ++k) {
    const CompactEntry& e = members.entries[k];
    if (std::binary_search(names.begin(), names.end(), e.key)) into.insert_or_assign(std::string(e.key), e.value());
  }
  return true;
}

bool set_in_record(std::string_view record, const std::string& key, const PropertyValue& value, std::string& out) {
  // set_in_members tests this again; testing here saves parsing the record for a value that cannot
  // be written.
  if (!is_scalar(value)) return false;
  RecordMembers members;
  if (!read_record_members(record, members)) return false;
  return set_in_members(members, key, value, out);
}

bool set_in_members(const RecordMembers& members, const std::string& key, const PropertyValue& value,
                    std::string& out) {
  if (!is_scalar(value)) return false;
  const CompactEntry* entries = members.entries;
  const size_t count = members.count;
  // The entries point into the record's bytes, so `out` must not be the buffer that holds the
  // record: clearing it would destroy text still to be copied.
  out.clear();
  out += kHead;
  out += '{';
  bool placed = false;
  for (size_t k = 0; k < count; ++k) {
    if (k > 0) out += ',';
    // The first name not less than `key` marks its place. With members a and c, key b goes in
    // before c, giving a, b, c; key c takes the place of the old c, whose entry the continue
    // skips.
    if (!placed && !(entries[k].key < key)) {
      append_member(key, value, out);
      placed = true;
      if (entries[k].key == key) continue;
      out += ',';
    }
    append_member(entries[k].key, entries[k], out);
  }
  // The key sorts after every member, or the record has none; only in the first case is a comma
  // needed.
  if (!placed) {
    if (count > 0) out += ',';
    append_member(key, value, out);
  }
  out += '}';
  out += kVersion;
  out += '1';
  out += '}';
  return true;
}

}  // namespace zorbel::writer
