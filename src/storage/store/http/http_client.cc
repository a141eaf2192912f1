/*
 * Sends HTTP requests through pooled libcurl handles and offers the text helpers for building
 * their URLs. Client::send repeats send_once for idempotent requests; send_once takes a handle,
 * sets every option anew, lets the callbacks fill a Transfer on its stack, and then gives the
 * handle back or discards it. The list of idle handles is the mutable state that threads share,
 * guarded by a mutex; a handle that has been taken belongs to one thread until it returns.
 */
#include "storage/store/http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

namespace zorbel::http {

namespace {

// libcurl's global setup has to precede the use of any handle. call_once also makes clients
// constructed at the same time wait until it has finished.
void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Returns a view into the caller's text. Line ends are stripped only at the back, where a header
// line carries its CR LF.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

struct Transfer {
  Response response;
};

// libcurl may deliver a body in many pieces, hence the append. Returning anything but the number
// of bytes received would make it abort the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->response.body.append(data, size * count);
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a 100 Continue or a redirect).
    t->response.headers.clear();
    return size * count;
  }
  // Only the first colon splits, so a value such as a URL keeps its own. The blank line that ends
  // the headers has no colon and is passed over. Names are stored in lower case, which
  // Response::header relies on.
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(ascii_lower(trim(line.substr(0, colon))),
                                     std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

// Owns the header lines of one request. curl_slist_append copies each line, so temporaries may be
// passed, but libcurl does not copy the list itself: it has to outlive curl_easy_perform.
struct CurlList {
  curl_slist* list = nullptr;
  ~CurlList() { curl_slist_free_all(list); }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

}  // namespace

// The idle handles, last returned first taken. Nothing trims the list, so it can grow to the
// largest number of requests that ran at once.
struct Client::Pool {
  std::mutex mu;
  std::vector<CURL*> idle;

  CURL* take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    // Created outside the lock, so other threads need not wait for it.
    return curl_easy_init();
  }
  void give_back(CURL* h) {
    // The reset also drops the pointers to the finished request's Transfer and header list, which
    // are about to go out of scope. It comes before the lock because the handle is not shared
    // until it is pushed.
    curl_easy_reset(h);  // keeps the handle's open connections
    std::lock_guard lock(mu);
    idle.push_back(h);
  }
  void discard(CURL* h) { curl_easy_cleanup(h); }
  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::string> Response::header(std::string_view name) const {
  // Only the wanted name is lowered here; the stored names already are.
  std::string key = ascii_lower(name);
  for (const auto& [k, v] : headers) {
    if (k == key) return v;
  }
  return std::nullopt;
}

bool is_retryable_status(long status) { return status == 429 || (status >= 500 && status <= 599); }

void backoff_sleep(const ClientSettings& settings, int attempt) {
  long delay = settings.backoff_initial_ms;
  // With 100 ms initial and 5000 ms maximum, attempt 1 gives 100, attempt 3 gives 400, and attempt
  // 7 reaches 6400 and is cut to 5000. Stopping at the maximum keeps a high attempt number from
  // doubling on towards overflow.
  for (int i = 1; i < attempt && delay < settings.backoff_max_ms; ++i) delay *= 2;
  delay = std::min(delay, settings.backoff_max_ms);
  thread_local std::minstd_rand rng(std::random_device{}());
  // Half the delay is fixed and the rest random, so 400 ms becomes 200 to 400 and clients that
  // failed together spread out. The + 1 keeps the divisor above zero for a delay of 0 or 1.
  long jittered = delay / 2 + static_cast<long>(rng() % static_cast<unsigned long>(delay / 2 + 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(jittered));
}

Client::Client(ClientSettings settings) : settings_(settings), pool_(std::make_unique<Pool>()) {
  ensure_curl_initialised();
}

// Defined here because unique_ptr needs the complete Pool type to destroy it.
Client::~Client() = default;

Result<Response, TransportError> Client::send_once(const Request& request) {
  CURL* h = pool_->take();
  if (!h) return Err(TransportError{"cannot create an HTTP handle"});
  Transfer transfer;
  CurlList headers;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (ascii_lower(name) == "content-type") has_content_type = true;
    // libcurl sends a header with an empty value only when it is written as "Name;". The form
    // "Name:" with nothing after it, used below, removes the header instead.
    headers.add(value.empty() ? name + ";" : name + ": " + value);
  }
  // Keep libcurl from adding headers of its own that signatures do not cover.
  if (!has_content_type) headers.add("Content-Type:");
  headers.add("Expect:");
  headers.add("Accept:");

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for timeouts, which would not suit a process with many
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, settings_.connect_timeout_ms);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // The option counts whole seconds: 60000 ms gives 60, while 500 ms would give 0 and switch the
  // check off, so at least 1 is set.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, settings_.stall_timeout_ms / 1000));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, settings_.verify_tls ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, settings_.verify_tls ? 2L : 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  if (request.method == "HEAD") {
    // Tells libcurl not to wait for a body, since a HEAD answer may state a Content-Length without
    // sending one.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // The body is sent from the request's own buffer, without a copy.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // An empty body passes "" rather than a possibly null pointer, which would make libcurl ask a
    // read callback for the data.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS,
                     request.body.empty() ? "" : reinterpret_cast<const char*>(request.body.data()));
    // Replaces only the method word of what libcurl otherwise treats as a POST, so PUT and DELETE
    // take this path too.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // A handle whose transfer failed is destroyed with its connections, so no later request picks
    // up a broken one.
    pool_->discard(h);
    return Err(TransportError{std::string(curl_easy_strerror(rc))});
  }
  // The status must be read before the handle goes back, as the reset and the next borrower may
  // change it.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  pool_->give_back(h);
  return std::move(transfer.response);
}

Result<Response, TransportError> Client::send(const Request& request) {
  for (int attempt = 0;; ++attempt) {
    auto sent = send_once(request);
    // For a request that is not idempotent the first attempt is already the last. Otherwise
    // max_retries = 5 allows six sends.
    bool last = !request.idempotent || attempt >= settings_.max_retries;
    if (sent.ok() && (!is_retryable_status(sent->status) || last)) return sent;
    if (!sent.ok() && last) return sent;
    backoff_sleep(settings_, attempt + 1);
  }
}

std::string form_query(const Query& query) {
  std::string out;
  for (const auto& [name, value] : query) {
    if (!out.empty()) out += "&";
    out += percent_encode(name) + "=" + percent_encode(value);
  }
  return out;
}

std::string percent_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // Spelled-out ranges do not depend on the locale. "a b/c" becomes "a%20b%2Fc", or "a%20b/c"
    // with keep_slash.
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<Endpoint, std::string> parse_endpoint(std::string_view url) {
  Endpoint out;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return Err(std::string("endpoint is not an http or https URL"));
  out.scheme = ascii_lower(url.substr(0, sep));
  if (out.scheme != "http" && out.scheme != "https") {
    return Err(std::string("endpoint is not an http or https URL"));
  }
  std::string_view rest = url.substr(sep + 3);
  size_t slash = rest.find_first_of("/?#");
  out.host = std::string(rest.substr(0, slash));
  // An "@" would mean user information before the host, which Endpoint has no field for.
  if (out.host.empty() || out.host.find('@') != std::string::npos) {
    return Err(std::string("endpoint has no valid host"));
  }
  if (slash != std::string_view::npos && rest[slash] == '/') {
    std::string_view path = rest.substr(slash);
    path = path.substr(0, path.find_first_of("?#"));
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    out.path = std::string(path);
  }
  return out;
}

}  // namespace zorbel::http
