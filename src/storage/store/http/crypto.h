// Hashes, message authentication codes and signatures that the cloud
// request signers need, over OpenSSL.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace zorbel::http {

// Raw digests (32 bytes for SHA-256, 16 for MD5).
std::string sha256(std::string_view data);
std::string md5(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);

// Lowercase hexadecimal form of raw bytes.
std::string hex_lower(std::string_view bytes);
// Standard base64 with padding, and the URL-safe alphabet without padding.
std::string base64(std::string_view bytes);
std::string base64url(std::string_view bytes);
// Decodes standard base64 (whitespace is not accepted).
Result<std::string, std::string> base64_decode_text(std::string_view text);

// RSASSA-PKCS1-v1_5 with SHA-256 over `data`, with the private key given as
// PEM text. The error never shows the key.
Result<std::string, std::string> rs256_sign(std::string_view private_key_pem, std::string_view data);

}  // namespace zorbel::http
