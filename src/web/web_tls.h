#pragma once

// TLS of the management server: a key and a self-signed certificate made at
// the first start when the site has put none in place, and the server's
// OpenSSL context (TLS 1.2 at least, 1.3 preferred).

#include <string>

typedef struct ssl_ctx_st SSL_CTX;

// When neither file exists, makes an EC P-256 key (mode 0600) and a
// certificate for `host` (and localhost/127.0.0.1), valid ten years. 1 made,
// 0 both already there, -1 failure (one missing, or not writable) with *error.
int web_tls_ensure_certificate(const char* cert, const char* key, const char* host, std::string* error);
// Protocol floor, certificate chain and key into ctx; false with *error.
bool web_tls_setup(SSL_CTX* ctx, const char* cert, const char* key, std::string* error);
