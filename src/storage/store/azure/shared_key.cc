/*
 * Builds the text to sign for a request, signs it with HMAC-SHA256 and formats the date header
 * that goes with it. The service rebuilds the same text from what it receives, so line order,
 * blank lines and sorting must match exactly or the request is refused.
 */
#include "storage/store/azure/shared_key.h"

#include <algorithm>
#include <ctime>
#include <map>

#include "storage/store/http/crypto.h"

namespace zorbel::azure {

namespace {

// The name must be given in lower case. A header that is not there gives an empty string, which
// leaves its line blank instead of dropping it.
std::string header(const http::Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (http::ascii_lower(k) == name) return v;
  }
  return "";
}

}  // namespace

std::string string_to_sign(const SharedKeyInput& in) {
  std::string out = in.method + "\n";
  out += header(in.headers, "content-encoding") + "\n";
  out += header(in.headers, "content-language") + "\n";
  // A length of 0 is signed as a blank line, not as "0".
  out += (in.content_length == 0 ? std::string() : std::to_string(in.content_length)) + "\n";
  out += header(in.headers, "content-md5") + "\n";
  out += header(in.headers, "content-type") + "\n";
  out += "\n";  // Date: x-ms-date is sent instead
  out += header(in.headers, "if-modified-since") + "\n";
  out += header(in.headers, "if-match") + "\n";
  out += header(in.headers, "if-none-match") + "\n";
  out += header(in.headers, "if-unmodified-since") + "\n";
  out += header(in.headers, "range") + "\n";
  // The map sorts the names, as the signed text requires.
  std::map<std::string, std::string> ms;
  for (const auto& [k, v] : in.headers) {
    std::string name = http::ascii_lower(k);
    if (name.starts_with("x-ms-")) ms[name] = v;
  }
  for (const auto& [k, v] : ms) out += k + ":" + v + "\n";
  // Account "acct" and path "/data/a.txt" give "/acct/data/a.txt". In emulator mode the path
  // already starts with the account, which therefore appears twice.
  out += "/" + in.account + in.path;
  std::map<std::string, std::vector<std::string>> params;
  for (const auto& [k, v] : in.query) params[http::ascii_lower(k)].push_back(v);
  for (auto& [k, values] : params) {
    std::sort(values.begin(), values.end());
    out += "\n" + k + ":";
    for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + values[i];
  }
  return out;
}

std::string authorization(const SharedKeyInput& in, std::string_view key) {
  return "SharedKey " + in.account + ":" + http::base64(http::hmac_sha256(key, string_to_sign(in)));
}

std::string http_date_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Fixed English names, because strftime would follow the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace zorbel::azure
