// Storage URIs: the one text from which a namespace is opened.
//
//   memory://<ns>
//   file://<directory>?ns=<ns>
//   s3://<bucket>[/<prefix>]?ns=<ns>[&region=..][&endpoint=..][&allow_http=..]
//   gs://<bucket>[/<prefix>]?ns=<ns>[&service_account=<file>]
//   az://<account>/<container>[/<prefix>]?ns=<ns>[&endpoint=..][&allow_http=..][&use_emulator=..]
//
// `namespace` is another spelling of `ns`. A URI may carry credentials (user
// information, secret query values); they are never shown: every text this
// file produces from a URI shows it redacted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"
#include "storage/store/paths.h"

namespace zorbel {

// Parses the URI, opens its back end and returns the namespace's store
// handle. The file scheme creates the directory and its ".zorbel"
// subdirectory. A cloud back end that cannot be built (a bad setting, no
// credentials, an unreadable credentials file) is refused with BackendOpen.
Result<NamespaceStore, UriError> parse_storage_uri(std::string_view uri);

// A namespace name: 1 to 63 characters from [a-z0-9-], the first a letter or
// a digit. Returns a copy of it, or an InvalidId error.
Result<std::string, CoreError> validate_namespace(std::string_view name);

// What a cloud URI says, before any back end is built.
struct CloudUri {
  enum class Scheme { S3, Gs, Az };
  Scheme scheme = Scheme::S3;
  std::string bucket;     // s3 and gs: the bucket; az: the storage account
  std::string container;  // az only
  std::string prefix;     // the store prefix, no leading or trailing "/"
  std::string namespace_name;
  std::optional<std::string> region;           // s3
  std::optional<std::string> endpoint;         // s3, az
  std::optional<std::string> service_account;  // gs
  bool allow_http = false;                     // s3, az
  bool use_emulator = false;                   // az
};

// Parses and checks a cloud URI without building its back end.
Result<CloudUri, UriError> parse_cloud_uri(std::string_view uri);

// The URI with its user information and the values of secret-looking query
// keys replaced by "***".
std::string redact_uri(std::string_view uri);

}  // namespace zorbel
