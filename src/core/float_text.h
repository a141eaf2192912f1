// Text forms of floating-point numbers: the JSON number form the engine
// writes, and the debug form used inside diagnostic messages.
#pragma once

#include <string>

namespace zorbel {

// Appends a finite 64-bit float in its JSON text form: the shortest
// round-trip digits, in decimal notation with at least one fractional digit
// when the decimal exponent lies in [-5, 15] (1000000000000000.0, 0.00001),
// otherwise in exponent notation with an explicit sign (1e+16, 1.5e-7).
// The caller handles NaN and infinities.
void append_float_json(std::string& out, double v);

// The same for a 32-bit float, with its own shortest digits and the decimal
// window [-6, 12] (0.000001, 1000000000000.0, 1e+13).
void append_float_json(std::string& out, float v);

// Debug text of a float: NaN, inf, -inf; exponent notation without "+" when
// the magnitude is at least 1e16 or non-zero and below 1e-4 (1e16, 1.5e-7);
// otherwise decimal notation with at least one fractional digit (1.0, 0.5).
std::string float_debug_text(double v);
std::string float_debug_text(float v);

}  // namespace zorbel
