#pragma once

// TLS of the Secure Connect link: TLS 1.3 only, both sides show a certificate
// issued by one of the site's CA certificates (no self-signed peer unless the
// site made it a CA), and the certificate signing request the device makes
// for its operational certificate.

#include <openssl/ssl.h>

struct BSC_TLS_FILES {
    const char* certificate;   // operational certificate (PEM, may hold the chain)
    const char* key;           // its private key (PEM)
    const char* ca;            // CA certificate(s) (PEM) peers must chain to
};

// A context for the accepting (server) or initiating side; null when a file
// is missing or unusable, with the reason printed and logged.
[[nodiscard]] SSL_CTX* bsc_tls_context(const BSC_TLS_FILES* files, bool server);
void bsc_tls_free(SSL_CTX* ctx);

// Makes the CSR for the operational certificate: with create_key the key
// file is created (EC P-256, readable by the owner only) when it does not
// exist, then the request with common name `common_name` is written to
// csr_path. 0 on success, -1 with the reason logged.
[[nodiscard]] int bsc_tls_make_csr(const char* key_path, const char* csr_path, const char* common_name,
                                   bool create_key);
// Where the CSR is kept: the configured path, else beside the key (its name
// with ".csr" for its extension).
void bsc_tls_csr_path(const char* configured, const char* key_path, char* out, unsigned size);

// Why the last handshake on ssl failed, for the log: the peer certificate's
// verification result when that failed, else OpenSSL's error text.
void bsc_tls_failure_text(SSL* ssl, char* text, unsigned size);
