// A throw-away certificate authority and a server certificate it signs, for serving HTTPS on the loopback
// address. Clients trust the CA by naming its file explicitly; nothing here disables verification.
#pragma once

#include <filesystem>

namespace simulator {

struct CertificateFiles {
    std::filesystem::path ca;         // the CA certificate (PEM): what a client trusts
    std::filesystem::path server;     // the server certificate (PEM), for 127.0.0.1 and localhost
    std::filesystem::path server_key; // its private key (PEM, readable by the owner only)
};

// The files in `directory`: ca.pem, server.pem, server-key.pem.
CertificateFiles certificate_files(const std::filesystem::path& directory);

// Generates a new CA and server certificate into `directory` (created when missing), replacing earlier ones.
// Throws std::runtime_error on failure.
CertificateFiles generate_certificates(const std::filesystem::path& directory);

// The existing files in `directory`, or new ones when any is missing.
CertificateFiles ensure_certificates(const std::filesystem::path& directory);

} // namespace simulator
