/*
 * Writes one object to S3 as a multipart upload that begins only once enough bytes have come in.
 * put_part gathers bytes and hands full parts to send_part, which gets an upload id from start
 * before the first one; complete sends what is left and posts the part list. A set upload_id_
 * means a multipart upload was started, and done_ bars further parts and completion.
 */
#include "storage/store/s3/s3_upload.h"

#include "storage/store/http/cloud_common.h"
#include "storage/store/http/crypto.h"
#include "storage/store/http/xml.h"
#include "storage/store/s3/s3_store.h"

namespace zorbel::s3 {

namespace {

constexpr std::string_view kStore = "S3";

}  // namespace

// Drops an upload that was neither completed nor aborted; a destructor can't report a failure, so
// the result is ignored.
S3Upload::~S3Upload() {
  if (!done_) (void)abort();
}

StoreStatus S3Upload::start() {
  http::Call call{"POST", location_.text(), {{"uploads", ""}}, {}, {}, true};
  ZORBEL_ASSIGN_OR_RETURN(http::Response r, store_.exchange(call, "multipart start", location_));
  if (!r.ok()) return Err(http::unexpected_response(store_.place(), "multipart start", location_, r));
  auto id = http::xml_text(r.body, "UploadId");
  if (!id || id->empty()) return Err(store_generic(kStore, "multipart start gave no upload id"));
  upload_id_ = std::move(*id);
  return Ok();
}

StoreStatus S3Upload::send_part(Bytes part) {
  if (!upload_id_) ZORBEL_TRY(start());
  // etags_ grows only after a part succeeds, so index i holds part number i + 1, the numbering
  // complete relies on.
  std::string number = std::to_string(etags_.size() + 1);
  http::Call call{"PUT", location_.text(), {{"partNumber", number}, {"uploadId", *upload_id_}}, {}, part, true};
  ZORBEL_ASSIGN_OR_RETURN(http::Response r, store_.exchange(call, "part upload", location_));
  if (!r.ok()) return Err(http::unexpected_response(store_.place(), "part upload", location_, r));
  auto etag = r.header("etag");
  if (!etag) return Err(store_generic(kStore, "part upload gave no entity tag"));
  etags_.push_back(*etag);
  part_digests_ += http::md5(part.view());
  return Ok();
}

StoreStatus S3Upload::put_part(Bytes part) {
  if (done_) return Err(http::upload_finished(kStore));
  // Only an empty buffer lets a large part skip the copy, since earlier bytes must go first. Parts
  // of 3 MiB and then 4 MiB leave as one part of 7 MiB.
  if (buffer_.empty() && part.size() >= kMinPartBytes) return send_part(std::move(part));
  buffer_.append(part.view());
  if (buffer_.size() >= kMinPartBytes) {
    Bytes whole(std::move(buffer_));
    buffer_.clear();
    return send_part(std::move(whole));
  }
  return Ok();
}

StoreResult<VersionTag> S3Upload::complete() {
  if (done_) return Err(http::upload_finished(kStore));
  // No part was sent, so a plain put will do, even for an empty object. done_ is set first, so a
  // failed put can't be completed again.
  if (!upload_id_) {
    done_ = true;
    return store_.put(location_, Bytes(std::move(buffer_)), PutOptions::overwrite());
  }
  // S3 lets the last part be smaller than the minimum.
  if (!buffer_.empty()) {
    Bytes rest(std::move(buffer_));
    buffer_.clear();
    auto sent = send_part(std::move(rest));
    if (!sent.ok()) return Err(std::move(sent).error());
  }
  std::string body = "<CompleteMultipartUpload>";
  for (size_t i = 0; i < etags_.size(); ++i) {
    body += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + http::xml_escape(etags_[i]) +
            "</ETag></Part>";
  }
  body += "</CompleteMultipartUpload>";
  http::Call call{"POST", location_.text(), {{"uploadId", *upload_id_}}, {{"Content-Type", "application/xml"}},
                  Bytes(std::move(body)), true};
  // The entity tag S3 gives a completed upload: the MD5 of the parts' MD5s
  // and the part count. It tells whether a repeated completion that finds
  // the upload gone had in fact succeeded the first time.
  std::string expected = "\"" + http::hex_lower(http::md5(part_digests_)) + "-" + std::to_string(etags_.size()) + "\"";
  for (int attempt = 0;; ++attempt) {
    auto r = store_.exchange(call, "multipart completion", location_, /*once=*/true);
    // S3 can answer a completion with status 200 and an error in the body, so the status alone
    // doesn't settle it.
    bool retry = !r.ok() || http::is_retryable_status(r->status) ||
                 (r->ok() && r->body.find("<Error>") != std::string::npos);
    if (!retry && r->ok()) {
      done_ = true;
      VersionTag tag;
      if (auto etag = http::xml_text(r->body, "ETag")) tag.e_tag = *etag;
      if (auto etag = r->header("etag")) tag.e_tag = *etag;
      return tag;
    }
    if (!retry && r->status == 404 && attempt > 0) {
      auto meta = store_.head(location_);
      if (meta.ok() && meta->tag.e_tag == expected) {
        done_ = true;
        return meta->tag;
      }
    }
    // With max_retries at 3, attempts 0 to 3 run: four requests at most.
    if (!retry || attempt >= store_.settings().max_retries) {
      ObjectStoreError error = r.ok() ? http::unexpected_response(store_.place(), "multipart completion", location_, *r)
                                      : std::move(r).error();
      (void)abort();
      return Err(std::move(error));
    }
    http::backoff_sleep(store_.settings(), attempt + 1);
  }
}

StoreStatus S3Upload::abort() {
  done_ = true;
  buffer_.clear();
  if (!upload_id_) return Ok();
  http::Call call{"DELETE", location_.text(), {{"uploadId", *upload_id_}}, {}, {}, true};
  // Cleared once the call holds the id, so a second abort sends nothing.
  upload_id_.reset();
  ZORBEL_ASSIGN_OR_RETURN(http::Response r, store_.exchange(call, "multipart abort", location_));
  if (!r.ok() && r.status != 404) return Err(http::unexpected_response(store_.place(), "multipart abort", location_, r));
  return Ok();
}

}  // namespace zorbel::s3
