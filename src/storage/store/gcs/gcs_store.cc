#include "storage/store/gcs/gcs_store.h"

#include <algorithm>

#include "core/json.h"
#include "storage/store/gcs/gcs_upload.h"
#include "storage/store/http/cloud_common.h"

namespace zorbel::gcs {

namespace {

constexpr std::string_view kStore = "GoogleCloudStorage";

std::optional<std::string> non_empty(const EnvLookup& env, const char* name) {
  auto v = env(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::string enc(std::string_view s) { return http::percent_encode(s); }

VersionTag generation_tag(std::optional<std::string> generation) {
  VersionTag t;
  t.version = std::move(generation);
  return t;
}

ObjectStoreError bad_answer(std::string_view operation, const ObjectPath& location, const JsonError& e) {
  return store_generic(kStore, std::string(operation) + " of " + location.text() +
                                   " gave an answer that is not an object resource: " + e.to_string());
}

// Reads one object resource from an open reader positioned at its "{".
Result<std::pair<std::string, ObjectMeta>, JsonError> read_resource(JsonReader& r) {
  std::string name;
  ObjectMeta meta;
  ZORBEL_TRY(r.begin_object("an object resource"));
  std::string key;
  while (true) {
    ZORBEL_ASSIGN_OR_RETURN(bool more, r.next_key(key));
    if (!more) break;
    ZORBEL_TRY(r.colon());
    if ((key == "name" || key == "generation" || key == "size") && r.peek() == JsonKind::String) {
      ZORBEL_ASSIGN_OR_RETURN(std::string v, r.read_string());
      if (key == "name") name = std::move(v);
      else if (key == "generation") meta.tag.version = std::move(v);
      else meta.size = http::parse_u64(v);
    } else if ((key == "generation" || key == "size") && r.peek() == JsonKind::Number) {
      ZORBEL_ASSIGN_OR_RETURN(std::string_view v, r.skip_value_raw());
      if (key == "generation") meta.tag.version = std::string(v);
      else meta.size = http::parse_u64(v);
    } else {
      ZORBEL_TRY(r.skip_value());
    }
  }
  ZORBEL_TRY(r.end_object());
  return std::make_pair(std::move(name), std::move(meta));
}

}  // namespace

StoreResult<ObjectMeta> parse_object_resource(std::string_view json, const ObjectPath& fallback) {
  JsonReader r(json);
  auto got = read_resource(r);
  if (!got.ok()) return Err(bad_answer("a request", fallback, got.error()));
  got->second.location = fallback;
  return std::move(got->second);
}

Result<Config, std::string> config_from(const CloudUri& uri, const EnvLookup& env) {
  Config c;
  c.bucket = uri.bucket;
  if (auto host = non_empty(env, "STORAGE_EMULATOR_HOST")) {
    std::string url = host->find("://") == std::string::npos ? "http://" + *host : *host;
    auto base = http::parse_endpoint(url);
    if (!base.ok()) return Err("invalid STORAGE_EMULATOR_HOST: " + base.error());
    c.base = std::move(*base);
    c.emulator = true;
  } else {
    c.base = http::Endpoint{"https", "storage.googleapis.com", ""};
  }
  c.service_account_path = uri.service_account ? uri.service_account
                                               : non_empty(env, "GOOGLE_APPLICATION_CREDENTIALS");
  if (c.service_account_path) {
    auto sa = read_service_account(*c.service_account_path);
    if (!sa.ok()) return Err(std::move(sa).error());
    c.account = std::move(*sa);
  } else if (auto token = non_empty(env, "GOOGLE_OAUTH_ACCESS_TOKEN")) {
    c.static_token = *token;
  } else if (!c.emulator) {
    return Err(std::string(
        "no Google Cloud credentials: give a service_account file, set GOOGLE_APPLICATION_CREDENTIALS or "
        "GOOGLE_OAUTH_ACCESS_TOKEN, or STORAGE_EMULATOR_HOST for a local server"));
  }
  return c;
}

GcsStore::GcsStore(Config config, http::ClientSettings settings)
    : config_(std::move(config)), http_(settings), tokens_(config_.account, config_.static_token) {}

std::string GcsStore::display() const { return "GoogleCloudStorage(" + config_.bucket + ")"; }

std::string GcsStore::debug() const {
  std::string out = "GoogleCloudStorage { bucket: " + debug_quote(config_.bucket);
  if (config_.emulator) {
    out += ", emulator: " + debug_quote(config_.base.scheme + "://" + config_.base.host + config_.base.path);
  }
  if (config_.service_account_path) out += ", service_account: " + debug_quote(*config_.service_account_path);
  return out + " }";
}

std::string GcsStore::url(std::string_view path_and_query) const {
  return config_.base.scheme + "://" + config_.base.host + config_.base.path + std::string(path_and_query);
}

std::string GcsStore::object_url(const ObjectPath& location) const {
  return url("/storage/v1/b/" + enc(config_.bucket) + "/o/" + enc(location.text()));
}

Result<http::Response, ObjectStoreError> GcsStore::call(http::Request request, std::string_view operation,
                                                        const ObjectPath& location, bool once) {
  if (tokens_.authenticates()) {
    auto auth = tokens_.authorization(http_);
    if (!auth.ok()) {
      return Err(store_generic(kStore, std::string(operation) + " of " + location.text() + ": " + auth.error()));
    }
    request.headers.emplace_back("Authorization", std::move(*auth));
  }
  auto r = once ? http_.send_once(request) : http_.send(request);
  if (!r.ok()) return Err(http::transport_failure(kStore, operation, location, r.error()));
  return std::move(*r);
}

StoreResult<VersionTag> GcsStore::put(const ObjectPath& location, Bytes payload, const PutOptions& options) {
  std::string target = url("/upload/storage/v1/b/" + enc(config_.bucket) + "/o?uploadType=media&name=" +
                           enc(location.text()));
  http::Request req{"POST", target, {{"Content-Type", "application/octet-stream"}}, payload, true};
  auto done = [&](const http::Response& r) -> StoreResult<VersionTag> {
    ZORBEL_ASSIGN_OR_RETURN(ObjectMeta meta, parse_object_resource(r.body, location));
    return meta.tag;
  };
  if (options.mode == PutMode::Overwrite ||
      (options.mode == PutMode::Update && !options.expected.version && !options.expected.e_tag)) {
    ZORBEL_ASSIGN_OR_RETURN(http::Response r, call(req, "put", location));
    if (!r.ok()) return Err(http::unexpected_response(kStore, "put", location, r));
    return done(r);
  }
  if (options.mode == PutMode::Update && !options.expected.version) {
    return Err(ObjectStoreError{ObjectStoreError::Kind::NotSupported, location.text(),
                                "Cloud Storage puts can be conditional on a generation only"});
  }
  bool create = options.mode == PutMode::Create;
  req.url += "&ifGenerationMatch=" + (create ? std::string("0") : enc(*options.expected.version));
  req.idempotent = false;
  auto attempt = [&]() -> http::PutAttempt {
    http::PutAttempt a;
    auto r = call(req, "put", location, /*once=*/true);
    if (!r.ok()) {
      a.kind = http::PutAttempt::Kind::Retry;
      a.may_have_applied = true;
      a.error = std::move(r).error();
      return a;
    }
    if (r->ok()) {
      auto tag = done(*r);
      if (!tag.ok()) {
        a.kind = http::PutAttempt::Kind::Failed;
        a.error = std::move(tag).error();
      } else {
        a.kind = http::PutAttempt::Kind::Done;
        a.tag = std::move(*tag);
      }
      return a;
    }
    if (r->status == 412 || (!create && r->status == 404)) {
      a.kind = http::PutAttempt::Kind::ConditionFailed;
      if (create) {
        a.error = store_already_exists(location, "the object exists");
      } else {
        VersionTag found;
        if (auto h = head(location); h.ok()) found = h->tag;
        a.error = store_cas_failed(location, options.expected, found);
      }
      return a;
    }
    if (http::is_retryable_status(r->status)) {
      a.kind = http::PutAttempt::Kind::Retry;
      a.may_have_applied = r->status >= 500;
      a.error = http::unexpected_response(kStore, "put", location, *r);
      return a;
    }
    a.kind = http::PutAttempt::Kind::Failed;
    a.error = http::unexpected_response(kStore, "put", location, *r);
    return a;
  };
  return http::checked_conditional_put(http_.settings(), payload, attempt, [&] { return get(location); });
}

StoreResult<GetResult> GcsStore::get(const ObjectPath& location) {
  ZORBEL_ASSIGN_OR_RETURN(http::Response r,
                          call(http::Request{"GET", object_url(location) + "?alt=media", {}, {}, true}, "get", location));
  if (r.status == 404) return Err(store_not_found(location, "no such object"));
  if (!r.ok()) return Err(http::unexpected_response(kStore, "get", location, r));
  GetResult out;
  out.meta = ObjectMeta{location, r.body.size(), generation_tag(r.header("x-goog-generation"))};
  out.bytes = Bytes(std::move(r.body));
  return out;
}

StoreResult<Bytes> GcsStore::get_range(const ObjectPath& location, uint64_t offset, uint64_t length) {
  auto beyond = [&](uint64_t size) {
    return store_generic(kStore, "range starts at " + std::to_string(offset) + " beyond the object's " +
                                     std::to_string(size) + " bytes");
  };
  if (length == 0) {
    ZORBEL_ASSIGN_OR_RETURN(ObjectMeta meta, head(location));
    if (offset > meta.size) return Err(beyond(meta.size));
    return Bytes();
  }
  std::string range = "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1);
  ZORBEL_ASSIGN_OR_RETURN(
      http::Response r,
      call(http::Request{"GET", object_url(location) + "?alt=media", {{"Range", range}}, {}, true}, "ranged get",
           location));
  if (r.status == 404) return Err(store_not_found(location, "no such object"));
  if (r.status == 416) {
    ZORBEL_ASSIGN_OR_RETURN(ObjectMeta meta, head(location));
    if (offset == meta.size) return Bytes();
    return Err(beyond(meta.size));
  }
  if (r.status == 200) return Bytes(std::move(r.body)).slice(offset, length);
  if (r.status != 206) return Err(http::unexpected_response(kStore, "ranged get", location, r));
  return Bytes(std::move(r.body));
}

StoreResult<ObjectMeta> GcsStore::head(const ObjectPath& location) {
  ZORBEL_ASSIGN_OR_RETURN(http::Response r,
                          call(http::Request{"GET", object_url(location), {}, {}, true}, "head", location));
  if (r.status == 404) return Err(store_not_found(location, "no such object"));
  if (!r.ok()) return Err(http::unexpected_response(kStore, "head", location, r));
  return parse_object_resource(r.body, location);
}

StoreStatus GcsStore::delete_object(const ObjectPath& location) {
  ZORBEL_ASSIGN_OR_RETURN(http::Response r,
                          call(http::Request{"DELETE", object_url(location), {}, {}, true}, "delete", location));
  if (!r.ok() && r.status != 404) return Err(http::unexpected_response(kStore, "delete", location, r));
  return Ok();
}

StoreResult<ListResult> GcsStore::list_pages(const ObjectPath& prefix, bool delimited,
                                             const std::optional<ObjectPath>& offset) {
  ListResult out;
  std::optional<std::string> token;
  while (true) {
    std::string q = "/storage/v1/b/" + enc(config_.bucket) + "/o?prefix=" + enc(http::list_prefix(prefix));
    if (delimited) q += "&delimiter=%2F";
    if (offset) q += "&startOffset=" + enc(offset->text());
    if (token) q += "&pageToken=" + enc(*token);
    ZORBEL_ASSIGN_OR_RETURN(http::Response r, call(http::Request{"GET", url(q), {}, {}, true}, "list", prefix));
    if (!r.ok()) return Err(http::unexpected_response(kStore, "list", prefix, r));
    token.reset();
    JsonReader reader(r.body);
    auto parsed = [&]() -> JsonStatus {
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
            ZORBEL_ASSIGN_OR_RETURN(auto item, read_resource(reader));
            auto path = ObjectPath::parse(item.first);
            if (!path.ok()) continue;  // not a name this engine writes
            if (offset && !(*path > *offset)) continue;
            item.second.location = std::move(*path);
            out.objects.push_back(std::move(item.second));
          }
          ZORBEL_TRY(reader.end_array());
        } else if (key == "prefixes") {
          ZORBEL_TRY(reader.begin_array());
          while (true) {
            ZORBEL_ASSIGN_OR_RETURN(bool next, reader.next_element());
            if (!next) break;
            ZORBEL_ASSIGN_OR_RETURN(std::string p, reader.read_string());
            if (p.ends_with('/')) p.pop_back();
            if (auto path = ObjectPath::parse(p); path.ok()) out.common_prefixes.push_back(std::move(*path));
          }
          ZORBEL_TRY(reader.end_array());
        } else if (key == "nextPageToken" && reader.peek() == JsonKind::String) {
          ZORBEL_ASSIGN_OR_RETURN(std::string t, reader.read_string());
          if (!t.empty()) token = std::move(t);
        } else {
          ZORBEL_TRY(reader.skip_value());
        }
      }
      return reader.end_object();
    }();
    if (!parsed.ok()) return Err(bad_answer("list", prefix, parsed.error()));
    if (!token) break;
  }
  std::sort(out.objects.begin(), out.objects.end(),
            [](const ObjectMeta& a, const ObjectMeta& b) { return a.location < b.location; });
  std::sort(out.common_prefixes.begin(), out.common_prefixes.end());
  return out;
}

