/*
 * Computes an AWS Signature Version 4 for a request and returns the headers that carry it.
 * signed_headers adds the date, the payload hash and any session token, then signature hashes the
 * canonical request into the string to sign and keys it with a derived secret. All steps read the
 * same SigningInput, so the request that is sent must match it.
 */
#include "storage/store/s3/sigv4.h"

#include <algorithm>
#include <ctime>

#include "storage/store/http/crypto.h"

namespace zorbel::s3 {

namespace {

// Leading and trailing blanks removed, inner runs of blanks made one space.
std::string trim_value(std::string_view v) {
  // A blank is only noted, and written when a later character follows, which drops trailing ones:
  // "  a   b " gives "a b".
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

struct Canonical {
  std::string headers;         // "name:value\n" lines
  std::string signed_headers;  // "a;b;c"
};

Canonical canonical_headers(const SigningInput& in) {
  std::vector<std::pair<std::string, std::string>> all;
  all.emplace_back("host", in.host);
  for (const auto& [k, v] : in.headers) all.emplace_back(http::ascii_lower(k), trim_value(v));
  // The sort must be stable: repeated names keep the order of their values, which is signed.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Canonical out;
  for (size_t i = 0; i < all.size(); ++i) {
    // Repeated names join their values with commas.
    if (i > 0 && all[i].first == all[i - 1].first) {
      // Takes off the newline of the line before, so "a:1" and "a:2" become "a:1,2".
      out.headers.pop_back();
      out.headers += "," + all[i].second + "\n";
      continue;
    }
    out.headers += all[i].first + ":" + all[i].second + "\n";
    if (!out.signed_headers.empty()) out.signed_headers += ";";
    out.signed_headers += all[i].first;
  }
  return out;
}

std::string scope(const SigningInput& in) {
  // For example "20130524/us-east-1/s3/aws4_request".
  return in.amz_date.substr(0, 8) + "/" + in.region + "/" + in.service + "/aws4_request";
}

}  // namespace

std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> enc;
  for (const auto& [k, v] : query) enc.emplace_back(http::percent_encode(k), http::percent_encode(v));
  // Sorted after encoding, since the order can differ from that of the raw names: "%C3%A9" comes
  // before "z", but the raw bytes come after it.
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out += "&";
    out += k + "=" + v;
  }
  return out;
}

std::string canonical_request(const SigningInput& in) {
  Canonical c = canonical_headers(in);
  // The header lines already end in a newline, so the one added here makes the blank line the
  // format requires.
  return in.method + "\n" + in.path + "\n" + canonical_query(in.query) + "\n" + c.headers + "\n" +
         c.signed_headers + "\n" + in.payload_sha256_hex;
}

std::string string_to_sign(const SigningInput& in) {
  return "AWS4-HMAC-SHA256\n" + in.amz_date + "\n" + scope(in) + "\n" +
         http::hex_lower(http::sha256(canonical_request(in)));
}

std::string signature(const SigningInput& in, const Credentials& creds) {
  // Each HMAC result is the key of the next, which ties the final key to one day, region and
  // service.
  std::string k = http::hmac_sha256("AWS4" + creds.secret_access_key, in.amz_date.substr(0, 8));
  k = http::hmac_sha256(k, in.region);
  k = http::hmac_sha256(k, in.service);
  k = http::hmac_sha256(k, "aws4_request");
  return http::hex_lower(http::hmac_sha256(k, string_to_sign(in)));
}

http::Headers signed_headers(SigningInput in, const Credentials& creds) {
  // These go in before signing so that the signature covers them; Authorization can only follow
  // it.
  in.headers.emplace_back("x-amz-date", in.amz_date);
  in.headers.emplace_back("x-amz-content-sha256", in.payload_sha256_hex);
  if (!creds.session_token.empty()) in.headers.emplace_back("x-amz-security-token", creds.session_token);
  std::string sig = signature(in, creds);
  std::string authorization = "AWS4-HMAC-SHA256 Credential=" + creds.access_key_id + "/" + scope(in) +
                              ", SignedHeaders=" + canonical_headers(in).signed_headers +
                              ", Signature=" + sig;
  // Moved last, because the signature and the SignedHeaders list both read in.headers.
  http::Headers out = std::move(in.headers);
  out.emplace_back("Authorization", std::move(authorization));
  return out;
}

std::string amz_date_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace zorbel::s3
