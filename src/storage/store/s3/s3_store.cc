#include "storage/store/s3/s3_store.h"

#include <algorithm>

#include "storage/store/http/cloud_common.h"
#include "storage/store/http/crypto.h"
#include "storage/store/http/xml.h"
#include "storage/store/s3/s3_upload.h"

namespace zorbel::s3 {

namespace {

constexpr std::string_view kStore = "S3";

std::string key_of(const ObjectPath& p) { return p.text(); }

}  // namespace

S3Store::S3Store(Config config, http::ClientSettings settings)
    : config_(std::move(config)), http_(settings) {}

std::string S3Store::display() const { return "AmazonS3(" + config_.bucket + ")"; }

std::string S3Store::debug() const {
  std::string out = "AmazonS3 { bucket: " + debug_quote(config_.bucket) +
                    ", region: " + debug_quote(config_.region);
  // The endpoint as requests use it: no user information or query part.
  if (config_.endpoint) {
    out += ", endpoint: " + debug_quote(config_.base.scheme + "://" + config_.base.host + config_.base.path);
  }
  out += std::string(", addressing: ") + (config_.virtual_host ? "\"virtual\"" : "\"path\"") + " }";
  return out;
}

Result<http::Response, http::TransportError> S3Store::send(const Call& call, bool once) {
  SigningInput in;
  in.method = call.method;
  std::string key_path = http::percent_encode(call.key, /*keep_slash=*/true);
  if (config_.virtual_host) {
    in.host = config_.bucket + "." + config_.base.host;
    in.path = config_.base.path + "/" + key_path;
  } else {
    in.host = config_.base.host;
    in.path = config_.base.path + "/" + http::percent_encode(config_.bucket) +
              (call.key.empty() ? "" : "/" + key_path);
  }
  in.query = call.query;
  in.headers = call.headers;
  in.payload_sha256_hex = http::hex_lower(http::sha256(call.body.view()));
  in.region = config_.region;
  in.amz_date = amz_date_now();

  http::Request req;
  req.method = call.method;
  req.url = config_.base.scheme + "://" + in.host + in.path;
  std::string query = canonical_query(call.query);
  if (!query.empty()) req.url += "?" + query;
  req.body = call.body;
  req.idempotent = call.idempotent;
  req.headers = signed_headers(std::move(in), config_.credentials);
  return once ? http_.send_once(req) : http_.send(req);
}

StoreResult<VersionTag> S3Store::put(const ObjectPath& location, Bytes payload, const PutOptions& options) {
  Call call{"PUT", key_of(location), {}, {}, payload, true};
  if (options.mode == PutMode::Overwrite) {
    auto r = send(call);
    if (!r.ok()) return Err(http::transport_failure(kStore, "put", location, r.error()));
    if (!r->ok()) return Err(http::unexpected_response(kStore, "put", location, *r));
    return http::etag_version(*r);
  }
  if (options.mode == PutMode::Update && !options.expected.e_tag) {
    if (options.expected.version) {
      return Err(ObjectStoreError{ObjectStoreError::Kind::NotSupported, location.text(),
                                  "S3 puts can be conditional on an entity tag only"});
    }
    // No condition at all: a plain overwrite.
    return put(location, std::move(payload), PutOptions::overwrite());
  }
  bool create = options.mode == PutMode::Create;
  call.headers.emplace_back(create ? "If-None-Match" : "If-Match", create ? "*" : *options.expected.e_tag);
  call.idempotent = false;
  auto attempt = [&]() -> http::PutAttempt {
    http::PutAttempt a;
    auto r = send(call, /*once=*/true);
    if (!r.ok()) {
      a.kind = http::PutAttempt::Kind::Retry;
      a.may_have_applied = true;
      a.error = http::transport_failure(kStore, "put", location, r.error());
      return a;
    }
    if (r->ok()) {
      a.kind = http::PutAttempt::Kind::Done;
      a.tag = http::etag_version(*r);
      return a;
    }
    if (r->status == 412 || (!create && r->status == 404)) {
      a.kind = http::PutAttempt::Kind::ConditionFailed;
      if (create) {
        a.error = store_already_exists(location, "the object exists");
      } else {
        VersionTag found;
        if (r->status == 412) {
          if (auto h = head(location); h.ok()) found = h->tag;
        }
        a.error = store_cas_failed(location, options.expected, found);
      }
      return a;
    }
    // 409: a concurrent conditional write to the same key; nothing applied.
    if (r->status == 409 || http::is_retryable_status(r->status)) {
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

StoreResult<GetResult> S3Store::get(const ObjectPath& location) {
  auto r = send(Call{"GET", key_of(location), {}, {}, {}, true});
  if (!r.ok()) return Err(http::transport_failure(kStore, "get", location, r.error()));
  if (r->status == 404) return Err(store_not_found(location, "no such object"));
  if (!r->ok()) return Err(http::unexpected_response(kStore, "get", location, *r));
  GetResult out;
  out.meta = ObjectMeta{location, r->body.size(), http::etag_version(*r)};
  out.bytes = Bytes(std::move(r->body));
  return out;
}

StoreResult<Bytes> S3Store::get_range(const ObjectPath& location, uint64_t offset, uint64_t length) {
  if (length == 0) {
    ZORBEL_ASSIGN_OR_RETURN(ObjectMeta meta, head(location));
    if (offset > meta.size) {
      return Err(store_generic(kStore, "range starts at " + std::to_string(offset) + " beyond the object's " +
                                           std::to_string(meta.size) + " bytes"));
    }
    return Bytes();
  }
  std::string range = "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1);
  auto r = send(Call{"GET", key_of(location), {}, {{"Range", range}}, {}, true});
  if (!r.ok()) return Err(http::transport_failure(kStore, "ranged get", location, r.error()));
  if (r->status == 404) return Err(store_not_found(location, "no such object"));
  if (r->status == 416) {
    // Starting exactly at the end is an empty range, not an error.
    ZORBEL_ASSIGN_OR_RETURN(ObjectMeta meta, head(location));
    if (offset == meta.size) return Bytes();
    return Err(store_generic(kStore, "range starts at " + std::to_string(offset) + " beyond the object's " +
                                         std::to_string(meta.size) + " bytes"));
  }
  if (r->status == 200) {  // the whole object: the server ignored the range
    return Bytes(std::move(r->body)).slice(offset, length);
  }
  if (r->status != 206) return Err(http::unexpected_response(kStore, "ranged get", location, *r));
  return Bytes(std::move(r->body));
}

StoreResult<ObjectMeta> S3Store::head(const ObjectPath& location) {
  auto r = send(Call{"HEAD", key_of(location), {}, {}, {}, true});
  if (!r.ok()) return Err(http::transport_failure(kStore, "head", location, r.error()));
  if (r->status == 404) return Err(store_not_found(location, "no such object"));
  if (!r->ok()) return Err(http::unexpected_response(kStore, "head", location, *r));
  return ObjectMeta{location, http::parse_u64(r->header("content-length").value_or("0")), http::etag_version(*r)};
}

StoreStatus S3Store::delete_object(const ObjectPath& location) {
  auto r = send(Call{"DELETE", key_of(location), {}, {}, {}, true});
  if (!r.ok()) return Err(http::transport_failure(kStore, "delete", location, r.error()));
  if (!r->ok() && r->status != 404) return Err(http::unexpected_response(kStore, "delete", location, *r));
  return Ok();
}

StoreResult<ListResult> S3Store::list_pages(const ObjectPath& prefix, bool delimited,
                                            const std::optional<ObjectPath>& offset) {
  ListResult out;
  std::optional<std::string> token;
  while (true) {
    Call call{"GET", "", {{"list-type", "2"}, {"prefix", http::list_prefix(prefix)}}, {}, {}, true};
    if (delimited) call.query.emplace_back("delimiter", "/");
    if (offset) call.query.emplace_back("start-after", offset->text());
    if (token) call.query.emplace_back("continuation-token", *token);
    auto r = send(call);
    if (!r.ok()) return Err(http::transport_failure(kStore, "list", prefix, r.error()));
    if (!r->ok()) return Err(http::unexpected_response(kStore, "list", prefix, *r));
    for (std::string_view item : http::xml_elements(r->body, "Contents")) {
      auto key = http::xml_text(item, "Key");
      if (!key) continue;
      auto path = ObjectPath::parse(*key);
      if (!path.ok()) continue;  // not a key this engine writes
      ObjectMeta meta{std::move(*path), http::parse_u64(http::xml_text(item, "Size").value_or("0")), {}};
      if (auto etag = http::xml_text(item, "ETag")) meta.tag.e_tag = *etag;
      out.objects.push_back(std::move(meta));
    }
    for (std::string_view item : http::xml_elements(r->body, "CommonPrefixes")) {
      auto p = http::xml_text(item, "Prefix");
      if (!p) continue;
      auto path = ObjectPath::parse(std::string_view(*p).substr(0, p->size() - (p->ends_with('/') ? 1 : 0)));
      if (path.ok()) out.common_prefixes.push_back(std::move(*path));
    }
    if (http::xml_text(r->body, "IsTruncated").value_or("false") != "true") break;
    token = http::xml_text(r->body, "NextContinuationToken");
    if (!token || token->empty()) break;
  }
  auto by_location = [](const ObjectMeta& a, const ObjectMeta& b) { return a.location < b.location; };
  std::sort(out.objects.begin(), out.objects.end(), by_location);
  std::sort(out.common_prefixes.begin(), out.common_prefixes.end());
  return out;
}

StoreResult<std::vector<ObjectMeta>> S3Store::list(const ObjectPath& prefix,
                                                   const std::optional<ObjectPath>& offset) {
  ZORBEL_ASSIGN_OR_RETURN(ListResult all, list_pages(prefix, false, offset));
  return std::move(all.objects);
}

StoreResult<ListResult> S3Store::list_with_delimiter(const ObjectPath& prefix) {
  return list_pages(prefix, true, std::nullopt);
}

StoreStatus S3Store::copy(const ObjectPath& from, const ObjectPath& to, PutMode mode) {
  if (mode == PutMode::Update) return Err(store_generic(kStore, "copy does not take a version condition"));
  std::string source = "/" + config_.bucket + "/" + key_of(from);
  Call call{"PUT", key_of(to), {}, {{"x-amz-copy-source", http::percent_encode(source, true)}}, {}, true};
  if (mode == PutMode::Create) {
    auto existing = head(to);
    if (existing.ok()) return Err(store_already_exists(to, "the object exists"));
    if (existing.error().kind != ObjectStoreError::Kind::NotFound) return Err(std::move(existing).error());
    call.headers.emplace_back("If-None-Match", "*");
  }
  auto r = send(call);
  if (!r.ok()) return Err(http::transport_failure(kStore, "copy", from, r.error()));
  if (r->status == 404) return Err(store_not_found(from, "no such object"));
  if (r->status == 412) return Err(store_already_exists(to, "the object exists"));
  // A copy can fail after the status line was sent: the body then holds an
  // <Error> element.
  if (!r->ok() || r->body.find("<Error>") != std::string::npos) {
    return Err(http::unexpected_response(kStore, "copy", from, *r));
  }
  return Ok();
}

StoreResult<std::unique_ptr<MultipartUpload>> S3Store::put_multipart(const ObjectPath& location) {
  return std::unique_ptr<MultipartUpload>(std::make_unique<S3Upload>(*this, location));
}

}  // namespace zorbel::s3
