// Python values into engine values: node ids, property values and property
// maps. All run with the interpreter lock held and touch no engine state.
#pragma once

#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "core/property_value.h"
#include "python/py_ref.h"

namespace zorbel::py {

// Reads a node id from its UUID text; ValueError "invalid UUID '<text>':
// <reason>" otherwise.
std::optional<NodeId> node_id_from_text(std::string_view text);

// One Python object as a property value: None, bool, int, float, str, bytes
// or a sequence of numbers (a float vector). ValueError "unsupported Python
// value: <type>" for anything else.
std::optional<PropertyValue> py_to_property_value(PyObject* obj);

// A dict (or subclass) as a property map, leaving out the keys in `skip`.
// Keys must be str (the wrong-kind TypeError otherwise; UnicodeEncodeError
// for one that has no UTF-8 form). A dict that changes size while its
// values convert fails with RuntimeError.
std::optional<PropertyMap> py_dict_to_properties(PyObject* dict,
                                                 std::initializer_list<std::string_view> skip = {});

// The same conversion, appended to `out` as (name, value) items in the
// dict's order. False with the exception set.
bool py_dict_append_properties(PyObject* dict, std::initializer_list<std::string_view> skip,
                               std::vector<PropertyItem>& out);

// Puts the items [begin, end) of `items` in ascending name order and keeps
// one item per name: the one appended last, as a map fed in that order
// would (str subclasses can give two keys of a dict one name). Returns the
// new end of the range; the items after it up to `end` are left moved from.
// Touches no Python object.
size_t sort_properties(std::vector<PropertyItem>& items, size_t begin, size_t end);

}  // namespace zorbel::py
