/*
 * Turns a stream of parts of any size into fixed-size chunks of one resumable session. put_part
 * collects bytes in buffer_ and sends chunks from its front, the first of which opens the session.
 * complete sends what is left along with the total size, or makes a plain put when no session was
 * opened. sent_ is the offset of the next chunk, so chunks must go out one after another, and
 * done_ closes the upload to further parts.
 */
#include "storage/store/gcs/gcs_upload.h"

#include "storage/store/gcs/gcs_store.h"
#include "storage/store/http/cloud_common.h"

namespace zorbel::gcs {

namespace {

constexpr std::string_view kStore = "GoogleCloudStorage";

}  // namespace

// An upload dropped midway cancels its session. The result is discarded because a destructor has
// no way to report it.
GcsUpload::~GcsUpload() {
  if (!done_) (void)abort();
}

StoreStatus GcsUpload::start() {
  std::string target = store_.url("/upload/storage/v1/b/" + http::percent_encode(bucket_) +
                                  "/o?uploadType=resumable&name=" + http::percent_encode(location_.text()));
  ZORBEL_ASSIGN_OR_RETURN(
      http::Response r,
      store_.call(http::Request{"POST", target, {{"Content-Type", "application/json"}}, Bytes(std::string("{}")), true},
                  "resumable upload start", location_));
  if (!r.ok()) return Err(http::unexpected_response(store_.place(), "resumable upload start", location_, r));
  // The answer names the session by a URL in its Location header, and the chunks and the cancel
  // request are sent there.
  auto session = r.header("location");
  if (!session || session->empty()) return Err(store_generic(kStore, "resumable upload start gave no session"));
  session_ = std::move(*session);
  return Ok();
}

StoreResult<VersionTag> GcsUpload::send_chunk(Bytes chunk, bool last) {
  if (!session_) ZORBEL_TRY(start());
  uint64_t end = sent_ + chunk.size();
  std::string range = chunk.empty() ? "bytes */" + std::to_string(end)
                                    : "bytes " + std::to_string(sent_) + "-" + std::to_string(end - 1) + "/" +
                                          (last ? std::to_string(end) : std::string("*"));
  http::Request req{"PUT", *session_, {{"Content-Range", range}}, std::move(chunk), true};
  ZORBEL_ASSIGN_OR_RETURN(http::Response r, store_.call(req, "resumable upload", location_));
  if (!last) {
    // 308 is the service's normal answer to a chunk that does not finish the upload.
    if (r.status != 308 && !r.ok()) return Err(http::unexpected_response(store_.place(), "resumable upload", location_, r));
    sent_ = end;
    return VersionTag{};
  }
  if (!r.ok()) return Err(http::unexpected_response(store_.place(), "resumable upload", location_, r));
  sent_ = end;
  ZORBEL_ASSIGN_OR_RETURN(ObjectMeta meta, parse_object_resource(r.body, location_));
  return meta.tag;
}

StoreStatus GcsUpload::put_part(Bytes part) {
  if (done_) return Err(http::upload_finished(kStore));
  buffer_.append(part.view());
  // Keep something back: the last request must carry the total size.
  while (buffer_.size() > kChunkBytes) {
    Bytes chunk = Bytes::copy_of(std::string_view(buffer_).substr(0, kChunkBytes));
    buffer_.erase(0, kChunkBytes);
    auto sent = send_chunk(std::move(chunk), false);
    if (!sent.ok()) return Err(std::move(sent).error());
  }
  return Ok();
}

StoreResult<VersionTag> GcsUpload::complete() {
  if (done_) return Err(http::upload_finished(kStore));
  done_ = true;
  if (!session_) return store_.put(location_, Bytes(std::move(buffer_)), PutOptions::overwrite());
  Bytes rest(std::move(buffer_));
  buffer_.clear();
  auto tag = send_chunk(std::move(rest), true);
  // A failed last request cancels the session and leaves the upload finished, so complete() cannot
  // be tried again.
  if (!tag.ok()) {
    done_ = false;
    (void)abort();
  }
  return tag;
}

StoreStatus GcsUpload::abort() {
  done_ = true;
  buffer_.clear();
  if (!session_) return Ok();
  http::Request req{"DELETE", *session_, {}, {}, true};
  // Forgetting the session before the cancel goes out makes a second abort return without a
  // request.
  session_.reset();
  // The service answers a cancelled session with 499; nothing to check.
  (void)store_.call(req, "resumable upload cancel", location_, /*once=*/true);
  return Ok();
}

}  // namespace zorbel::gcs
