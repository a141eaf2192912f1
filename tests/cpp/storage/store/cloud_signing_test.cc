#include <gtest/gtest.h>

#include "storage/store/http/crypto.h"
#include "storage/store/http/xml.h"
#include "storage/store/s3/s3_config.h"
#include "storage/store/s3/sigv4.h"

namespace zorbel {
namespace {

const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The GET Object example of AWS's description of header-based signing.
TEST(SigV4, PublishedGetObjectExample) {
  s3::SigningInput in;
  in.method = "GET";
  in.host = "examplebucket.s3.amazonaws.com";
  in.path = "/test.txt";
  in.headers = {{"Range", "bytes=0-9"}, {"x-amz-content-sha256", kEmptySha}, {"x-amz-date", "20130524T000000Z"}};
  in.payload_sha256_hex = kEmptySha;
  in.region = "us-east-1";
  in.amz_date = "20130524T000000Z";
  s3::Credentials creds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
  EXPECT_EQ(s3::canonical_request(in),
            "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:" + kEmptySha + "\nx-amz-date:20130524T000000Z\n\n"
            "host;range;x-amz-content-sha256;x-amz-date\n" + kEmptySha);
  EXPECT_EQ(s3::signature(in, creds), "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

// Signatures that botocore's S3 signer computed for the same requests.
TEST(SigV4, MatchesBotocore) {
  s3::Credentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "tok/en+="};
  struct Case {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> query;
    http::Headers headers;
    std::string body, signature;
  };
  std::vector<Case> cases = {
      {"PUT", "/bucket/tenants/acme/manifest/v0000000000000001.json", {}, {{"If-None-Match", "*"}},
       "{\"a\":1}", "bc378791eb0bc5cce72f7be081bc72d6dba5799f364069e77c833913f847a1f1"},
      {"GET", "/bucket",
       {{"list-type", "2"}, {"prefix", "tenants/acme/wal/"}, {"continuation-token", "a+b=="}}, {}, "",
       "661f65a3f3097521d1aa9595668b9a58c419c89c6780124f8858ad5d83fe00d1"},
  };
  for (const Case& c : cases) {
    s3::SigningInput in;
    in.method = c.method;
    in.host = "127.0.0.1:9000";
    in.path = c.path;
    in.query = c.query;
    in.headers = c.headers;
    in.payload_sha256_hex = http::hex_lower(http::sha256(c.body));
    in.region = "eu-west-1";
    in.amz_date = "20261214T175238Z";
    http::Headers headers = s3::signed_headers(in, creds);
    std::string auth;
    for (auto& [k, v] : headers) {
      if (k == "Authorization") auth = v;
    }
    EXPECT_NE(auth.find("Signature=" + c.signature), std::string::npos) << c.method << " " << auth;
  }
}

TEST(SigV4, SharedCredentialsFile) {
  std::string ini =
      "[default]\naws_access_key_id = AK1\naws_secret_access_key = S1\n\n"
      "[profile other]\naws_access_key_id=AK2\naws_secret_access_key=S2\naws_session_token=T2\n";
  auto d = s3::credentials_from_ini(ini, "default");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->access_key_id, "AK1");
  EXPECT_EQ(d->secret_access_key, "S1");
  auto o = s3::credentials_from_ini(ini, "other");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->session_token, "T2");
  EXPECT_FALSE(s3::credentials_from_ini(ini, "missing"));
}

TEST(CloudHttp, XmlElementsAndEntities) {
  std::string doc =
      "<R><Contents><Key>a&amp;b</Key><ETag>&quot;x&quot;</ETag></Contents><ContentsX>no</ContentsX>"
      "<Contents><Key>c&#x41;&#66;</Key></Contents><Empty/></R>";
  auto items = http::xml_elements(doc, "Contents");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(http::xml_text(items[0], "Key"), "a&b");
  EXPECT_EQ(http::xml_text(items[0], "ETag"), "\"x\"");
  EXPECT_EQ(http::xml_text(items[1], "Key"), "cAB");
  EXPECT_EQ(http::xml_text(doc, "Empty"), "");
  EXPECT_FALSE(http::xml_text(doc, "Missing"));
}

TEST(CloudHttp, Hashes) {
  EXPECT_EQ(http::hex_lower(http::sha256("")), kEmptySha);
  EXPECT_EQ(http::hex_lower(http::md5("")), "d41d8cd98f00b204e9800998ecf8427e");
  // A published HMAC-SHA256 test vector (key "Jefe").
  EXPECT_EQ(http::hex_lower(http::hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(http::base64url("\xfb\xff"), "-_8");
  EXPECT_EQ(http::percent_encode("a b/c~"), "a%20b%2Fc~");
  EXPECT_EQ(http::percent_encode("a b/c~", true), "a%20b/c~");
}

}  // namespace
}  // namespace zorbel
