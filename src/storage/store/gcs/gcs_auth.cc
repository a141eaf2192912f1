/*
 * Obtains the Authorization header for Google Cloud Storage. A service-account file is parsed into
 * its fields, signed_assertion turns them into a signed JWT, and TokenSource posts that to the
 * token URI and keeps the access token it gets back. The kept token serves later calls until its
 * refresh time; a static token skips all of this. Both the key file and the token answer are read
 * through string_members.
 */
#include "storage/store/gcs/gcs_auth.h"

#include <ctime>
#include <fstream>
#include <sstream>

#include "core/json.h"
#include "storage/store/http/crypto.h"

namespace zorbel::gcs {

namespace {

constexpr std::string_view kScope = "https://www.googleapis.com/auth/devstorage.read_write";
// The audience of every token request, whichever URI the request goes to.
constexpr std::string_view kAudience = "https://oauth2.googleapis.com/token";

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

std::string form_encode(std::string_view s) { return http::percent_encode(s); }

// Reads the string members of a flat JSON object, skipping others.
Result<std::vector<std::pair<std::string, std::string>>, std::string> string_members(std::string_view json) {
  JsonReader r(json);
  std::vector<std::pair<std::string, std::string>> out;
  auto fail = [](const JsonError& e) { return Err("not a JSON object: " + e.to_string()); };
  if (auto st = r.begin_object(); !st.ok()) return fail(st.error());
  std::string key;
  while (true) {
    auto more = r.next_key(key);
    if (!more.ok()) return fail(more.error());
    if (!*more) break;
    if (auto st = r.colon(); !st.ok()) return fail(st.error());
    if (r.peek() == JsonKind::String) {
      auto v = r.read_string();
      if (!v.ok()) return fail(v.error());
      out.emplace_back(key, std::move(*v));
    } else if (r.peek() == JsonKind::Number) {
      // Numbers are kept as their raw text, so an expires_in of 3599 arrives as "3599", just as a
      // quoted one would.
      auto v = r.skip_value_raw();
      if (!v.ok()) return fail(v.error());
      out.emplace_back(key, std::string(*v));
    } else if (auto st = r.skip_value(); !st.ok()) {
      return fail(st.error());
    }
  }
  if (auto st = r.end_object(); !st.ok()) return fail(st.error());
  return out;
}

std::optional<std::string> member(const std::vector<std::pair<std::string, std::string>>& m, std::string_view k) {
  for (const auto& [key, v] : m) {
    if (key == k) return v;
  }
  return std::nullopt;
}

}  // namespace

Result<ServiceAccount, std::string> parse_service_account(std::string_view json) {
  auto members = string_members(json);
  // The reader's message could quote the file's content: keep only its kind.
  if (!members.ok()) return Err(std::string("not a valid JSON object"));
  ServiceAccount sa;
  auto email = member(*members, "client_email");
  auto key = member(*members, "private_key");
  if (!email || !key) return Err(std::string("client_email or private_key is missing"));
  sa.client_email = *email;
  sa.private_key = *key;
  // The key id and token URI are optional; without an id the JWT header omits "kid".
  sa.private_key_id = member(*members, "private_key_id").value_or("");
  sa.token_uri = member(*members, "token_uri").value_or("https://oauth2.googleapis.com/token");
  return sa;
}

Result<ServiceAccount, std::string> read_service_account(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err("cannot read the service-account file " + path);
  std::stringstream text;
  text << in.rdbuf();
  auto sa = parse_service_account(text.str());
  if (!sa.ok()) return Err("invalid service-account file " + path + ": " + sa.error());
  return sa;
}

Result<std::string, std::string> signed_assertion(const ServiceAccount& sa, std::string_view scope,
                                                  int64_t issued_at_unix) {
  std::string header = "{\"alg\":\"RS256\",\"typ\":\"JWT\"";
  if (!sa.private_key_id.empty()) header += ",\"kid\":" + json_string(sa.private_key_id);
  header += "}";
  // The claims hold for one hour: issued at 1000, they expire at 4600.
  std::string claims = "{\"iss\":" + json_string(sa.client_email) + ",\"scope\":" + json_string(scope) +
                       ",\"aud\":" + json_string(kAudience) + ",\"iat\":" + std::to_string(issued_at_unix) +
                       ",\"exp\":" + std::to_string(issued_at_unix + 3600) + "}";
  // The signature covers the encoded text, so exactly these bytes must be sent in front of it.
  std::string input = http::base64url(header) + "." + http::base64url(claims);
  auto sig = http::rs256_sign(sa.private_key, input);
  if (!sig.ok()) return Err("service-account key: " + sig.error());
  return input + "." + http::base64url(*sig);
}

Result<std::string, std::string> TokenSource::authorization(http::Client& client) {
  // Needs no lock, as nothing here changes the static token.
  if (static_token_) return "Bearer " + *static_token_;
  if (!account_) return Err(std::string("no credentials"));
  // Held through the request, so callers arriving while a token is being fetched wait and then
  // share it instead of each fetching their own.
  std::lock_guard lock(mu_);
  // Read before the request, so the time that takes counts against the token's life and the
  // refresh comes early rather than late. The steady clock ignores changes to the system time; the
  // JWT claims need calendar time instead.
  auto now = std::chrono::steady_clock::now();
  if (!token_.empty() && now < refresh_at_) return "Bearer " + token_;
  ZORBEL_ASSIGN_OR_RETURN(std::string assertion,
                          signed_assertion(*account_, kScope, static_cast<int64_t>(std::time(nullptr))));
  http::Request req;
  req.method = "POST";
  req.url = account_->token_uri;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = Bytes("grant_type=" + form_encode("urn:ietf:params:oauth:grant-type:jwt-bearer") +
                   "&assertion=" + form_encode(assertion));
  auto r = client.send(req);
  if (!r.ok()) return Err("token request failed: " + r.error().message);
  if (!r->ok()) return Err("token request failed with HTTP status " + std::to_string(r->status));
  auto members = string_members(r->body);
  if (!members.ok()) return Err(std::string("token answer is not a JSON object"));
  auto token = member(*members, "access_token");
  // Nothing is stored until a usable token is in hand, so a failure leaves the state alone and the
  // next call tries again.
  if (!token || token->empty()) return Err(std::string("token answer has no access_token"));
  int64_t expires_in = 3600;
  if (auto e = member(*members, "expires_in")) expires_in = std::atoll(e->c_str());
  token_ = *token;
  // Refreshes five minutes early: with 3600 seconds the token is kept for 3300. A life of 300
  // seconds or less gives 0, so the next call fetches again.
  refresh_at_ = now + std::chrono::seconds(std::max<int64_t>(expires_in - 300, 0));
  return "Bearer " + token_;
}

}  // namespace zorbel::gcs
