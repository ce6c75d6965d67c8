/*
 * Makes a test CA and a server certificate with OpenSSL and stores them as PEM files.
 * ensure_certificates reuses a full set or hands over to generate_certificates, which creates the
 * CA first because the server certificate takes its issuer name and signature from it. Errors
 * caught along the way go through fail() and reach the caller as std::runtime_error.
 */
#include "certificates.hpp"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace simulator {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("certificate_generation_failed: " + what);
}

Key new_key() {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
    if (!key) {
        fail("key");
    }
    return key;
}

void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The context gives the extension code both certificates: "hash" is computed from the
    // subject's key and "keyid:always" is looked up in the issuer.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension || X509_add_ext(certificate, extension, -1) != 1) {
        // Freeing null is allowed, so this one path serves both a failed creation and a failed
        // add.
        X509_EXTENSION_free(extension);
        fail("extension");
    }
    // X509_add_ext stores a copy, so the extension is still owned here and has to be freed on
    // success too.
    X509_EXTENSION_free(extension);
}

// A certificate for `key` named `common_name`, signed by `issuer_key` (self-signed when `issuer` is null).
Certificate new_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                            bool authority) {
    Certificate certificate(X509_new(), X509_free);
    if (!certificate) {
        fail("x509");
    }
    X509* c = certificate.get();
    // Version numbers count from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(c, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the encoded serial within 16 bytes, since DER puts a zero byte
    // before a positive number whose top bit is set. For example, 0xE5 becomes 0x65.
    serial[0] &= 0x7F;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(c));
    BN_free(number);
    // Starting one hour back lets a client with a slightly slow clock accept a new certificate.
    // The end lies 30 days ahead.
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 60L * 60 * 24 * 30);
    // Has to be set before the extensions, because the subject key identifier is a hash of this
    // key.
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Corvidhall backend simulator"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                               -1, -1, 0);
    // The name is copied here, so the subject has to be complete first; a self-signed certificate
    // would otherwise carry a shorter issuer than subject.
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : c;
    if (authority) {
        // With pathlen:0 the CA can sign server certificates but no further CA below it.
        add_extension(c, signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        add_extension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(c, signer, NID_key_usage, "critical,digitalSignature");
        add_extension(c, signer, NID_ext_key_usage, "serverAuth");
        // Clients compare the host they connect to with these entries, so both ways of addressing
        // the loopback server are listed.
        add_extension(c, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    add_extension(c, signer, NID_subject_key_identifier, "hash");
    if (issuer) {
        add_extension(c, signer, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last because the signature covers every field and extension set above.
    if (X509_sign(c, issuer_key, EVP_sha256()) == 0) {
        fail("sign");
    }
    return certificate;
}

void write_pem(const std::filesystem::path& file, X509* certificate, EVP_PKEY* key) {
    // A file created under this mask gets mode 0600. The mask belongs to the whole process, so it
    // is put back before a failure can throw.
    const mode_t previous = ::umask(077);
    FILE* out = std::fopen(file.c_str(), "w");
    ::umask(previous);
    if (!out) {
        fail("open " + file.string());
    }
    const int written = certificate ? PEM_write_X509(out, certificate)
                                    : PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    // Closing flushes buffered data, so its result counts as part of the write. It is evaluated
    // first, which closes the file even when the PEM write failed.
    if (std::fclose(out) != 0 || written != 1) {
        fail("write " + file.string());
    }
}

} // namespace

CertificateFiles certificate_files(const std::filesystem::path& directory) {
    return {directory / "ca.pem", directory / "server.pem", directory / "server-key.pem"};
}

CertificateFiles generate_certificates(const std::filesystem::path& directory) {
    std::filesystem::create_directories(directory);
    const CertificateFiles files = certificate_files(directory);
    const Key ca_key = new_key();
    const Certificate ca =
        new_certificate(ca_key.get(), "Corvidhall simulator test CA", nullptr, ca_key.get(), true);
    const Key server_key = new_key();
    const Certificate server = new_certificate(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false);
    // The CA's key is not kept: nothing else can ever be signed by this CA.
    write_pem(files.ca, ca.get(), nullptr);
    write_pem(files.server, server.get(), nullptr);
    write_pem(files.server_key, nullptr, server_key.get());
    return files;
}

CertificateFiles ensure_certificates(const std::filesystem::path& directory) {
    const CertificateFiles files = certificate_files(directory);
    std::error_code error;
    // One missing file replaces the whole set, since a new CA would not match an old server
    // certificate. The overloads with an error code do not throw, so a file that cannot be
    // examined counts as missing.
    if (std::filesystem::exists(files.ca, error) && std::filesystem::exists(files.server, error) &&
        std::filesystem::exists(files.server_key, error)) {
        return files;
    }
    return generate_certificates(directory);
}

} // namespace simulator
