/*
 * Words the errors that the cloud stores share and reads small settings and header values.
 * Messages about failed requests start with what_failed, which names the operation, object and
 * bucket. A bad status then adds what service_detail finds in the answer, and a transport failure
 * adds the client's message, both passed through clip.
 */
#include "storage/store/http/cloud_common.h"

#include "storage/store/http/xml.h"

namespace zorbel::http {

namespace {

constexpr size_t kMaxDetail = 300;

// Control characters such as line breaks become spaces, which keeps an error on one line. Text
// over 300 bytes is cut there and ends in three dots.
std::string clip(std::string s) {
  for (char& c : s) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  if (s.size() > kMaxDetail) s = s.substr(0, kMaxDetail) + "...";
  return s;
}

// The service's error code and message: XML <Code>/<Message> (S3, Azure) or
// JSON {"error": {"message": ...}} (GCS), looked for without a full parse.
std::string service_detail(const Response& response) {
  // Sources are tried from the most specific: a code NoSuchKey with the message "gone" gives
  // "NoSuchKey: gone". JSON is searched only when the XML gave nothing, and the header only when
  // the body gave nothing, as with an answer to HEAD, which has no body.
  std::string detail;
  if (auto code = xml_text(response.body, "Code")) detail = *code;
  if (auto message = xml_text(response.body, "Message")) {
    detail += detail.empty() ? *message : ": " + *message;
  }
  if (detail.empty()) {
    size_t at = response.body.find("\"message\"");
    if (at != std::string::npos) {
      // Finds the quotes around the value after the colon, so "message": "denied" yields denied.
      size_t open = response.body.find('"', response.body.find(':', at) + 1);
      size_t close = open == std::string::npos ? open : response.body.find('"', open + 1);
      if (close != std::string::npos) detail = response.body.substr(open + 1, close - open - 1);
    }
  }
  if (detail.empty()) {
    if (auto code = response.header("x-ms-error-code")) detail = *code;
  }
  return clip(detail);
}

// "list of tenants/acme in bucket b failed".
std::string what_failed(const StorePlace& place, std::string_view operation, const ObjectPath& location) {
  return std::string(operation) + " of " + (location.is_root() ? "/" : location.text()) + " in " + place.where +
         " failed";
}

}  // namespace

ObjectStoreError unexpected_response(const StorePlace& place, std::string_view operation,
                                     const ObjectPath& location, const Response& response) {
  std::string message = what_failed(place, operation, location) + " with HTTP status " +
                        std::to_string(response.status);
  std::string detail = service_detail(response);
  if (!detail.empty()) message += ": " + detail;
  return store_generic(place.store, std::move(message));
}

ObjectStoreError transport_failure(const StorePlace& place, std::string_view operation,
                                   const ObjectPath& location, const TransportError& error) {
  return store_generic(place.store, what_failed(place, operation, location) + ": " + clip(error.message));
}

ObjectStoreError upload_finished(std::string_view store) {
  return store_generic(store, "multipart upload already finished");
}

bool setting_is_true(const std::optional<std::string>& value) {
  // The match is case-sensitive, so "TRUE" counts as false, and so does an unset value.
  return value && (*value == "1" || *value == "yes" || *value == "true");
}

std::optional<std::string> non_empty_env(const EnvLookup& env, const char* name) {
  auto v = env(name);
  // Treating empty as unset lets callers go on to their next source or default.
  if (v && v->empty()) return std::nullopt;
  return v;
}

// The slash keeps siblings out: the prefix "logs" becomes "logs/", which matches logs/a but not
// logs2/a.
std::string list_prefix(const ObjectPath& prefix) { return prefix.is_root() ? "" : prefix.text() + "/"; }

VersionTag etag_version(const Response& r) {
  VersionTag t;
  if (auto etag = r.header("etag")) t.e_tag = *etag;
  return t;
}

uint64_t parse_u64(std::string_view s) {
  uint64_t v = 0;
  for (char c : s) {
    // Stops at the first other character without an error: "12 bytes" gives 12 and "-5" gives 0.
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

}  // namespace zorbel::http
