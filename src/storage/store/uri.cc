/*
 * Turns a storage URI into an opened store with a key prefix and a checked namespace.
 * parse_storage_uri picks the path by scheme: memory and file URIs are taken apart directly, while
 * s3, gs and az URIs go through parse_url and parse_cloud_uri before open_cloud_store. Each path
 * ends in validate_namespace before its store is opened. Errors show the URI as redact_uri
 * rewrites it, with user information and the values of secret-looking query keys masked.
 */
#include "storage/store/uri.h"
#include "core/utf8.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "storage/store/cloud.h"
#include "storage/store/local.h"
#include "storage/store/memory_store.h"

namespace zorbel {

namespace {

constexpr std::string_view kDefaultCloudPrefix = "tenants";
constexpr std::string_view kRedacted = "***";

// Decodes bytes as UTF-8, each maximal invalid subsequence becoming U+FFFD.
std::string utf8_lossy(std::string_view in) {
  // A small state machine: needed is the count of continuation bytes the lead byte asks for, seen
  // the count read so far, and cp the bits gathered. E2 82 AC gives 2, then 130, then 8364, which
  // is U+20AC.
  std::string out;
  uint32_t cp = 0;
  int needed = 0, seen = 0;
  // The range allowed for the next continuation byte. Some lead bytes narrow it for the second
  // byte only, and it is widened again after that.
  unsigned lower = 0x80, upper = 0xBF;
  for (size_t i = 0; i < in.size(); ++i) {
    unsigned b = static_cast<unsigned char>(in[i]);
    if (needed == 0) {
      if (b <= 0x7F) {
        out += static_cast<char>(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        // After E0 a second byte below A0 would be an overlong form; after ED one above 9F would
        // be a surrogate.
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        cp = b & 0xF;
      } else if (b >= 0xF0 && b <= 0xF4) {
        // After F0 a second byte below 90 would be an overlong form; after F4 one above 8F would
        // pass U+10FFFF.
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        cp = b & 0x7;
      } else {
        append_utf8(out, 0xFFFD);
      }
      continue;
    }
    if (b < lower || b > upper) {
      cp = 0;
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      append_utf8(out, 0xFFFD);
      // The byte that broke the sequence may start a new one: E2 82 41 gives one U+FFFD and then
      // "A". i can't wrap, since a lead byte came before.
      --i;  // look at this byte again
      continue;
    }
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    if (++seen == needed) {
      append_utf8(out, cp);
      cp = 0;
      needed = seen = 0;
    }
  }
  // The input ended inside a sequence, which counts as one invalid piece.
  if (needed != 0) append_utf8(out, 0xFFFD);
  return out;
}

// application/x-www-form-urlencoded decoding of one name or value.
std::string form_decode(std::string_view in) {
  std::string bytes;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    // A '%' without two hex digits after it is kept as it stands, so "5%" stays "5%" and "%41"
    // becomes "A". The bytes are gathered first and read as UTF-8 at the end, because one
    // character may span several escapes.
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < in.size() && hex_digit_value(in[i + 1]) >= 0 && hex_digit_value(in[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_digit_value(in[i + 1]) * 16 + hex_digit_value(in[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return utf8_lossy(bytes);
}

// Keeps pairs in order, repeats included, and skips empty pieces; a piece without '=' becomes a
// name with an empty value. "a=1&&b" gives ("a", "1") and ("b", "").
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  // The bound is inclusive so that an empty query still ends cleanly; pos passes the size after
  // the last piece.
  while (pos <= query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string_view::npos) end = query.size();
    std::string_view piece = query.substr(pos, end - pos);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      std::string_view key = piece.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      out.emplace_back(form_decode(key), form_decode(value));
    }
    pos = end + 1;
  }
  return out;
}

// Matches exactly, so "TRUE" and "on" count as false.
bool flag(std::string_view value) { return value == "1" || value == "yes" || value == "true"; }

// Query keys whose values are treated as secrets in every shown text.
bool secret_key(std::string_view key) {
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Matched anywhere in the lower-case key, so it errs towards hiding: "X-Amz-Signature" is caught
  // by "sig", and "monkey" by "key".
  for (std::string_view word : {"secret", "password", "passwd", "pwd", "token", "key", "sig", "credential", "auth"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// Masks values but leaves the rest of the text byte for byte, separators included:
// "ns=acme&sig=abc" becomes "ns=acme&sig=***".
std::string redact_query(std::string_view query) {
  std::string out;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string_view::npos) end = query.size();
    std::string_view piece = query.substr(pos, end - pos);
    size_t eq = piece.find('=');
    // The key is decoded for the test, since "%73ig" reads as "sig" once parsed; the output keeps
    // the spelling of the URI.
    if (eq != std::string_view::npos && secret_key(form_decode(piece.substr(0, eq)))) {
      out += piece.substr(0, eq + 1);
      out += kRedacted;
    } else {
      out += piece;
    }
    if (end < query.size()) out += '&';
    pos = end + 1;
  }
  return out;
}

// The namespace error of `name`, shown with the redacted form of the name.
UriError bad_namespace(std::string_view name, std::string_view shown_name, const CoreError& error) {
  std::string reason = error.to_string();
  // The quotes must match those validate_namespace puts round the name, or the search fails and
  // the raw name stays in the message.
  std::string quoted = "'" + std::string(name) + "'";
  size_t at = reason.find(quoted);
  if (at != std::string::npos) reason.replace(at, quoted.size(), "'" + std::string(shown_name) + "'");
  return UriError::bad_namespace(std::string(shown_name), std::move(reason));
}

Result<std::string, UriError> checked_namespace(std::string_view name, std::string_view shown_name) {
  auto ok = validate_namespace(name);
  if (!ok.ok()) return Err(bad_namespace(name, shown_name, ok.error()));
  return std::move(ok).value();
}

Result<NamespaceStore, UriError> open_memory(std::string_view uri) {
  std::string_view name = uri.substr(9);
  std::string shown = redact_uri(uri);
  if (name.empty()) {
    return Err(UriError::invalid_uri(shown, "memory:// requires a namespace (e.g. memory://acme)"));
  }
  ZORBEL_ASSIGN_OR_RETURN(std::string ns, checked_namespace(name, std::string_view(shown).substr(9)));
  return NamespaceStore{std::make_shared<MemoryObjectStore>(), "", std::move(ns)};
}

Result<NamespaceStore, UriError> open_file(std::string_view uri) {
  std::string shown = redact_uri(uri);
  std::string_view rest = uri.substr(7);
  if (rest.empty()) {
    return Err(UriError::invalid_uri(
        shown,
        "file:// requires a directory path (e.g. file:///var/lib/zorbel?ns=acme or file://./data?ns=acme)"));
  }
  size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  if (path.empty()) return Err(UriError::invalid_uri(shown, "file:// path is empty"));
  std::optional<std::string> name;
  if (q != std::string_view::npos) {
    for (auto& [key, value] : parse_query(rest.substr(q + 1))) {
      // Either spelling sets the name, and the last one in the query wins.
      if (key == "ns" || key == "namespace") name = value;
    }
  }
  if (!name) return Err(UriError::missing_parameter("ns", shown));
  ZORBEL_ASSIGN_OR_RETURN(std::string ns, checked_namespace(*name, *name));
  // The directory as shown: as the URI writes it, redacted like the URI.
  std::string shown_path = redact_uri("file://" + std::string(path)).substr(7);
  auto store = LocalFileObjectStore::open(std::string(path), shown_path);
  if (!store.ok()) {
    std::string message = store.error().to_string();
    // The two differ only when an '@' stands before the first '/' or '#': "me@host/data" is shown
    // as "***@host/data". The store's error may quote the raw path, so it is swapped there too.
    if (shown_path != path) {
      // One pass from left to right: the shown form may itself hold the path.
      for (size_t at = 0; (at = message.find(path, at)) != std::string::npos; at += shown_path.size()) {
        message.replace(at, path.size(), shown_path);
      }
    }
    return Err(UriError::backend_open(std::move(message), shown));
  }
  return NamespaceStore{std::move(*store), "", std::move(ns)};
}

// The parts of a URL of a scheme without special rules, as the URL
// standard parses them: host, path and query (user information, port and
// fragment are checked and dropped).
struct Url {
  // An IPv6 address keeps its brackets and is put in lower case; other hosts keep their case.
  std::string host;
  // Percent-encoded; either empty or starting with '/'.
  std::string path;
  // Raw and without the '?'. A bare '?' gives an empty string, not an absent query.
  std::optional<std::string> query;
};

bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

void percent_encode_byte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// '%' is not in the set, so escapes already in the path are not encoded twice: "a%20b" stays and
// "a b" becomes "a%20b".
bool path_encoded(unsigned char c) {
  return c < 0x20 || c > 0x7E || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
         c == '`' || c == '{' || c == '}';
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The URL standard also takes the escaped dot "%2e" as a dot in these segments, in either case.
bool single_dot(std::string_view s) { return s == "." || lower_ascii(s) == "%2e"; }
bool double_dot(std::string_view s) {
  std::string l = lower_ascii(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Expects the input to start with a scheme of scheme_len characters and "://", which the caller
// must have checked. The error is a bare reason, to which parse_cloud_uri adds the shown URI.
Result<Url, std::string> parse_url(std::string_view input, size_t scheme_len) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go
  // everywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  if (text.size() > 0xFFFFFFFFull) return Err(std::string("URLs more than 4 GB are not supported"));
  std::string_view rest = std::string_view(text).substr(scheme_len + 3);  // after "xx://"
  size_t auth_end = rest.find_first_of("/?#");
  if (auth_end == std::string_view::npos) auth_end = rest.size();
  std::string_view authority = rest.substr(0, auth_end);
  rest.remove_prefix(auth_end);

  // The last '@' ends the user information, so an '@' inside it doesn't cut the host short.
  size_t at = authority.rfind('@');
  bool has_userinfo = at != std::string_view::npos;
  std::string_view host_port = has_userinfo ? authority.substr(at + 1) : authority;
  std::string_view host_text = host_port;
  std::string_view port;
  // Brackets are handled first because the colons inside them don't start a port: "[::1]:9000"
  // splits into "[::1]" and "9000".
  if (!host_port.empty() && host_port.front() == '[') {
    size_t close = host_port.find(']');
    if (close == std::string_view::npos) return Err(std::string("invalid IPv6 address"));
    host_text = host_port.substr(0, close + 1);
    std::string_view after = host_port.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Err(std::string("invalid IPv6 address"));
      port = after.substr(1);
    }
  } else if (size_t colon = host_port.find(':'); colon != std::string_view::npos) {
    host_text = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
  }
  // A wholly empty authority passes here, which lets the caller answer with its own message about
  // the missing bucket or account.
  if (host_text.empty() && (has_userinfo || !port.empty() || host_port.find(':') != std::string_view::npos)) {
    return Err(std::string("empty host"));
  }
  uint32_t port_value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return Err(std::string("invalid port number"));
    port_value = port_value * 10 + static_cast<uint32_t>(c - '0');
    // Tested after each digit, so the value stays far below the 32-bit limit however long the port
    // is: "65536" fails at its last digit. An empty port is accepted.
    if (port_value > 65535) return Err(std::string("invalid port number"));
  }

  Url url;
  if (!host_text.empty() && host_text.front() == '[') {
    std::string_view inner = host_text.substr(1, host_text.size() - 2);
    if (inner.find(':') == std::string_view::npos) return Err(std::string("invalid IPv6 address"));
    for (char c : inner) {
      if (hex_digit_value(c) < 0 && c != ':' && c != '.') return Err(std::string("invalid IPv6 address"));
    }
    url.host = lower_ascii(host_text);
  } else {
    for (unsigned char c : host_text) {
      if (c != '%' && forbidden_host_char(c)) return Err(std::string("invalid domain character"));
      // Bytes outside printable ASCII are escaped one by one, so "é" in UTF-8 becomes "%C3%A9".
      if (c < 0x20 || c > 0x7E) {
        percent_encode_byte(url.host, c);
      } else {
        url.host += static_cast<char>(c);
      }
    }
  }

  size_t path_end = rest.find_first_of("?#");
  if (path_end == std::string_view::npos) path_end = rest.size();
  std::string_view path = rest.substr(0, path_end);
  rest.remove_prefix(path_end);
  if (!path.empty()) {
    // Dot segments are resolved as the path is read: "/a/./b/../c" becomes "/a/c". Empty segments
    // are kept, so "//a" stays "//a".
    std::vector<std::string> segments;
    std::string_view p = path.substr(1);  // the path always starts with "/"
    size_t pos = 0;
    while (true) {
      size_t end = p.find('/', pos);
      bool last = end == std::string_view::npos;
      std::string_view seg = p.substr(pos, last ? std::string_view::npos : end - pos);
      if (double_dot(seg)) {
        // A ".." with nothing left to remove is ignored, so a path can't climb above its root.
        if (!segments.empty()) segments.pop_back();
        // A final dot segment leaves an empty one behind to keep the closing slash: "/a/.."
        // becomes "/".
        if (last) segments.emplace_back();
      } else if (single_dot(seg)) {
        if (last) segments.emplace_back();
      } else {
        std::string encoded;
        for (unsigned char c : seg) {
          if (path_encoded(c)) {
            percent_encode_byte(encoded, c);
          } else {
            encoded += static_cast<char>(c);
          }
        }
        segments.push_back(std::move(encoded));
      }
      if (last) break;
      pos = end + 1;
    }
    for (auto& s : segments) url.path += "/" + s;
  }
  if (!rest.empty() && rest.front() == '?') {
    size_t hash = rest.find('#');
    // The query ends at the first '#'. In "?a#b" the '#' is at 2, so one character is taken from
    // position 1.
    url.query = std::string(rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1));
  }
  return url;
}

}  // namespace

Result<std::string, CoreError> validate_namespace(std::string_view name) {
  std::string n(name);
  // The size is in bytes. The empty case must be turned away here, before name[0] is read below.
  if (name.empty() || name.size() > 63) {
    return Err(CoreError::invalid_id("namespace '" + n + "' has invalid length (1..=63)"));
  }
  auto lower_or_digit = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(static_cast<unsigned char>(name[0]))) {
    return Err(CoreError::invalid_id("namespace '" + n + "' must start with [a-z0-9]"));
  }
  // Only the first character is barred from being '-', so "a-" passes.
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (lower_or_digit(c) || c == '-') continue;
    // The offending character as itself: all bytes of its UTF-8 sequence.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // substr stops at the end of the name, so a sequence that is cut short yields just the bytes
    // there are.
    std::string shown(name.substr(i, len));
    return Err(CoreError::invalid_id("namespace '" + n + "' contains invalid char '" + shown +
                                     "' (allowed: [a-z0-9-])"));
  }
  return n;
}

std::string redact_uri(std::string_view uri) {
  size_t scheme_end = uri.find("://");
  // Without "://" the text is read as an authority from its start, so an '@' there still masks
  // what comes before it.
  size_t auth_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  size_t auth_end = uri.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = uri.size();
  std::string out(uri.substr(0, auth_start));
  std::string_view authority = uri.substr(auth_start, auth_end - auth_start);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    out += kRedacted;
    out += authority.substr(at);
  } else {
    out += authority;
  }
  // Any '?' after the authority starts a query here, even one behind a '#', so secrets written
  // there are masked as well.
  size_t q = uri.find('?', auth_end);
  if (q == std::string_view::npos) {
    out += uri.substr(auth_end);
    return out;
  }
  out += uri.substr(auth_end, q + 1 - auth_end);
  size_t hash = uri.find('#', q);
  std::string_view query = uri.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1);
  out += redact_query(query);
  if (hash != std::string_view::npos) out += uri.substr(hash);
  return out;
}

