/*
 * Sends each part as its own block and keeps the ids in order, since that order is the order of
 * the bytes in the finished blob. The location shows nothing new until complete commits the list;
 * after complete or abort, further parts are refused.
 */
#include "storage/store/azure/azure_upload.h"

#include <cstdio>

#include "storage/store/azure/azure_store.h"
#include "storage/store/http/cloud_common.h"
#include "storage/store/http/crypto.h"

namespace zorbel::azure {

namespace {

constexpr std::string_view kStore = "MicrosoftAzure";

}  // namespace

StoreStatus AzureUpload::put_part(Bytes part) {
  if (done_) return Err(http::upload_finished(kStore));
  // Block ids of one blob must all have the same length.
  char raw[32];
  // The number is the count of parts stored so far: the first two are block-00000000 and
  // block-00000001. A part that failed leaves the count alone, so the next one takes its id.
  std::snprintf(raw, sizeof raw, "block-%08zu", block_ids_.size());
  std::string id = http::base64(raw);
  http::Call call{"PUT", location_.text(), {{"comp", "block"}, {"blockid", id}},
                  {{"Content-Type", "application/octet-stream"}}, std::move(part), true};
  ZORBEL_ASSIGN_OR_RETURN(http::Response r, store_.exchange(call, "block upload", location_));
  if (!r.ok()) return Err(http::unexpected_response(store_.place(), "block upload", location_, r));
  block_ids_.push_back(std::move(id));
  return Ok();
}

StoreResult<VersionTag> AzureUpload::complete() {
  if (done_) return Err(http::upload_finished(kStore));
  // Set before the request, so a failed commit ends the upload as well.
  done_ = true;
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
  for (const std::string& id : block_ids_) body += "<Latest>" + id + "</Latest>";
  body += "</BlockList>";
  // Putting the same block list twice gives the same blob: safe to repeat.
  http::Call call{"PUT", location_.text(), {{"comp", "blocklist"}}, {{"Content-Type", "application/xml"}},
                  Bytes(std::move(body)), true};
  ZORBEL_ASSIGN_OR_RETURN(http::Response r, store_.exchange(call, "block list commit", location_));
  if (!r.ok()) return Err(http::unexpected_response(store_.place(), "block list commit", location_, r));
  return http::etag_version(r);
}

StoreStatus AzureUpload::abort() {
  done_ = true;
  block_ids_.clear();
  return Ok();
}

}  // namespace zorbel::azure
