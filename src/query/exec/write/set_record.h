// Setting one property in a node's stored write record without building
// its property map: the record is read in place as the engine writes it
// (compact JSON of numbers and plain strings, names ascending) and written
// again with the new value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/compact_json.h"
#include "core/property_value.h"
#include "query/exec/values/value.h"

namespace zorbel::writer {

// The members of a write record read in place, names strictly ascending;
// they point into the record's bytes.
struct RecordMembers {
  CompactEntry entries[kCompactEntries];
  size_t count = 0;
};

// The value of a member as a query sees it.
RuntimeValue member_value(const CompactEntry& member);

// Reads the members of `record`. False when `record` is not in the form
// set_in_record reads.
bool read_record_members(std::string_view record, RecordMembers& members);

// The member named `name`, or nullptr.
const CompactEntry* find_member(const RecordMembers& members, std::string_view name);

// Puts into `into` the properties `names` (ascending) of the write record
// `record` that it holds. False, with `into` unchanged, when `record` is
// not in the form set_in_record reads: the caller decodes it whole then.
bool read_record_properties(std::string_view record, const std::vector<std::string>& names, PropertyMap& into);

// Writes into `out` (replacing its contents) the write record of the
// properties of `record` with `key` set to `value`, schema version 1: byte
// for byte what decoding `record`, setting the property and encoding the
// record gives. False when `record` is not compact JSON of numbers and
// plain strings with its names strictly ascending, or `value` is not null,
// a boolean, a number or a string; the caller then decodes and encodes.
bool set_in_record(std::string_view record, const std::string& key, const PropertyValue& value, std::string& out);

// set_in_record of the record whose members `members` holds.
bool set_in_members(const RecordMembers& members, const std::string& key, const PropertyValue& value,
                    std::string& out);

}  // namespace zorbel::writer