// Expects a scheme the caller has checked: whatever is neither "s3" nor "gs" is taken as Az. Only
// parsing happens here; no store is opened.
Result<CloudUri, UriError> parse_cloud_uri(std::string_view uri) {
  std::string shown = redact_uri(uri);
  CloudUri out;
  std::string_view scheme = uri.substr(0, 2);
  out.scheme = scheme == "s3" ? CloudUri::Scheme::S3 : scheme == "gs" ? CloudUri::Scheme::Gs : CloudUri::Scheme::Az;
  auto url = parse_url(uri, 2);
  if (!url.ok()) return Err(UriError::invalid_uri(shown, url.error()));
  if (url->host.empty()) {
    return Err(UriError::invalid_uri(shown, out.scheme == CloudUri::Scheme::Az
                                                ? "az:// requires a storage account"
                                                : std::string(scheme) + ":// requires a bucket name"));
  }
  out.bucket = url->host;
  std::string_view p = url->path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  std::string prefix;
  if (out.scheme == CloudUri::Scheme::Az) {
    if (p.empty()) {
      return Err(UriError::invalid_uri(shown, "az:// requires a container: `az://<account>/<container>?ns=<ns>`"));
    }
    size_t slash = p.find('/');
    out.container = std::string(p.substr(0, slash));
    std::string_view after = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    prefix = after.empty() ? std::string(kDefaultCloudPrefix) : std::string(after);
  } else {
    prefix = p.empty() ? std::string(kDefaultCloudPrefix) : std::string(p);
  }

  std::optional<std::string> name;
  if (url->query) {
    // A key the scheme doesn't take, such as region on gs, is skipped without an error; a repeated
    // key overwrites the earlier value.
    for (auto& [key, value] : parse_query(*url->query)) {
      if (key == "ns" || key == "namespace") {
        name = value;
      } else if (key == "region" && out.scheme == CloudUri::Scheme::S3) {
        out.region = value;
      } else if (key == "endpoint" && out.scheme != CloudUri::Scheme::Gs) {
        out.endpoint = value;
      } else if (key == "allow_http" && out.scheme != CloudUri::Scheme::Gs) {
        out.allow_http = flag(value);
      } else if (key == "use_emulator" && out.scheme == CloudUri::Scheme::Az) {
        out.use_emulator = flag(value);
      } else if (key == "service_account" && out.scheme == CloudUri::Scheme::Gs) {
        out.service_account = value;
      }
    }
  }
  if (!name) return Err(UriError::missing_parameter("ns", shown));
  ZORBEL_ASSIGN_OR_RETURN(out.namespace_name, checked_namespace(*name, *name));

  // Outer slashes go, inner ones stay: "a/b/" becomes "a/b".
  std::string_view trimmed = prefix;
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  out.prefix = std::string(trimmed);
  return out;
}

Result<NamespaceStore, UriError> parse_storage_uri(std::string_view uri) {
  if (uri.size() >= 9 && uri.starts_with("memory://")) return open_memory(uri);
  if (uri.size() >= 7 && uri.starts_with("file://")) return open_file(uri);
  if (uri.size() >= 5 && (uri.starts_with("s3://") || uri.starts_with("gs://") || uri.starts_with("az://"))) {
    ZORBEL_ASSIGN_OR_RETURN(CloudUri cloud, parse_cloud_uri(uri));
    auto store = open_cloud_store(cloud);
    if (!store.ok()) return Err(UriError::backend_open(store.error(), redact_uri(uri)));
    return NamespaceStore{std::move(*store), std::move(cloud.prefix), std::move(cloud.namespace_name)};
  }
  return Err(UriError::unsupported_scheme(redact_uri(uri)));
}

}  // namespace zorbel
