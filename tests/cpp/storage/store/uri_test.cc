#include "storage/store/uri.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "storage/store/local.h"
#include "storage/temp_dir.h"

namespace zorbel {
namespace {

namespace fs = std::filesystem;
using Kind = UriError::Kind;

const std::string kSupported =
    ". Supported: `memory://<ns>`, `file:///abs?ns=<ns>`, `s3://<bucket>[/<prefix>]?ns=<ns>`, "
    "`gs://<bucket>?ns=<ns>`, `az://<account>/<container>?ns=<ns>`";

// Runs `body` with the working directory set to `dir`.
template <typename F>
void in_directory(const std::string& dir, F&& body) {
  auto old = fs::current_path();
  fs::current_path(dir);
  body();
  fs::current_path(old);
}

TEST(StorageUri, ErrorTexts) {
  struct Case {
    std::string uri;
    Kind kind;
    std::string text;
  } cases[] = {
      {"", Kind::UnsupportedScheme, "unsupported URI scheme ''" + kSupported},
      {"S3://b?ns=a", Kind::UnsupportedScheme, "unsupported URI scheme 'S3://b?ns=a'" + kSupported},
      {"MEMORY://a", Kind::UnsupportedScheme, "unsupported URI scheme 'MEMORY://a'" + kSupported},
      {"ftp://x", Kind::UnsupportedScheme, "unsupported URI scheme 'ftp://x'" + kSupported},
      {"memory://", Kind::InvalidUri, "invalid URI 'memory://': memory:// requires a namespace (e.g. memory://acme)"},
      {"memory://Acme", Kind::BadNamespace,
       "bad namespace 'Acme': invalid identifier: namespace 'Acme' must start with [a-z0-9]"},
      {"memory://acme?ns=b", Kind::BadNamespace,
       "bad namespace 'acme?ns=b': invalid identifier: namespace 'acme?ns=b' contains invalid char '?' "
       "(allowed: [a-z0-9-])"},
      {"memory://-a", Kind::BadNamespace,
       "bad namespace '-a': invalid identifier: namespace '-a' must start with [a-z0-9]"},
      {"memory://a\xc3\xa9", Kind::BadNamespace,
       "bad namespace 'a\xc3\xa9': invalid identifier: namespace 'a\xc3\xa9' contains invalid char '\xc3\xa9' "
       "(allowed: [a-z0-9-])"},
      {"memory://" + std::string(64, 'a'), Kind::BadNamespace,
       "bad namespace '" + std::string(64, 'a') + "': invalid identifier: namespace '" + std::string(64, 'a') +
           "' has invalid length (1..=63)"},
      {"file://", Kind::InvalidUri,
       "invalid URI 'file://': file:// requires a directory path (e.g. file:///var/lib/zorbel?ns=acme or "
       "file://./data?ns=acme)"},
      {"file://?ns=a", Kind::InvalidUri, "invalid URI 'file://?ns=a': file:// path is empty"},
      {"file:///data", Kind::MissingParameter, "URI 'file:///data' is missing required parameter: ns"},
      {"file:///data?namespace", Kind::BadNamespace,
       "bad namespace '': invalid identifier: namespace '' has invalid length (1..=63)"},
      {"file:///d?ns=a+b", Kind::BadNamespace,
       "bad namespace 'a b': invalid identifier: namespace 'a b' contains invalid char ' ' (allowed: [a-z0-9-])"},
      {"s3://bucket?ns=a&endpoint=http://127.0.0.1:1", Kind::BackendOpen,
       "failed to open backend for 's3://bucket?ns=a&endpoint=http://127.0.0.1:1': the S3 endpoint uses http "
       "but allow_http is not set: add allow_http=true to the URI or set AWS_ALLOW_HTTP=true"},
      {"gs://bucket?ns=a&service_account=/zorbel-missing/sa.json", Kind::BackendOpen,
       "failed to open backend for 'gs://bucket?ns=a&service_account=/zorbel-missing/sa.json': cannot read the "
       "service-account file /zorbel-missing/sa.json"},
      {"az://acct/c?ns=a&endpoint=http://127.0.0.1:1", Kind::BackendOpen,
       "failed to open backend for 'az://acct/c?ns=a&endpoint=http://127.0.0.1:1': the Azure endpoint uses http "
       "but allow_http is not set: add allow_http=true to the URI or set AZURE_ALLOW_HTTP=true"},
      {"s3:///p?ns=a", Kind::InvalidUri, "invalid URI 's3:///p?ns=a': s3:// requires a bucket name"},
      {"gs://?ns=a", Kind::InvalidUri, "invalid URI 'gs://?ns=a': gs:// requires a bucket name"},
      {"az://acct?ns=a", Kind::InvalidUri,
       "invalid URI 'az://acct?ns=a': az:// requires a container: `az://<account>/<container>?ns=<ns>`"},
      {"az:///c?ns=a", Kind::InvalidUri, "invalid URI 'az:///c?ns=a': az:// requires a storage account"},
      {"s3://b:99999?ns=a", Kind::InvalidUri, "invalid URI 's3://b:99999?ns=a': invalid port number"},
      {"s3://b|c?ns=a", Kind::InvalidUri, "invalid URI 's3://b|c?ns=a': invalid domain character"},
      {"s3://bucket", Kind::MissingParameter, "URI 's3://bucket' is missing required parameter: ns"},
      {"s3://bucket?ns=Acme", Kind::BadNamespace,
       "bad namespace 'Acme': invalid identifier: namespace 'Acme' must start with [a-z0-9]"},
      // A bad bucket is reported before a missing namespace.
      {"s3:///x", Kind::InvalidUri, "invalid URI 's3:///x': s3:// requires a bucket name"},
  };
  for (auto& c : cases) {
    auto r = parse_storage_uri(c.uri);
    ASSERT_FALSE(r.ok()) << c.uri;
    EXPECT_EQ(r.error().kind(), c.kind) << c.uri;
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

TEST(StorageUri, MemoryStoresAreNotShared) {
  auto one = parse_storage_uri("memory://acme");
  auto two = parse_storage_uri("memory://acme");
  ASSERT_TRUE(one.ok() && two.ok());
  EXPECT_EQ(one->namespace_name, "acme");
  EXPECT_EQ(one->prefix, "");
  ASSERT_TRUE(one->store->put(manifest_pointer_key(*one), Bytes::copy_of("x"), {}).ok());
  EXPECT_FALSE(two->store->get(manifest_pointer_key(*two)).ok());
  auto longest = parse_storage_uri("memory://" + std::string(63, 'z'));
  EXPECT_TRUE(longest.ok());
}

TEST(StorageUri, FileDirectories) {
  testing::TempDir tmp;
  in_directory(tmp.path(), [&] {
    auto rel = parse_storage_uri("file://./d?ns=a");
    ASSERT_TRUE(rel.ok()) << rel.error().to_string();
    EXPECT_TRUE(fs::is_directory(tmp.sub("d/.zorbel")));
    EXPECT_EQ(rel->store->debug(), "LocalFileObjectStore { root: \"./d\" }");
    EXPECT_EQ(rel->store->display(), "LocalFileObjectStore(./d)");

    // "..", here or in keys, resolves once and never leaves the root.
    auto dots = parse_storage_uri("file://x/../y?namespace=b&ns=c");
    ASSERT_TRUE(dots.ok()) << dots.error().to_string();
    EXPECT_EQ(dots->namespace_name, "c");
    auto* local = dynamic_cast<LocalFileObjectStore*>(dots->store.get());
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->root(), fs::canonical(tmp.sub("y")).string());
    NamespaceStore escaping{dots->store, "../..", "c"};
    auto key = namespace_path(escaping, {"..", "secret"});
    EXPECT_EQ(key.text(), "%2E%2E/%2E%2E/c/%2E%2E/secret");
    ASSERT_TRUE(dots->store->put(key, Bytes::copy_of("v"), {}).ok());
    EXPECT_TRUE(fs::exists(tmp.sub("y/%2E%2E/%2E%2E/c/%2E%2E/secret")));
  });
  auto abs = parse_storage_uri("file://" + tmp.sub("abs") + "?ns=acme");
  ASSERT_TRUE(abs.ok());
  EXPECT_EQ(abs->store->display(), "LocalFileObjectStore(" + tmp.sub("abs") + ")");
  auto blocked = parse_storage_uri("file:///proc/zorbel-cannot-exist?ns=a");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().kind(), Kind::BackendOpen);
  EXPECT_TRUE(blocked.error().to_string().starts_with(
      "failed to open backend for 'file:///proc/zorbel-cannot-exist?ns=a': Generic LocalFileObjectStore error: "))
      << blocked.error().to_string();
}

TEST(StorageUri, CloudLocations) {
  struct Case {
    std::string uri;
    std::string bucket, container, prefix;
  } cases[] = {
      {"s3://bucket?ns=a", "bucket", "", "tenants"},
      {"s3://bucket/?ns=a", "bucket", "", "tenants"},
      {"s3://bucket//x/y/?ns=a", "bucket", "", "x/y"},
      {"s3://bucket/a/../c?ns=a", "bucket", "", "c"},
      {"s3://user@bucket:9000/p#frag?ns=x&ns=a", "bucket", "", "p"},
      {"gs://bucket/p?ns=a&endpoint=e", "bucket", "", "p"},
      {"az://acct/c?ns=a", "acct", "c", "tenants"},
      {"az://acct/c/?ns=a", "acct", "c", "tenants"},
      {"az://acct/c/p/q?ns=a", "acct", "c", "p/q"},
  };
  for (auto& c : cases) {
    auto r = parse_cloud_uri(c.uri);
    if (c.uri.find('#') != std::string::npos) {
      // The query after a fragment is part of the fragment: no namespace.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), Kind::MissingParameter);
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.uri << ": " << r.error().to_string();
    EXPECT_EQ(r->bucket, c.bucket) << c.uri;
    EXPECT_EQ(r->container, c.container) << c.uri;
    EXPECT_EQ(r->prefix, c.prefix) << c.uri;
    EXPECT_EQ(r->namespace_name, "a");
  }
  auto gs = parse_cloud_uri("gs://bucket/p?ns=a&endpoint=e&service_account=%2Fetc%2Fsa.json");
  EXPECT_FALSE(gs->endpoint.has_value());
  EXPECT_EQ(gs->service_account, "/etc/sa.json");
  auto s3 = parse_cloud_uri("s3://b?namespace=x&ns=a&region=eu-west-1&endpoint=http%3A%2F%2Flocalhost%3A9000&allow_http=1");
  EXPECT_EQ(s3->namespace_name, "a");
  EXPECT_EQ(s3->region, "eu-west-1");
  EXPECT_EQ(s3->endpoint, "http://localhost:9000");
  EXPECT_TRUE(s3->allow_http);
  struct Flag {
    std::string query;
    bool emulator, http;
  } flags[] = {{"use_emulator=TRUE&allow_http=on", false, false},
               {"use_emulator=yes&allow_http=true", true, true},
               {"use_emulator=yes&use_emulator=no", false, false},
               {"use_emulator", false, false}};
  for (auto& f : flags) {
    auto az = parse_cloud_uri("az://acct/c?ns=a&" + f.query);
    ASSERT_TRUE(az.ok());
    EXPECT_EQ(az->use_emulator, f.emulator) << f.query;
    EXPECT_EQ(az->allow_http, f.http) << f.query;
  }
}

TEST(StorageUri, SecretsAreNeverShown) {
  const std::string secret = "hunter2";
  const std::string uris[] = {
      "s3://AKIA:hunter2@bucket?ns=a",
      "s3://AKIA:hunter2@bucket",
      "s3://AKIA:hunter2@bucket?ns=Bad",
      "s3://AKIA:hunter2@bucket:xx?ns=a",
      "s3://AKIA:hunter2@/x?ns=a",
      "gs://b?ns=a&secret_access_key=hunter2",
      "gs://b?secret_access_key=hunter2",
      "az://acct?ns=a&sas_token=hunter2",
      "az://u:hunter2@acct/c?ns=a&password=hunter2",
      "ftp://u:hunter2@x",
      "S3://u:hunter2@b?ns=a",
      "memory://u:hunter2@acme",
      "memory://acme?password=hunter2",
      "file:///tmp?password=hunter2",
      "file://u:hunter2@h/x",
      "file:///tmp/d?ns=BAD&token=hunter2",
      "file:///proc/zorbel-cannot-exist?ns=a&Token=hunter2",
  };
  for (auto& uri : uris) {
    auto r = parse_storage_uri(uri);
    ASSERT_FALSE(r.ok()) << uri;
    EXPECT_EQ(r.error().to_string().find(secret), std::string::npos) << r.error().to_string();
  }
  EXPECT_EQ(redact_uri("s3://AKIA:hunter2@bucket/p?ns=a&secret_access_key=hunter2&region=x#f"),
            "s3://***@bucket/p?ns=a&secret_access_key=***&region=x#f");

  // An opened store does not show them either.
  testing::TempDir tmp;
  in_directory(tmp.path(), [&] {
    auto r = parse_storage_uri("file://u:hunter2@h/x?ns=a&password=hunter2");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->store->display().find(secret), std::string::npos) << r->store->display();
    EXPECT_EQ(r->store->debug().find(secret), std::string::npos) << r->store->debug();
  });
}

TEST(StorageUri, BlockedDirectoryWithUserInformationIsReportedOnce) {
  // A file where the directory should go: the open fails, and the error
  // shows the path redacted, even when the redacted text still holds it.
  testing::TempDir tmp;
  in_directory(tmp.path(), [&] {
    for (std::string blocker : {"@x", "*@x", "**@x", "***@x", "u:hunter2@x"}) {
      { std::ofstream(tmp.sub(blocker)) << "not a directory"; }
      auto r = parse_storage_uri("file://" + blocker + "/sub?ns=a");
      ASSERT_FALSE(r.ok()) << blocker;
      EXPECT_EQ(r.error().kind(), Kind::BackendOpen) << blocker;
      const std::string text = r.error().to_string();
      EXPECT_NE(text.find("***@x/sub"), std::string::npos) << text;
      EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    }
  });
}

}  // namespace
}  // namespace zorbel
