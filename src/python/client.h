// The Client class: the Python handle of one open namespace.
#pragma once

#include "python/py_ref.h"

namespace zorbel::py {

// Builds the Client type object (a new reference, or nullptr with an error
// set).
PyObject* make_client_type();

}  // namespace zorbel::py
