#include "core/float_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace zorbel {
namespace {

// The shortest round-trip decimal digits of |v| (v finite, non-zero) and the
// decimal exponent of the first digit: |v| = d1.d2...dn * 10^exp.
struct Digits {
  char buf[32];
  int len = 0;
  int exp = 0;
};

template <typename F>
Digits shortest_digits(F v) {
  char tmp[64];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, std::fabs(v), std::chars_format::scientific);
  std::string_view text(tmp, static_cast<size_t>(res.ptr - tmp));
  // text is "d[.ddd]e[+-]XX"
  size_t e = text.find('e');
  Digits d;
  for (size_t i = 0; i < e; ++i) {
    if (text[i] != '.') d.buf[d.len++] = text[i];
  }
  while (d.len > 1 && d.buf[d.len - 1] == '0') --d.len;
  int exp = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exp);
  d.exp = exp;
  return d;
}

// Writes d in decimal notation with at least one digit after the point.
void append_decimal(std::string& out, const Digits& d) {
  int n = d.len;
  int e = d.exp;
  if (e >= n - 1) {
    out.append(d.buf, n);
    out.append(static_cast<size_t>(e - n + 1), '0');
    out += ".0";
  } else if (e >= 0) {
    out.append(d.buf, e + 1);
    out += '.';
    out.append(d.buf + e + 1, n - e - 1);
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-e - 1), '0');
    out.append(d.buf, n);
  }
}

// Writes d as d1[.d2...dn]e[sign]|exp|.
void append_exponent(std::string& out, const Digits& d, bool plus_sign) {
  out += d.buf[0];
  if (d.len > 1) {
    out += '.';
    out.append(d.buf + 1, d.len - 1);
  }
  out += 'e';
  if (d.exp < 0) {
    out += '-';
  } else if (plus_sign) {
    out += '+';
  }
  out += std::to_string(std::abs(d.exp));
}

template <typename F>
void append_json_impl(std::string& out, F v, int lo, int hi) {
  if (std::signbit(v)) out += '-';
  if (v == 0) {
    out += "0.0";
    return;
  }
  Digits d = shortest_digits(v);
  if (d.exp >= lo && d.exp <= hi) {
    append_decimal(out, d);
  } else {
    append_exponent(out, d, /*plus_sign=*/true);
  }
}

template <typename F>
std::string debug_impl(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string out;
  if (std::signbit(v)) out += '-';
  if (v == 0) return out + "0.0";
  Digits d = shortest_digits(v);
  F mag = std::fabs(v);
  if (mag >= static_cast<F>(1e16) || mag < static_cast<F>(1e-4)) {
    append_exponent(out, d, /*plus_sign=*/false);
  } else {
    append_decimal(out, d);
  }
  return out;
}

}  // namespace

void append_float_json(std::string& out, double v) {
  // From 1e-5 up the notation is decimal. Below 2^53 the shortest
  // round-trip fixed form is exactly the shortest digits placed around the
  // point, which is what the general path writes, only made in one step.
  const double mag = std::fabs(v);
  if (mag >= 1e-5 && mag < 9007199254740992.0) {
    char buf[48];
    char* digits = buf;
    if (std::signbit(v)) *digits++ = '-';
    const auto res = std::to_chars(digits, buf + sizeof buf, mag, std::chars_format::fixed);
    out.append(buf, res.ptr);
    if (std::find(digits, res.ptr, '.') == res.ptr) out += ".0";
    return;
  }
  append_json_impl(out, v, -5, 15);
}
void append_float_json(std::string& out, float v) { append_json_impl(out, v, -6, 12); }
std::string float_debug_text(double v) { return debug_impl(v); }
std::string float_debug_text(float v) { return debug_impl(v); }

}  // namespace zorbel
