/*
 * Maps the shared cloud store operations onto the Cloud Storage JSON API. The base class asks the
 * hooks here for a request description and passes it to exchange, which adds the endpoint and the
 * query and hands it to call for the access token. The answer then goes to the reading hooks.
 * Versions are generations throughout: they come from the JSON resource, except on a read of the
 * object's bytes, where a header carries them. Copies use the same exchange, while a resumable
 * upload goes to call directly with full URLs.
 */
#include "storage/store/gcs/gcs_store.h"

#include "core/json.h"
#include "storage/store/gcs/gcs_upload.h"
#include "storage/store/http/cloud_common.h"

namespace zorbel::gcs {

namespace {

constexpr std::string_view kStore = "GoogleCloudStorage";

constexpr http::Service kService{kStore, http::ConditionOn::Generation,
                                 "Cloud Storage puts can be conditional on a generation only",
                                 http::PutAttempt::Kind::Failed, "Range"};

std::string enc(std::string_view s) { return http::percent_encode(s); }

ObjectStoreError bad_answer(std::string_view operation, const ObjectPath& location, const JsonError& e) {
  return store_generic(kStore, std::string(operation) + " of " + location.text() +
                                   " gave an answer that is not an object resource: " + e.to_string());
}

// Reads one object resource from an open reader positioned at its "{".
Result<std::pair<std::string, ObjectMeta>, JsonError> read_resource(JsonReader& r) {
  // The name is returned beside the metadata because the location is left unset here: a listing
  // passes the name on to its collector, and a single-object caller already knows the location.
  std::string name;
  ObjectMeta meta;
  ZORBEL_TRY(r.begin_object("an object resource"));
  std::string key;
  while (true) {
    ZORBEL_ASSIGN_OR_RETURN(bool more, r.next_key(key));
    if (!more) break;
    ZORBEL_TRY(r.colon());
    // The API writes 64-bit integers as JSON strings, and the next branch accepts plain numbers as
    // well. The kind is checked before reading, so a value of another kind, such as null, is
    // skipped and the field keeps its default.
    if ((key == "name" || key == "generation" || key == "size") && r.peek() == JsonKind::String) {
      ZORBEL_ASSIGN_OR_RETURN(std::string v, r.read_string());
      if (key == "name") name = std::move(v);
      else if (key == "generation") meta.tag.version = std::move(v);
      else meta.size = http::parse_u64(v);
    } else if ((key == "generation" || key == "size") && r.peek() == JsonKind::Number) {
      // Taking the raw text keeps a long generation exact, with no detour through a floating-point
      // value.
      ZORBEL_ASSIGN_OR_RETURN(std::string_view v, r.skip_value_raw());
      if (key == "generation") meta.tag.version = std::string(v);
      else meta.size = http::parse_u64(v);
    } else {
      // An unused value still has to be consumed before the next key can be read.
      ZORBEL_TRY(r.skip_value());
    }
  }
  ZORBEL_TRY(r.end_object());
  return std::make_pair(std::move(name), std::move(meta));
}

// Reads a list answer's object resources and prefixes into `out`; the
// token of the next page, none after the last.
Result<std::optional<std::string>, JsonError> read_list_answer(JsonReader& reader, http::Listing& out) {
  std::optional<std::string> token;
  ZORBEL_TRY(reader.begin_object("a list answer"));
  std::string key;
  while (true) {
    ZORBEL_ASSIGN_OR_RETURN(bool more, reader.next_key(key));
    if (!more) break;
    ZORBEL_TRY(reader.colon());
    if (key == "items") {
      ZORBEL_TRY(reader.begin_array());
      while (true) {
        ZORBEL_ASSIGN_OR_RETURN(bool next, reader.next_element());
        if (!next) break;
        // Items go into `out` as they are read, so a parse error further on leaves the earlier
        // ones in place.
        ZORBEL_ASSIGN_OR_RETURN(auto item, read_resource(reader));
        out.add_object(item.first, item.second.size, std::move(item.second.tag));
      }
      ZORBEL_TRY(reader.end_array());
    } else if (key == "prefixes") {
      ZORBEL_TRY(reader.begin_array());
      while (true) {
        ZORBEL_ASSIGN_OR_RETURN(bool next, reader.next_element());
        if (!next) break;
        ZORBEL_ASSIGN_OR_RETURN(std::string p, reader.read_string());
        out.add_prefix(p);
      }
      ZORBEL_TRY(reader.end_array());
    } else if (key == "nextPageToken" && reader.peek() == JsonKind::String) {
      ZORBEL_ASSIGN_OR_RETURN(std::string t, reader.read_string());
      // An empty token counts as none and so marks the last page.
      if (!t.empty()) token = std::move(t);
    } else {
      ZORBEL_TRY(reader.skip_value());
    }
  }
  ZORBEL_TRY(reader.end_object());
  return token;
}

}  // namespace

// The location is the caller's own, and the name in the JSON is dropped. Only malformed JSON is an
// error: a resource that lacks its size or generation leaves those fields at their defaults.
StoreResult<ObjectMeta> parse_object_resource(std::string_view json, const ObjectPath& fallback) {
  JsonReader r(json);
  auto got = read_resource(r);
  if (!got.ok()) return Err(bad_answer("a request", fallback, got.error()));
  got->second.location = fallback;
  return std::move(got->second);
}

// The order matters: the base reads config.bucket before config is moved from, and tokens_ is
// built from config_, so config_ must stay declared ahead of tokens_.
GcsStore::GcsStore(Config config, http::ClientSettings settings)
    : CloudStore(kService, "bucket " + config.bucket, settings),
      config_(std::move(config)),
      tokens_(config_.account, config_.static_token) {}

std::string GcsStore::display() const { return "GoogleCloudStorage(" + config_.bucket + ")"; }

// Shows the path of the key file, but neither the account read from it nor the static token, so
// the output can go into logs without them.
std::string GcsStore::debug() const {
  std::string out = "GoogleCloudStorage { bucket: " + debug_quote(config_.bucket);
  if (config_.emulator) {
    out += ", emulator: " + debug_quote(config_.base.scheme + "://" + config_.base.host + config_.base.path);
  }
  if (config_.service_account_path) out += ", service_account: " + debug_quote(*config_.service_account_path);
  return out + " }";
}

// Joins the text as it is, so the path must begin with a slash and have its parts encoded already.
std::string GcsStore::url(std::string_view path) const {
  return config_.base.scheme + "://" + config_.base.host + config_.base.path + std::string(path);
}

std::string GcsStore::objects_path() const { return "/storage/v1/b/" + enc(config_.bucket) + "/o"; }

// The API takes the whole key as one path segment, which is why it goes through the encoder in one
// piece.
std::string GcsStore::object_path(const ObjectPath& location) const {
  return objects_path() + "/" + enc(location.text());
}

StoreResult<http::Response> GcsStore::call(http::Request request, std::string_view operation,
                                           const ObjectPath& location, bool once) {
  // The token is obtained through the same HTTP client. When that fails, the request itself is not
  // sent, and the error names the operation that needed the token.
  if (tokens_.authenticates()) {
    auto auth = tokens_.authorization(client());
    if (!auth.ok()) {
      return Err(store_generic(kStore, std::string(operation) + " of " + location.text() + ": " + auth.error()));
    }
    request.headers.emplace_back("Authorization", std::move(*auth));
  }
  auto r = once ? client().send_once(request) : client().send(request);
  // Only a request without an answer fails here. An answer with an error status is returned as a
  // success, and the caller must check it.
  if (!r.ok()) return Err(http::transport_failure(place(), operation, location, r.error()));
  return std::move(*r);
}

StoreResult<http::Response> GcsStore::exchange(const http::Call& c, std::string_view operation,
                                               const ObjectPath& location, bool once) {
  std::string query = http::form_query(c.query);
  http::Request request{c.method, url(c.target) + (query.empty() ? "" : "?" + query), c.headers, c.body,
                        c.idempotent};
  return call(std::move(request), operation, location, once);
}

// Read and Head are both GETs of the same path: with alt=media the service sends the object's
// bytes, without it the JSON resource that head_meta parses. Delete leaves the switch for the
// final return.
http::Call GcsStore::object_call(Access access, const ObjectPath& location) const {
  switch (access) {
    case Access::Read:
      return http::Call{"GET", object_path(location), {{"alt", "media"}}, {}, {}, true};
    case Access::Head:
      return http::Call{"GET", object_path(location), {}, {}, {}, true};
    case Access::Delete:
      break;
  }
  return http::Call{"DELETE", object_path(location), {}, {}, {}, true};
}

http::Call GcsStore::put_call(const ObjectPath& location, const Bytes& payload,
                              const std::optional<http::PutCondition>& condition) const {
  // The key travels as the name parameter here, not in the path. The call is marked idempotent for
  // plain puts, and CloudStore::put clears that flag when there is a condition.
  http::Call call{"POST", "/upload" + objects_path(), {{"uploadType", "media"}, {"name", location.text()}},
                  {{"Content-Type", "application/octet-stream"}}, payload, true};
  // Generation 0 matches only while no live object has this name, which makes the put create-only.
  if (condition) call.query.emplace_back("ifGenerationMatch", condition->create ? "0" : condition->expected);
  return call;
}

// With a delimiter the service folds deeper keys into prefixes. Listing "a" asks for the prefix
// "a/", so a/b.txt comes back as an item and a/c/d.txt only as the prefix a/c/.
http::Call GcsStore::list_call(const http::ListQuery& query, const std::optional<std::string>& token) const {
  http::Call call{"GET", objects_path(), {{"prefix", http::list_prefix(query.prefix)}}, {}, {}, true};
  if (query.delimited) call.query.emplace_back("delimiter", "/");
  if (query.offset) call.query.emplace_back("startOffset", query.offset->text());
  if (token) call.query.emplace_back("pageToken", *token);
  return call;
}

StoreResult<std::optional<std::string>> GcsStore::read_list_page(const http::ListQuery& query,
                                                                 const http::Response& answer,
                                                                 http::Listing& out) const {
  JsonReader reader(answer.body);
  auto token = read_list_answer(reader, out);
  if (!token.ok()) return Err(bad_answer("list", query.prefix, token.error()));
  return std::move(*token);
}

StoreResult<VersionTag> GcsStore::written_tag(const ObjectPath& location, const http::Response& answer) const {
  // The service answers an upload with the new object's resource, so the generation is known
  // without a second request.
  ZORBEL_ASSIGN_OR_RETURN(ObjectMeta meta, parse_object_resource(answer.body, location));
  return meta.tag;
}

// The body of a media read is the object itself, which leaves the header as the place to find the
// generation.
VersionTag GcsStore::read_tag(const http::Response& answer) const {
  VersionTag t;
  t.version = answer.header("x-goog-generation");
  return t;
}

StoreResult<ObjectMeta> GcsStore::head_meta(const ObjectPath& location, const http::Response& answer) const {
  return parse_object_resource(answer.body, location);
}

StoreStatus GcsStore::copy(const ObjectPath& from, const ObjectPath& to, PutMode mode) {
  // The mode carries no generation to compare with, so Update is refused before anything is sent.
  if (mode == PutMode::Update) return Err(store_generic(kStore, "copy does not take a version condition"));
  http::Call call{"POST", object_path(from) + "/copyTo/b/" + enc(config_.bucket) + "/o/" + enc(to.text()), {},
                  {{"Content-Type", "application/json"}}, Bytes(std::string("{}")), true};
  // The condition applies to the destination. That is why a 412 below is reported against `to`,
  // while a 404 is reported against `from`.
  if (mode == PutMode::Create) call.query.emplace_back("ifGenerationMatch", "0");
  ZORBEL_ASSIGN_OR_RETURN(http::Response r, exchange(call, "copy", from));
  if (r.status == 404) return Err(store_not_found(from, "no such object"));
  if (r.status == 412) return Err(store_already_exists(to, "the object exists"));
  if (!r.ok()) return Err(http::unexpected_response(place(), "copy", from, r));
  return Ok();
}

// Sends nothing yet: the upload opens its session only when it holds more than one chunk of data.
StoreResult<std::unique_ptr<MultipartUpload>> GcsStore::put_multipart(const ObjectPath& location) {
  return std::unique_ptr<MultipartUpload>(std::make_unique<GcsUpload>(*this, location, config_.bucket));
}

}  // namespace zorbel::gcs
