/*
 * Turns the generic cloud-store operations into Azure Blob requests. put_call and list_call only
 * describe a request; exchange builds its URL, adds the date, version and authorization headers
 * and sends it, and block uploads go through exchange as well. HTTP error statuses come back as
 * ordinary responses for the caller to judge, while transport failures become errors. The key or
 * SAS token held in the config decides how a request is authorised.
 */
#include "storage/store/azure/azure_store.h"

#include "storage/store/azure/azure_upload.h"
#include "storage/store/azure/shared_key.h"
#include "storage/store/http/cloud_common.h"
#include "storage/store/http/xml.h"

namespace zorbel::azure {

namespace {

constexpr std::string_view kStore = "MicrosoftAzure";
constexpr std::string_view kApiVersion = "2021-12-02";

// A 409 to a create-only put: the blob exists.
constexpr http::Service kService{kStore, http::ConditionOn::EntityTag,
                                 "Azure puts can be conditional on an entity tag only",
                                 http::PutAttempt::Kind::ConditionFailed, "x-ms-range"};

constexpr http::XmlListing kListing{"Blob", "Name", "Content-Length", "Etag", "BlobPrefix", "Name"};

}  // namespace

AzureStore::AzureStore(Config config, http::ClientSettings settings)
    : CloudStore(kService, "container " + config.container + " of account " + config.account, settings),
      config_(std::move(config)) {}

std::string AzureStore::display() const { return "MicrosoftAzure(" + config_.account + "/" + config_.container + ")"; }

// Names the account, container and endpoint but leaves out the key and the SAS token.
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

StoreResult<http::Response> AzureStore::exchange(const http::Call& call, std::string_view operation,
                                                 const ObjectPath& location, bool once) {
  // Container "data" and target "a/b.txt" on an empty base path give "/data/a/b.txt"; in emulator
  // mode the account comes first. Slashes in a blob name stay as they are.
  std::string path = config_.base.path + "/" + http::percent_encode(config_.container);
  if (!call.target.empty()) path += "/" + http::percent_encode(call.target, /*keep_slash=*/true);
  std::string query = http::form_query(call.query);
  // The token is ready-made query text, so it is appended as it stands; encoding it again would
  // break its signature.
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
    // Signing comes after the other headers are in place, because the x-ms- headers are part of
    // the signed text. It takes the path as sent but the query before encoding, which is the form
    // string_to_sign works on.
    SharedKeyInput in{call.method, config_.account, path, call.query, req.headers, call.body.size()};
    req.headers.emplace_back("Authorization", authorization(in, config_.key));
  }
  auto r = once ? client().send_once(req) : client().send(req);
  if (!r.ok()) return Err(http::transport_failure(place(), operation, location, r.error()));
  return std::move(*r);
}

http::Call AzureStore::put_call(const ObjectPath& location, const Bytes& payload,
                                const std::optional<http::PutCondition>& condition) const {
  http::Call call{"PUT", location.text(), {}, {{"Content-Type", "application/octet-stream"}, {"x-ms-blob-type", "BlockBlob"}},
                  payload, true};
  http::add_etag_condition(call.headers, condition);
  return call;
}

http::Call AzureStore::list_call(const http::ListQuery& query, const std::optional<std::string>& token) const {
  // The empty target addresses the container itself, and restype with comp=list asks for its
  // blobs.
  http::Call call{"GET", "", {{"restype", "container"}, {"comp", "list"}, {"prefix", http::list_prefix(query.prefix)}},
                  {}, {}, true};
  if (query.delimited) call.query.emplace_back("delimiter", "/");
  // Azure expects the NextMarker text of one page here to fetch the next.
  if (token) call.query.emplace_back("marker", *token);
  return call;
}

StoreResult<std::optional<std::string>> AzureStore::read_list_page(const http::ListQuery&,
                                                                   const http::Response& answer,
                                                                   http::Listing& out) const {
  http::read_xml_listing(answer.body, kListing, out);
  return http::xml_text(answer.body, "NextMarker");
}

StoreStatus AzureStore::copy(const ObjectPath& from, const ObjectPath& to, PutMode mode) {
  if (mode == PutMode::Update) return Err(store_generic(kStore, "copy does not take a version condition"));
  // A server-side copy may finish later; reading and writing the blob keeps
  // the copy complete when this returns.
  ZORBEL_ASSIGN_OR_RETURN(GetResult got, get(from));
  // Create mode leaves the existence check to the put itself, so a target that appears during the
  // read is still refused rather than overwritten.
  ZORBEL_TRY(put(to, std::move(got.bytes), mode == PutMode::Create ? PutOptions::create() : PutOptions::overwrite()));
  return Ok();
}

StoreResult<std::unique_ptr<MultipartUpload>> AzureStore::put_multipart(const ObjectPath& location) {
  return std::unique_ptr<MultipartUpload>(std::make_unique<AzureUpload>(*this, location));
}

}  // namespace zorbel::azure
