// Setting one property in a node's stored write record without building
// its property map: the record is read in place as the engine writes it
// (compact JSON of numbers and plain strings, names ascending) and written
// again with the new value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/property_value.h"

namespace zorbel::writer {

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

}  // namespace zorbel::writer
