/*
 * Wraps the OpenSSL digests, HMAC and RSA signing, and converts their raw output to hexadecimal or
 * base64 text. The hash and signature functions return raw bytes held in a std::string, which
 * hex_lower, base64 or base64url make printable. Decoding and signing can fail on their input and
 * report that through Result.
 */
#include "storage/store/http/crypto.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <memory>
#include <vector>

#include "core/base64.h"

namespace zorbel::http {

namespace {

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  // The length is passed explicitly because a digest may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::string sha256(std::string_view data) { return digest(EVP_sha256(), data); }
std::string md5(std::string_view data) { return digest(EVP_md5(), data); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps c >> 4 within 0 to 15; a negative char would index before the table.
  // The high half comes first, so 0xAF gives "af".
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string base64(std::string_view bytes) {
  return base64_encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Rewrites the standard form: the bytes FB FF encode as "+/8=" and become "-_8".
std::string base64url(std::string_view bytes) {
  std::string out = base64(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

Result<std::string, std::string> base64_decode_text(std::string_view text) {
  std::vector<uint8_t> out;
  auto st = base64_decode(text, out);
  if (!st.ok()) return Err(std::string("invalid base64: ") + st.error().to_string());
  return std::string(out.begin(), out.end());
}

Result<std::string, std::string> rs256_sign(std::string_view private_key_pem, std::string_view data) {
  // The BIO reads the caller's memory in place, so the PEM text must stay valid until the key is
  // parsed. The unique_ptr owners free each OpenSSL object on the early returns too.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())), BIO_free);
  if (!bio) return Err(std::string("cannot read the private key"));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) return Err(std::string("the private key is not a PEM private key"));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // OpenSSL reports failure here as zero or a negative number, so only 1 counts as success.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    return Err(std::string("cannot sign with the private key"));
  }
  size_t len = 0;
  auto* in = reinterpret_cast<const unsigned char*>(data.data());
  // With no output buffer this call only asks for the largest signature size; the second call
  // signs.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()) != 1) {
    return Err(std::string("cannot sign with the private key"));
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, data.size()) != 1) {
    return Err(std::string("cannot sign with the private key"));
  }
  // The second call stores the actual length in len, which may be below the size first reported.
  sig.resize(len);
  return sig;
}

}  // namespace zorbel::http
