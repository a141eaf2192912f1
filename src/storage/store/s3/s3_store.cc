/*
 * Implements the S3 side of a cloud store: it describes requests as calls, signs and sends them,
 * and decodes list pages. put_call and list_call only build a call, while exchange() turns a call
 * into a signed request and returns the answer. copy interprets its own statuses, and multipart
 * uploads are handed to S3Upload, which is given this store.
 */
#include "storage/store/s3/s3_store.h"

#include "storage/store/http/cloud_common.h"
#include "storage/store/http/crypto.h"
#include "storage/store/http/xml.h"
#include "storage/store/s3/s3_upload.h"

namespace zorbel::s3 {

namespace {

constexpr std::string_view kStore = "S3";

// A 409 to a conditional put is a concurrent conditional write to the same
// key: nothing applied, worth another attempt.
constexpr http::Service kService{kStore, http::ConditionOn::EntityTag,
                                 "S3 puts can be conditional on an entity tag only", http::PutAttempt::Kind::Retry,
                                 "Range"};

constexpr http::XmlListing kListing{"Contents", "Key", "Size", "ETag", "CommonPrefixes", "Prefix"};

}  // namespace

// The base is initialised before the member, so the bucket name is read before config is moved
// from.
S3Store::S3Store(Config config, http::ClientSettings settings)
    : CloudStore(kService, "bucket " + config.bucket, settings), config_(std::move(config)) {}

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

// An HTTP error status such as 404 still comes back as a response, so callers must test it; only a
// failure of the transport becomes an error here. `operation` and `location` serve that error
// alone, as the request goes to call.target.
StoreResult<http::Response> S3Store::exchange(const http::Call& call, std::string_view operation,
                                              const ObjectPath& location, bool once) {
  SigningInput in;
  in.method = call.method;
  std::string key_path = http::percent_encode(call.target, /*keep_slash=*/true);
  // With bucket "logs", host "h" and an empty base path, target "a/b" becomes host "logs.h" and
  // path "/a/b", or in path style host "h" and path "/logs/a/b". The empty target of a list call
  // gives "/" or "/logs".
  if (config_.virtual_host) {
    in.host = config_.bucket + "." + config_.base.host;
    in.path = config_.base.path + "/" + key_path;
  } else {
    in.host = config_.base.host;
    in.path = config_.base.path + "/" + http::percent_encode(config_.bucket) +
              (call.target.empty() ? "" : "/" + key_path);
  }
  in.query = call.query;
  in.headers = call.headers;
  in.payload_sha256_hex = http::hex_lower(http::sha256(call.body.view()));
  in.region = config_.region;
  // Taken anew for each exchange, because the signature is bound to this time.
  in.amz_date = amz_date_now();

  http::Request req;
  req.method = call.method;
  // The URL reuses the host and path of the signing input. The server recomputes the signature
  // from what it receives, so a different spelling of either would be refused. This must also
  // happen before `in` is moved into signed_headers.
  req.url = config_.base.scheme + "://" + in.host + in.path;
  std::string query = canonical_query(call.query);
  if (!query.empty()) req.url += "?" + query;
  req.body = call.body;
  req.idempotent = call.idempotent;
  req.headers = signed_headers(std::move(in), config_.credentials);
  auto r = once ? client().send_once(req) : client().send(req);
  if (!r.ok()) return Err(http::transport_failure(place(), operation, location, r.error()));
  return std::move(*r);
}

http::Call S3Store::put_call(const ObjectPath& location, const Bytes& payload,
                             const std::optional<http::PutCondition>& condition) const {
  http::Call call{"PUT", location.text(), {}, {}, payload, true};
  // The condition travels as a header, so it must be in the call before exchange() signs the
  // headers.
  http::add_etag_condition(call.headers, condition);
  return call;
}

http::Call S3Store::list_call(const http::ListQuery& query, const std::optional<std::string>& token) const {
  // Listing addresses the bucket itself, hence the empty target; the prefix is a query parameter.
  // List type 2 is the form of the request that knows start-after and continuation-token.
  http::Call call{"GET", "", {{"list-type", "2"}, {"prefix", http::list_prefix(query.prefix)}}, {}, {}, true};
  if (query.delimited) call.query.emplace_back("delimiter", "/");
  // S3 starts strictly after this key, which fits the rule that only locations greater than the
  // offset are listed.
  if (query.offset) call.query.emplace_back("start-after", query.offset->text());
  if (token) call.query.emplace_back("continuation-token", *token);
  return call;
}

StoreResult<std::optional<std::string>> S3Store::read_list_page(const http::ListQuery&, const http::Response& answer,
                                                                http::Listing& out) const {
  http::read_xml_listing(answer.body, kListing, out);
  // The result is the token of the next page, or empty after the last one. An answer without
  // IsTruncated counts as the last page.
  if (http::xml_text(answer.body, "IsTruncated").value_or("false") != "true") return std::optional<std::string>();
  return http::xml_text(answer.body, "NextContinuationToken");
}

StoreStatus S3Store::copy(const ObjectPath& from, const ObjectPath& to, PutMode mode) {
  if (mode == PutMode::Update) return Err(store_generic(kStore, "copy does not take a version condition"));
  // The source names the bucket whatever the addressing style. S3 copies on its side, so the call
  // has no body.
  std::string source = "/" + config_.bucket + "/" + from.text();
  http::Call call{"PUT", to.text(), {}, {{"x-amz-copy-source", http::percent_encode(source, true)}}, {}, true};
  if (mode == PutMode::Create) {
    // An existing target is reported before any copy is sent. Any failure but NotFound ends the
    // call, since it leaves open whether the target exists. A target that appears after this check
    // is left to the If-None-Match header, whose 412 is reported below as the same AlreadyExists.
    auto existing = head(to);
    if (existing.ok()) return Err(store_already_exists(to, "the object exists"));
    if (existing.error().kind != ObjectStoreError::Kind::NotFound) return Err(std::move(existing).error());
    call.headers.emplace_back("If-None-Match", "*");
  }
  ZORBEL_ASSIGN_OR_RETURN(http::Response r, exchange(call, "copy", from));
  if (r.status == 404) return Err(store_not_found(from, "no such object"));
  if (r.status == 412) return Err(store_already_exists(to, "the object exists"));
  // A copy can fail after the status line was sent: the body then holds an
  // <Error> element.
  if (!r.ok() || r.body.find("<Error>") != std::string::npos) {
    return Err(http::unexpected_response(place(), "copy", from, r));
  }
  return Ok();
}

StoreResult<std::unique_ptr<MultipartUpload>> S3Store::put_multipart(const ObjectPath& location) {
  return std::unique_ptr<MultipartUpload>(std::make_unique<S3Upload>(*this, location));
}

}  // namespace zorbel::s3
