#include "storage/store/azure/azure_store.h"

#include <algorithm>

#include "storage/store/azure/azure_upload.h"
#include "storage/store/azure/shared_key.h"
#include "storage/store/http/cloud_common.h"
#include "storage/store/http/xml.h"

namespace zorbel::azure {

namespace {

constexpr std::string_view kStore = "MicrosoftAzure";
constexpr std::string_view kApiVersion = "2021-12-02";

}  // namespace

AzureStore::AzureStore(Config config, http::ClientSettings settings)
    : config_(std::move(config)), http_(settings) {}

std::string AzureStore::display() const { return "MicrosoftAzure(" + config_.account + "/" + config_.container + ")"; }

std::string AzureStore::debug() const {
  std::string out = "MicrosoftAzure { account: " + debug_quote(config_.account) +
                    ", container: " + debug_quote(config_.container);
  // The endpoint as requests use it: no user information or query part.
  if (config_.endpoint) {
    out += ", endpoint: " + debug_quote(config_.base.scheme + "://" + config_.base.host + config_.base.path);
  }
  if (config_.emulator) out += ", emulator: true";
  return out + " }";
}

Result<http::Response, http::TransportError> AzureStore::send(const Call& call, bool once) {
  std::string path = config_.base.path + "/" + http::percent_encode(config_.container);
  if (!call.blob.empty()) path += "/" + http::percent_encode(call.blob, /*keep_slash=*/true);
  std::string query;
  for (const auto& [k, v] : call.query) {
    query += (query.empty() ? "" : "&") + http::percent_encode(k) + "=" + http::percent_encode(v);
  }
  if (!config_.sas.empty()) query += (query.empty() ? "" : "&") + config_.sas;

  http::Request req;
  req.method = call.method;
  req.url = config_.base.scheme + "://" + config_.base.host + path + (query.empty() ? "" : "?" + query);
  req.body = call.body;
  req.idempotent = call.idempotent;
  req.headers = call.headers;
  req.headers.emplace_back("x-ms-date", http_date_now());
  req.headers.emplace_back("x-ms-version", std::string(kApiVersion));
  if (!config_.key.empty()) {
    SharedKeyInput in{call.method, config_.account, path, call.query, req.headers, call.body.size()};
    req.headers.emplace_back("Authorization", authorization(in, config_.key));
  }
  return once ? http_.send_once(req) : http_.send(req);
}

StoreResult<VersionTag> AzureStore::put(const ObjectPath& location, Bytes payload, const PutOptions& options) {
  Call call{"PUT", location.text(), {}, {{"Content-Type", "application/octet-stream"}, {"x-ms-blob-type", "BlockBlob"}},
            payload, true};
  if (options.mode == PutMode::Overwrite ||
      (options.mode == PutMode::Update && !options.expected.e_tag && !options.expected.version)) {
    auto r = send(call);
    if (!r.ok()) return Err(http::transport_failure(kStore, "put", location, r.error()));
    if (!r->ok()) return Err(http::unexpected_response(kStore, "put", location, *r));
    return http::etag_version(*r);
  }
  if (options.mode == PutMode::Update && !options.expected.e_tag) {
    return Err(ObjectStoreError{ObjectStoreError::Kind::NotSupported, location.text(),
                                "Azure puts can be conditional on an entity tag only"});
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
    if (r->status == 409 || r->status == 412 || (!create && r->status == 404)) {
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

StoreResult<GetResult> AzureStore::get(const ObjectPath& location) {
  auto r = send(Call{"GET", location.text(), {}, {}, {}, true});
  if (!r.ok()) return Err(http::transport_failure(kStore, "get", location, r.error()));
  if (r->status == 404) return Err(store_not_found(location, "no such object"));
  if (!r->ok()) return Err(http::unexpected_response(kStore, "get", location, *r));
  GetResult out;
  out.meta = ObjectMeta{location, r->body.size(), http::etag_version(*r)};
  out.bytes = Bytes(std::move(r->body));
  return out;
}

StoreResult<Bytes> AzureStore::get_range(const ObjectPath& location, uint64_t offset, uint64_t length) {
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
  auto r = send(Call{"GET", location.text(), {}, {{"x-ms-range", range}}, {}, true});
  if (!r.ok()) return Err(http::transport_failure(kStore, "ranged get", location, r.error()));
  if (r->status == 404) return Err(store_not_found(location, "no such object"));
  if (r->status == 416) {
    ZORBEL_ASSIGN_OR_RETURN(ObjectMeta meta, head(location));
    if (offset == meta.size) return Bytes();
    return Err(beyond(meta.size));
  }
  if (r->status == 200) return Bytes(std::move(r->body)).slice(offset, length);
  if (r->status != 206) return Err(http::unexpected_response(kStore, "ranged get", location, *r));
  return Bytes(std::move(r->body));
}

StoreResult<ObjectMeta> AzureStore::head(const ObjectPath& location) {
  auto r = send(Call{"HEAD", location.text(), {}, {}, {}, true});
  if (!r.ok()) return Err(http::transport_failure(kStore, "head", location, r.error()));
  if (r->status == 404) return Err(store_not_found(location, "no such object"));
  if (!r->ok()) return Err(http::unexpected_response(kStore, "head", location, *r));
  return ObjectMeta{location, http::parse_u64(r->header("content-length").value_or("0")), http::etag_version(*r)};
}

StoreStatus AzureStore::delete_object(const ObjectPath& location) {
  auto r = send(Call{"DELETE", location.text(), {}, {}, {}, true});
  if (!r.ok()) return Err(http::transport_failure(kStore, "delete", location, r.error()));
  if (!r->ok() && r->status != 404) return Err(http::unexpected_response(kStore, "delete", location, *r));
  return Ok();
}

StoreResult<ListResult> AzureStore::list_pages(const ObjectPath& prefix, bool delimited,
                                               const std::optional<ObjectPath>& offset) {
  ListResult out;
  std::optional<std::string> marker;
  while (true) {
    Call call{"GET", "", {{"restype", "container"}, {"comp", "list"}, {"prefix", http::list_prefix(prefix)}}, {}, {}, true};
    if (delimited) call.query.emplace_back("delimiter", "/");
    if (marker) call.query.emplace_back("marker", *marker);
    auto r = send(call);
    if (!r.ok()) return Err(http::transport_failure(kStore, "list", prefix, r.error()));
    if (!r->ok()) return Err(http::unexpected_response(kStore, "list", prefix, *r));
    for (std::string_view item : http::xml_elements(r->body, "Blob")) {
      auto name = http::xml_text(item, "Name");
      if (!name) continue;
      auto path = ObjectPath::parse(*name);
      if (!path.ok()) continue;  // not a name this engine writes
      if (offset && !(*path > *offset)) continue;
      ObjectMeta meta{std::move(*path), http::parse_u64(http::xml_text(item, "Content-Length").value_or("0")), {}};
      if (auto etag = http::xml_text(item, "Etag")) meta.tag.e_tag = *etag;
      out.objects.push_back(std::move(meta));
    }
    for (std::string_view item : http::xml_elements(r->body, "BlobPrefix")) {
      auto name = http::xml_text(item, "Name");
      if (!name) continue;
      if (name->ends_with('/')) name->pop_back();
      if (auto path = ObjectPath::parse(*name); path.ok()) out.common_prefixes.push_back(std::move(*path));
    }
    marker = http::xml_text(r->body, "NextMarker");
    if (!marker || marker->empty()) break;
  }
  std::sort(out.objects.begin(), out.objects.end(),
            [](const ObjectMeta& a, const ObjectMeta& b) { return a.location < b.location; });
  std::sort(out.common_prefixes.begin(), out.common_prefixes.end());
  return out;
}

StoreResult<std::vector<ObjectMeta>> AzureStore::list(const ObjectPath& prefix,
                                                      const std::optional<ObjectPath>& offset) {
  ZORBEL_ASSIGN_OR_RETURN(ListResult all, list_pages(prefix, false, offset));
  return std::move(all.objects);
}

StoreResult<ListResult> AzureStore::list_with_delimiter(const ObjectPath& prefix) {
  return list_pages(prefix, true, std::nullopt);
}

StoreStatus AzureStore::copy(const ObjectPath& from, const ObjectPath& to, PutMode mode) {
  if (mode == PutMode::Update) return Err(store_generic(kStore, "copy does not take a version condition"));
  // A server-side copy may finish later; reading and writing the blob keeps
  // the copy complete when this returns.
  ZORBEL_ASSIGN_OR_RETURN(GetResult got, get(from));
  ZORBEL_TRY(put(to, std::move(got.bytes), mode == PutMode::Create ? PutOptions::create() : PutOptions::overwrite()));
  return Ok();
}

StoreResult<std::unique_ptr<MultipartUpload>> AzureStore::put_multipart(const ObjectPath& location) {
  return std::unique_ptr<MultipartUpload>(std::make_unique<AzureUpload>(*this, location));
}

}  // namespace zorbel::azure
