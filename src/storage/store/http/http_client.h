// HttpClient: the HTTP transport of the cloud object stores, over libcurl.
//
// One client serves many threads: each request borrows an idle connection
// handle from a pool (so connections to a host are reused) and gives it back
// when done. Every request has a connect timeout and a stall timeout.
//
// Retries: a request marked idempotent is sent again, after an exponential
// backoff with jitter, when the connection fails or the server answers 5xx
// or 429. A request that is not idempotent is sent once; its caller decides
// what a failure means (see conditional_put.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"

namespace zorbel::http {

using Headers = std::vector<std::pair<std::string, std::string>>;
// Query parameters as raw (not yet percent-encoded) names and values.
using Query = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent as given. libcurl adds no Content-Type, Accept or Expect of its own.
  Headers headers;
  Bytes body;
  bool idempotent = true;
};

struct Response {
  long status = 0;
  Headers headers;  // names in lower case
  std::string body;

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  bool ok() const { return status >= 200 && status < 300; }
};

// A request that got no HTTP answer (connection refused, timeout, TLS).
struct TransportError {
  std::string message;
};

struct ClientSettings {
  long connect_timeout_ms = 10000;
  // A transfer slower than one byte per second for this long is aborted.
  long stall_timeout_ms = 60000;
  // Attempts after the first one, for idempotent requests.
  int max_retries = 5;
  long backoff_initial_ms = 100;
  long backoff_max_ms = 5000;
  bool verify_tls = true;
};

// True for the answers worth sending the same request again.
bool is_retryable_status(long status);

// Sleeps the backoff before retry number `attempt` (1-based).
void backoff_sleep(const ClientSettings& settings, int attempt);

class Client {
 public:
  explicit Client(ClientSettings settings = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientSettings& settings() const { return settings_; }

  // Sends the request, with retries when it is idempotent. A final 5xx or
  // 429 answer is returned as a response, not as an error.
  Result<Response, TransportError> send(const Request& request);
  // Sends the request exactly once.
  Result<Response, TransportError> send_once(const Request& request);

 private:
  struct Pool;
  ClientSettings settings_;
  std::unique_ptr<Pool> pool_;
};

// `text` with the ASCII capitals made small letters (header names).
std::string ascii_lower(std::string_view text);

// Percent-encodes every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~);
// with `keep_slash`, "/" stays as it is.
std::string percent_encode(std::string_view text, bool keep_slash = false);

// "name=value&..." with names and values percent-encoded, in the given
// order; "" for no parameters.
std::string form_query(const Query& query);

// The parts of an endpoint URL such as "http://127.0.0.1:9000/base".
struct Endpoint {
  std::string scheme;  // "http" or "https"
  std::string host;    // with the port when one is given ("127.0.0.1:9000")
  std::string path;    // "" or "/base" (no trailing "/")
};
// Fails with a message for anything but an http or https URL with a host.
Result<Endpoint, std::string> parse_endpoint(std::string_view url);

}  // namespace zorbel::http
