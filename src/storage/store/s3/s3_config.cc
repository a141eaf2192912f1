/*
 * Resolves a storage URI and the environment into the settings of one bucket, or into an error
 * text. config_from settles region, endpoint, scheme and addressing before it looks for
 * credentials, so a bad endpoint is reported ahead of missing credentials. Those come from the
 * environment pair or, when neither half is set, from one profile of a credentials file.
 */
#include "storage/store/s3/s3_config.h"

#include <fstream>
#include <sstream>

#include "storage/store/http/cloud_common.h"

namespace zorbel::s3 {

namespace {

// The carriage return is stripped at the end only, where a file with CRLF line ends leaves it
// after the split at newlines.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// An empty optional means that nothing was found, which the caller reports; an error means that
// something was configured but cannot be used.
Result<std::optional<Credentials>, std::string> credentials_from_env(const EnvLookup& env) {
  auto id = http::non_empty_env(env, "AWS_ACCESS_KEY_ID");
  auto secret = http::non_empty_env(env, "AWS_SECRET_ACCESS_KEY");
  if (id && secret) {
    return std::optional<Credentials>(Credentials{*id, *secret, http::non_empty_env(env, "AWS_SESSION_TOKEN").value_or("")});
  }
  // Going on to the file here would sign with other credentials than the ones half set in the
  // environment.
  if (id || secret) {
    return Err(std::string("AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY must be set together"));
  }
  std::string profile = http::non_empty_env(env, "AWS_PROFILE").value_or("default");
  auto file = http::non_empty_env(env, "AWS_SHARED_CREDENTIALS_FILE");
  // A missing file or incomplete profile is an error only when the file was named explicitly. At
  // the default place it counts as no credentials.
  bool explicit_file = file.has_value();
  if (!file) {
    auto home = http::non_empty_env(env, "HOME");
    if (!home) return std::optional<Credentials>();
    file = *home + "/.aws/credentials";
  }
  std::ifstream in(*file, std::ios::binary);
  if (!in) {
    if (explicit_file) return Err("cannot read the shared credentials file " + *file);
    return std::optional<Credentials>();
  }
  std::stringstream text;
  text << in.rdbuf();
  auto creds = credentials_from_ini(text.str(), profile);
  if (!creds && explicit_file) {
    return Err("the shared credentials file " + *file + " has no complete profile '" + profile + "'");
  }
  return creds;
}

}  // namespace

std::optional<Credentials> credentials_from_ini(std::string_view text, std::string_view profile) {
  bool in_profile = false;
  Credentials out;
  size_t pos = 0;
  // A position of size() + 1 marks the end. A last line without a newline is still read, and a
  // text that ends in a newline yields one more empty line, which is skipped.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = trim(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // The line is not empty here, and matching both brackets takes two characters, so size() - 2
    // cannot wrap.
    if (line.front() == '[' && line.back() == ']') {
      std::string_view name = trim(line.substr(1, line.size() - 2));
      // For profile "dev", both "[dev]" and "[profile dev]" open the section.
      if (name.starts_with("profile ")) name = trim(name.substr(8));
      in_profile = name == profile;
      continue;
    }
    if (!in_profile) continue;
    // Splits at the first "=", so a value may itself contain that character.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    std::string value(trim(line.substr(eq + 1)));
    if (key == "aws_access_key_id") out.access_key_id = value;
    else if (key == "aws_secret_access_key") out.secret_access_key = value;
    else if (key == "aws_session_token") out.session_token = value;
  }
  // The session token is optional; the other two are not.
  if (out.access_key_id.empty() || out.secret_access_key.empty()) return std::nullopt;
  return out;
}

Result<Config, std::string> config_from(const CloudUri& uri, const EnvLookup& env) {
  Config c;
  c.bucket = uri.bucket;
  c.region = uri.region.value_or(http::non_empty_env(env, "AWS_REGION").value_or(
      http::non_empty_env(env, "AWS_DEFAULT_REGION").value_or("us-east-1")));
  // The first source that is set wins: the URI, then the S3 variable, then the general one.
  c.endpoint = uri.endpoint ? uri.endpoint : http::non_empty_env(env, "AWS_ENDPOINT_URL_S3");
  if (!c.endpoint) c.endpoint = http::non_empty_env(env, "AWS_ENDPOINT_URL");
  bool allow_http = uri.allow_http || http::setting_is_true(env("AWS_ALLOW_HTTP"));

  if (c.endpoint) {
    auto base = http::parse_endpoint(*c.endpoint);
    if (!base.ok()) return Err("invalid S3 endpoint: " + base.error());
    c.base = std::move(*base);
  } else {
    c.base = http::Endpoint{"https", "s3." + c.region + ".amazonaws.com", ""};
  }
  if (c.base.scheme == "http" && !allow_http) {
    return Err(std::string(
        "the S3 endpoint uses http but allow_http is not set: add allow_http=true to the URI or set "
        "AWS_ALLOW_HTTP=true"));
  }
  auto style = http::non_empty_env(env, "ZORBEL_S3_ADDRESSING_STYLE");
  if (style && *style != "path" && *style != "virtual") {
    return Err("ZORBEL_S3_ADDRESSING_STYLE must be \"path\" or \"virtual\", not \"" + *style + "\"");
  }
  // An explicit style wins even for a dotted bucket name. Without one, bucket "logs" on the
  // default endpoint is addressed by host and "my.logs" by path.
  if (style) {
    c.virtual_host = *style == "virtual";
  } else {
    // Dotted bucket names do not match the service's TLS certificate as a
    // host name, so they are addressed by path.
    c.virtual_host = !c.endpoint && c.bucket.find('.') == std::string::npos;
  }

  ZORBEL_ASSIGN_OR_RETURN(auto creds, credentials_from_env(env));
  if (!creds) {
    return Err(std::string(
        "no AWS credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or provide a shared credentials file"));
  }
  c.credentials = std::move(*creds);
  return c;
}

}  // namespace zorbel::s3
