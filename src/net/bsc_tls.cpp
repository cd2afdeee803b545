/*
 * Builds OpenSSL contexts for the Secure Connect link, makes the device's key and certificate
 * signing request, and turns failures into log text. bsc_tls_context loads the CA, certificate and
 * key files in that order, then attaches verify_peer and, when SSLKEYLOGFILE can be opened,
 * keylog_line. The only shared state is the key-log file handle. keylog_open, keylog_line and
 * tls_reset touch it only under keylog_mutex, and a module reset closes it so that the next
 * context opens it afresh. bsc_tls_make_csr writes both a new key and the request through
 * file_atomic_write, with fill_from_bio supplying the bytes.
 */
#include "net/bsc_tls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/file_atomic.h"
#include "platform/log.h"
#include "platform/module_state.h"

namespace {

// SSLKEYLOGFILE names a file that takes the session secrets, for a capture
// to be decoded. Opened once, owner-only, and announced in the log.
std::mutex keylog_mutex;
struct TlsState {
    FILE* keylog_file = nullptr;   // under keylog_mutex
};
TlsState tls;

// Any open key-log file is closed before the state is cleared, so a reset does not leak the handle
// and the next keylog_open reads SSLKEYLOGFILE again.
void tls_reset()
{
    std::lock_guard lock(keylog_mutex);
    if (tls.keylog_file) std::fclose(tls.keylog_file);
    tls = TlsState{};
}
KLX_MODULE_STATE(tls, "net/bsc_tls", tls_reset);

// OpenSSL calls this once per secret line. It adds the newline itself and flushes each line, so
// the file is usable while the process runs. Lines that arrive after a reset has closed the file
// are dropped.
void keylog_line(const SSL*, const char* line)
{
    std::lock_guard lock(keylog_mutex);
    if (!tls.keylog_file) return;
    std::fprintf(tls.keylog_file, "%s\n", line);
    std::fflush(tls.keylog_file);
}

bool keylog_open()
{
    std::lock_guard lock(keylog_mutex);
    // When the file is already open, every later context shares it instead of opening it again.
    if (tls.keylog_file) return true;
    const char* path = std::getenv("SSLKEYLOGFILE");
    if (!path || !*path) return false;
    // O_APPEND keeps the lines of earlier sessions, and mode 0600 is owner-only when open creates
    // the file.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    tls.keylog_file = fdopen(fd, "a");
    // When fdopen fails, the descriptor still belongs to this function, so it is closed here.
    if (!tls.keylog_file) {
        ::close(fd);
        return false;
    }
    log_func(log_warning, "SC: TLS session secrets are written to %s (SSLKEYLOGFILE)", path);
    return true;
}

void report(const char* what, const char* path)
{
    // Only the oldest queued OpenSSL error is shown. The clear that follows drops the rest, so
    // they are not blamed on the next failure.
    char err[160] = "";
    ERR_error_string_n(ERR_get_error(), err, sizeof err);
    ERR_clear_error();
    std::printf("ERROR: SC %s %s: %s\n\r", what, path ? path : "(not set)", err);
    log_func(log_error, "SC %s %s: %s", what, path ? path : "(not set)", err);
}

// Logs every certificate a peer shows that does not verify.
int verify_peer(int ok, X509_STORE_CTX* store)
{
    // Returning ok unchanged keeps OpenSSL's decision: a refused certificate still ends the
    // handshake, and this function only logs it. OpenSSL calls it for each certificate in the
    // peer's chain.
    if (ok) return ok;
    const int err = X509_STORE_CTX_get_error(store);
    char subject[160] = "?";
    if (X509* cert = X509_STORE_CTX_get_current_cert(store))
        X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
    log_func(log_error, "SC: peer certificate %s refused: %s", subject, X509_verify_cert_error_string(err));
    return ok;
}

struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509_REQ* p) const { X509_REQ_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
};

// Context for fill_from_bio: the memory BIO holding the PEM text, and whether the target file is
// made owner-only.
struct Pem {
    BIO* bio;
    bool secret;
};

bool fill_from_bio(int fd, void* context)
{
    const Pem* pem = static_cast<Pem*>(context);
    // The key file is a secret: owner-only before a byte of it is written.
    if (pem->secret && fchmod(fd, S_IRUSR | S_IWUSR) != 0) return false;
    BIO* bio = pem->bio;
    char* data = nullptr;
    // The whole BIO content goes out in one write, and a short or failed write returns false.
    const long n = BIO_get_mem_data(bio, &data);
    return n >= 0 && write(fd, data, static_cast<std::size_t>(n)) == n;
}

}  // namespace

