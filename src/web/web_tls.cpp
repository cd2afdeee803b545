/*
 * Makes a P-256 key and a self-signed server certificate when neither file exists, and loads a
 * certificate chain and key into an OpenSSL server context. OpenSSL objects are held in
 * unique_ptrs with their matching free function, so each early return releases them. Key and
 * certificate become PEM text in memory first and are written only after both exist, the key
 * before the certificate, and the key's file is limited to its owner.
 */
#include "web/web_tls.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include "platform/file_atomic.h"

namespace {

// Calls the OpenSSL free function given as the template argument, so each unique_ptr alias frees
// its object with the right one.
template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;

// Ten years of 365 days each, counted from the current time for notAfter.
constexpr long kValidSeconds = 10L * 365 * 24 * 3600;

// Text of the oldest queued OpenSSL error after what; the whole queue is then cleared so stale
// errors do not reach a later message. With nothing queued, only what is returned.
std::string openssl_error(const char* what)
{
    const unsigned long e = ERR_get_error();
    char text[256] = "";
    if (e != 0)
        ERR_error_string_n(e, text, sizeof text);
    ERR_clear_error();
    return std::string(what) + (e != 0 ? std::string(": ") + text : std::string());
}

bool exists(const char* path)
{
    struct stat info {};
    return stat(path, &info) == 0;
}

// PEM text written through a memory BIO; empty when the BIO cannot be made or the write fails, and
// the caller treats that as a failure to save.
std::string pem_of(int (*write)(BIO*, void*), void* object)
{
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get(), object) != 1)
        return {};
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

int write_key(BIO* bio, void* key)
{
    return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(key), nullptr, nullptr, 0, nullptr, nullptr);
}
int write_cert(BIO* bio, void* cert) { return PEM_write_bio_X509(bio, static_cast<X509*>(cert)); }

// Callback for file_atomic_write: the mode becomes 0600 before the key's bytes are written into
// the descriptor.
bool fill_key(int fd, void* context)
{
    const std::string& text = *static_cast<const std::string*>(context);
    return fchmod(fd, S_IRUSR | S_IWUSR) == 0 && file_atomic_pwrite(fd, text.data(), text.size(), 0);
}

// The certificate stands as both issuer and subject in the context, as it is self-signed; the
// extension is freed whether or not adding it worked.
bool add_extension(X509* cert, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

Cert make_certificate(EVP_PKEY* key, const char* host)
{
    Cert cert(X509_new());
    if (!cert)
        return nullptr;
    // 16 random bytes form the serial number.
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1)
        return nullptr;
    serial[0] &= 0x7F;   // a positive serial number
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    const bool serial_ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
    BN_free(bn);
    std::string names = "DNS:localhost,IP:127.0.0.1";
    in_addr a{};
    if (host && host[0] && std::strcmp(host, "127.0.0.1") != 0 && std::strcmp(host, "0.0.0.0") != 0)
        names += (inet_pton(AF_INET, host, &a) == 1 ? ",IP:" : ",DNS:") + std::string(host);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    // Version value 2 means X.509 v3, which the extensions need; notBefore is set one hour back
    // for clocks running behind; the issuer is the subject, so it is self-signed; any failing step
    // leaves no certificate.
    const bool ok = serial_ok && X509_set_version(cert.get(), 2) == 1 &&
                    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
                    X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds) != nullptr &&
                    X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                                               reinterpret_cast<const unsigned char*>("KLX 714"), -1, -1, 0) == 1 &&
                    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                               reinterpret_cast<const unsigned char*>("klx714"), -1, -1, 0) == 1 &&
                    X509_set_issuer_name(cert.get(), subject) == 1 && X509_set_pubkey(cert.get(), key) == 1 &&
                    add_extension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
                    add_extension(cert.get(), NID_key_usage, "critical,digitalSignature") &&
                    add_extension(cert.get(), NID_ext_key_usage, "serverAuth") &&
                    add_extension(cert.get(), NID_subject_alt_name, names.c_str()) &&
                    X509_sign(cert.get(), key, EVP_sha256()) > 0;
    return ok ? std::move(cert) : nullptr;
}

// Creates missing parent folders; errors are ignored here and show up as a failed write
// afterwards.
void make_parent(const char* path)
{
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    std::error_code ec;
    if (!parent.empty())
        std::filesystem::create_directories(parent, ec);
}

}  // namespace

int web_tls_ensure_certificate(const char* cert, const char* key, const char* host, std::string* error)
{
    const bool have_cert = exists(cert);
    const bool have_key = exists(key);
    // Files already in place are used as they are, whoever made them.
    if (have_cert && have_key)
        return 0;
    // Only one file present is an error that names the missing one, e.g. "key.pem is missing
    // beside cert.pem".
    if (have_cert != have_key) {
        *error = std::string(have_cert ? key : cert) + " is missing beside " + (have_cert ? cert : key);
        return -1;
    }
    Key k(EVP_EC_gen("P-256"));
    if (!k) {
        *error = openssl_error("cannot make a key");
        return -1;
    }
    Cert c = make_certificate(k.get(), host);
    if (!c) {
        *error = openssl_error("cannot make a certificate");
        return -1;
    }
    std::string key_pem = pem_of(write_key, k.get());
    const std::string cert_pem = pem_of(write_cert, c.get());
    make_parent(key);
    make_parent(cert);
    // The key first: a certificate without its key would block the next start.
    if (key_pem.empty() || cert_pem.empty() || !file_atomic_write(key, fill_key, &key_pem) ||
        !file_atomic_replace(cert, cert_pem.data(), cert_pem.size())) {
        *error = std::string("cannot save ") + cert + " / " + key + ": " + std::strerror(errno);
        // A key saved without its certificate is removed, so the next start finds neither file and
        // makes both again.
        std::remove(key);
        return -1;
    }
    return 1;
}

bool web_tls_setup(SSL_CTX* ctx, const char* cert, const char* key, std::string* error)
{
    // TLS 1.0 and 1.1 are refused; compression and renegotiation are off.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // The server's cipher order is chosen over the client's.
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // TLS 1.2: forward secrecy and AEAD ciphers only.
    if (SSL_CTX_set_cipher_list(ctx, "ECDHE+AESGCM:ECDHE+CHACHA20") != 1) {
        *error = openssl_error("cipher list");
        return false;
    }
    // The certificate file may carry intermediate certificates after the server's own, and they
    // are sent with it.
    if (SSL_CTX_use_certificate_chain_file(ctx, cert) != 1) {
        *error = openssl_error((std::string("certificate ") + cert).c_str());
        return false;
    }
    // check_private_key also refuses a key that does not belong to the certificate just loaded.
    if (SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        *error = openssl_error((std::string("key ") + key).c_str());
        return false;
    }
    return true;
}
