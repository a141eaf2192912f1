// Bytes lives in core; this header keeps older includes working.
#pragma once

#include "core/bytes.h"