StoreResult<std::vector<ObjectMeta>> GcsStore::list(const ObjectPath& prefix,
                                                    const std::optional<ObjectPath>& offset) {
  ZORBEL_ASSIGN_OR_RETURN(ListResult all, list_pages(prefix, false, offset));
  return std::move(all.objects);
}

StoreResult<ListResult> GcsStore::list_with_delimiter(const ObjectPath& prefix) {
  return list_pages(prefix, true, std::nullopt);
}

StoreStatus GcsStore::copy(const ObjectPath& from, const ObjectPath& to, PutMode mode) {
  if (mode == PutMode::Update) return Err(store_generic(kStore, "copy does not take a version condition"));
  std::string target = object_url(from) + "/copyTo/b/" + enc(config_.bucket) + "/o/" + enc(to.text());
  if (mode == PutMode::Create) target += "?ifGenerationMatch=0";
  ZORBEL_ASSIGN_OR_RETURN(http::Response r,
                          call(http::Request{"POST", target, {{"Content-Type", "application/json"}}, Bytes(std::string("{}")), true},
                               "copy", from));
  if (r.status == 404) return Err(store_not_found(from, "no such object"));
  if (r.status == 412) return Err(store_already_exists(to, "the object exists"));
  if (!r.ok()) return Err(http::unexpected_response(kStore, "copy", from, r));
  return Ok();
}

StoreResult<std::unique_ptr<MultipartUpload>> GcsStore::put_multipart(const ObjectPath& location) {
  return std::unique_ptr<MultipartUpload>(std::make_unique<GcsUpload>(*this, location, config_.bucket));
}

}  // namespace zorbel::gcs