SSL_CTX* bsc_tls_context(const BSC_TLS_FILES* files, bool server)
{
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!ctx) {
        report("TLS context", nullptr);
        return nullptr;
    }
    // With both the minimum and the maximum set to TLS 1.3, no older version can be negotiated.
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    // FAIL_IF_NO_PEER_CERT makes the server side refuse a client that shows no certificate.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_peer);
    const char* failed = nullptr;
    const char* path = nullptr;
    // The files are checked in the order CA, certificate, key, and only the first failure is
    // reported. For example, a null CA path reports "CA certificates (not set)" without trying the
    // others. SSL_CTX_check_private_key turns a key that does not match the certificate into a
    // "private key" failure.
    if (!files->ca || SSL_CTX_load_verify_locations(ctx, files->ca, nullptr) != 1) {
        failed = "CA certificates";
        path = files->ca;
    } else if (!files->certificate || SSL_CTX_use_certificate_chain_file(ctx, files->certificate) != 1) {
        failed = "operational certificate";
        path = files->certificate;
    } else if (!files->key || SSL_CTX_use_PrivateKey_file(ctx, files->key, SSL_FILETYPE_PEM) != 1 ||
               SSL_CTX_check_private_key(ctx) != 1) {
        failed = "private key";
        path = files->key;
    }
    if (failed) {
        report(failed, path);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // The server lists the CA names from the same file in its certificate request.
    if (server) SSL_CTX_set_client_CA_list(ctx, SSL_load_client_CA_file(files->ca));
    if (keylog_open()) SSL_CTX_set_keylog_callback(ctx, keylog_line);
    return ctx;
}

void bsc_tls_free(SSL_CTX* ctx) { SSL_CTX_free(ctx); }

int bsc_tls_make_csr(const char* key_path, const char* csr_path, const char* common_name, bool create_key)
{
    if (!key_path || !csr_path) return -1;
    std::unique_ptr<EVP_PKEY, Free> key;
    FILE* f = std::fopen(key_path, "r");
    // A key file that cannot be opened is an error unless create_key is set. In that case a new
    // P-256 key is generated and written owner-only.
    if (!f && !create_key) {
        report("private key", key_path);
        return -1;
    }
    if (f) {
        key.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
        std::fclose(f);
        if (!key) {
            report("private key", key_path);
            return -1;
        }
    } else {
        key.reset(EVP_EC_gen("P-256"));
        std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
        Pem pem{bio.get(), true};
        if (!key || !bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
            !file_atomic_write(key_path, fill_from_bio, &pem)) {
            report("new private key", key_path);
            return -1;
        }
        log_func(log_info, "SC: new private key %s", key_path);
    }
    std::unique_ptr<X509_REQ, Free> req(X509_REQ_new());
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    X509_NAME* name = req ? X509_REQ_get_subject_name(req.get()) : nullptr;
    Pem pem{bio.get(), false};
    // Each step runs only if the one before it succeeded, and one report covers any failure. The
    // unique_ptrs free the request and the BIO on every path. Version 0 is the PKCS#10 version 1
    // encoding, and length -1 makes OpenSSL take common_name's length from its terminator.
    if (!req || !bio || !name || X509_REQ_set_version(req.get(), 0) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name), -1,
                                   -1, 0) != 1 ||
        X509_REQ_set_pubkey(req.get(), key.get()) != 1 || X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0 ||
        PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1 || !file_atomic_write(csr_path, fill_from_bio, &pem)) {
        report("certificate signing request", csr_path);
        return -1;
    }
    log_func(log_info, "SC: certificate signing request written to %s", csr_path);
    return 0;
}

void bsc_tls_csr_path(const char* configured, const char* key_path, char* out, unsigned size)
{
    if (size == 0) return;
    if (configured && configured[0]) {
        // When configured already points at out, the text is left in place rather than copied onto
        // itself.
        if (configured != out) std::snprintf(out, size, "%s", configured);
        return;
    }
    const std::string_view key = key_path ? key_path : "";
    const std::size_t slash = key.rfind('/');
    const std::size_t dot = key.rfind('.');
    // An extension needs a dot after the first character of the last path component. For example,
    // "/etc/bsc/device.key" gives "/etc/bsc/device.csr", "/etc/bsc/.key" gives
    // "/etc/bsc/.key.csr", and "conf.d/key" gives "conf.d/key.csr".
    const bool has_extension = dot != std::string_view::npos && dot > (slash == std::string_view::npos ? 0 : slash + 1);
    const std::string_view stem = key.empty() ? std::string_view{} : key.substr(0, has_extension ? dot : key.size());
    // A name that would not fit is no name: a shortened one could be another file.
    const int n = stem.empty() ? -1 : std::snprintf(out, size, "%.*s.csr", static_cast<int>(stem.size()), stem.data());
    // A null or empty key path also leaves out empty.
    if (n < 0 || static_cast<unsigned>(n) >= size) out[0] = '\0';
}

void bsc_tls_failure_text(SSL* ssl, char* text, unsigned size)
{
    // A null ssl skips the verification result and goes straight to the error queue.
    const long verify = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
    // A failed certificate check is reported before anything in the error queue.
    if (verify != X509_V_OK) {
        std::snprintf(text, size, "peer certificate refused: %s", X509_verify_cert_error_string(verify));
    } else {
        const unsigned long err = ERR_get_error();
        // When the verification result is good and the queue is empty, the text says the peer
        // closed the connection during the handshake.
        if (err) ERR_error_string_n(err, text, size);
        else std::snprintf(text, size, "connection closed during the handshake");
    }
    // The queue is cleared in every case, so stale errors do not reach the next handshake's text.
    ERR_clear_error();
}
