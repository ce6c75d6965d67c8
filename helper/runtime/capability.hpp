// Secure random identifiers: the overlay capability and generated proposal ids.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace helper {

// Bytes from the operating system's secure random source (on Linux the kernel's getrandom, elsewhere
// OpenSSL's generator); throws on failure.
std::vector<unsigned char> secure_random_bytes(std::size_t count);

// URL-safe Base64 ('-' and '_' for '+' and '/') with the trailing '=' signs removed.
std::string base64url_unpadded(const std::vector<unsigned char>& bytes);

// Lowercase hexadecimal digits, two per byte.
std::string lower_hex(const std::vector<unsigned char>& bytes);

// 24 random bytes as 32 URL-safe Base64 characters.
std::string new_capability();

// 8 random bytes as 16 lowercase hexadecimal digits.
std::string new_fixture_id();

} // namespace helper
