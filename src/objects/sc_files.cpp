/*
 * Reads the SC port's certificate material into memory once and serves it as numbered read-only
 * files. SC_Files_Load resets the shared state. Only when the SC configuration is present and the
 * network_port extension is on does it mark the state loaded and fill it: the operational file's
 * certificates joined into one text, up to SC_FILE_ISSUER_MAX CA certificates with one per
 * instance, and the signing request. Each is re-encoded as PEM through OpenSSL memory BIOs.
 * content() maps an instance to its text, and presence, size and reads all go through it, so
 * nothing is served before a load or after a reset.
 */
#include "objects/sc_files.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "net/bsc_tls.h"
#include "platform/module_state.h"
#include "settings/configuration.h"

namespace {

// Indexed by instance minus SC_FILE_ISSUER_FIRST_INSTANCE, so instance 203 is named by the first
// entry and 210 by the eighth.
constexpr std::array<const char*, SC_FILE_ISSUER_MAX> kIssuerNames = {
    "sc_issuer_certificate_1", "sc_issuer_certificate_2", "sc_issuer_certificate_3", "sc_issuer_certificate_4",
    "sc_issuer_certificate_5", "sc_issuer_certificate_6", "sc_issuer_certificate_7", "sc_issuer_certificate_8"};

// Filled only by SC_Files_Load and wiped whole by SC_Files_Reset; loaded gates every lookup in
// content().
struct ScFilesState {
    bool loaded = false;
    std::string operational;   // PEM of every certificate in the operational file
    std::string csr;
    std::array<std::string, SC_FILE_ISSUER_MAX> issuers{};
    unsigned issuer_count = 0;
};
ScFilesState state;
KLX_MODULE_STATE(state, "objects/sc_files", SC_Files_Reset);

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// BIO_get_mem_data gives a pointer and a length but no terminator, so the string is built from the
// length; an empty or failed BIO yields empty text.
std::string bio_text(BIO* bio)
{
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// Each certificate of a PEM file re-encoded on its own; other blocks (a key
// kept in the same file) are skipped by the reader and never copied.
template <typename Take>
void each_certificate(const char* path, Take take)
{
    // An empty path or a file that cannot be opened leaves the BIO null, so the loop never runs
    // and nothing is taken.
    Bio in(path[0] ? BIO_new_file(path, "r") : nullptr);
    while (in) {
        X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr);
        if (!cert) break;
        Bio out(BIO_new(BIO_s_mem()));
        const bool ok = out && PEM_write_bio_X509(out.get(), cert) == 1;
        X509_free(cert);
        // A false return from take ends the scan early; the issuer callback uses this to stop at
        // SC_FILE_ISSUER_MAX.
        if (!ok || !take(bio_text(out.get()))) break;
    }
    // A failed open leaves an error queued as well; clearing it keeps either one out of later
    // OpenSSL error checks on this thread.
    ERR_clear_error();   // the end of the file reads as an error
}

// Only the first request in the file is read; an unreadable or absent file gives empty text.
std::string request_pem(const char* path)
{
    std::string text;
    Bio in(path[0] ? BIO_new_file(path, "r") : nullptr);
    if (X509_REQ* req = in ? PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr) : nullptr) {
        Bio out(BIO_new(BIO_s_mem()));
        if (out && PEM_write_bio_X509_REQ(out.get(), req) == 1) text = bio_text(out.get());
        X509_REQ_free(req);
    }
    ERR_clear_error();
    return text;
}

const std::string* content(std::uint32_t instance)
{
    if (!state.loaded) return nullptr;
    if (instance == SC_FILE_OPERATIONAL_INSTANCE) return &state.operational;
    if (instance == SC_FILE_CSR_INSTANCE) return &state.csr;
    // The subtraction runs only after the >= test, so it cannot wrap; an issuer instance counts
    // only below issuer_count, e.g. with 3 CA certificates, 203 to 205 exist and 206 does not.
    if (instance >= SC_FILE_ISSUER_FIRST_INSTANCE && instance - SC_FILE_ISSUER_FIRST_INSTANCE < state.issuer_count)
        return &state.issuers[instance - SC_FILE_ISSUER_FIRST_INSTANCE];
    return nullptr;
}

}  // namespace

void SC_Files_Reset() { state = ScFilesState{}; }

void SC_Files_Load()
{
    // Starts from an empty state so that a reload never keeps certificates from an earlier
    // configuration.
    SC_Files_Reset();
    const BSC_CONFIGURATION conf = conf_getScConf();
    if (!conf.present || !conf_getExtensions().network_port) return;
    // Set before reading, so the operational and CSR instances exist even when their files yield
    // empty text.
    state.loaded = true;
    each_certificate(conf.certificate, [](std::string pem) {
        state.operational += pem;
        return true;
    });
    each_certificate(conf.ca_certificates, [](std::string pem) {
        state.issuers[state.issuer_count++] = std::move(pem);
        // Returns false once the eighth certificate is stored, so a ninth is never read and the
        // array index stays in range.
        return state.issuer_count < SC_FILE_ISSUER_MAX;
    });
    char csr[CONF_SC_PATH_SIZE];
    // The path of the signing request comes from the TLS layer, given both the configured CSR and
    // key paths.
    bsc_tls_csr_path(conf.csr, conf.private_key, csr, sizeof csr);
    state.csr = request_pem(csr);
}

bool SC_File_Present(std::uint32_t instance) { return content(instance) != nullptr; }

unsigned SC_File_Issuer_Count() { return state.loaded ? state.issuer_count : 0; }

const char* SC_File_Name(std::uint32_t instance)
{
    if (instance == SC_FILE_OPERATIONAL_INSTANCE) return "sc_operational_certificate";
    if (instance == SC_FILE_CSR_INSTANCE) return "sc_certificate_signing_request";
    // Names cover all eight issuer slots whether or not they are loaded; presence is a separate
    // question for SC_File_Present.
    if (instance >= SC_FILE_ISSUER_FIRST_INSTANCE && instance - SC_FILE_ISSUER_FIRST_INSTANCE < SC_FILE_ISSUER_MAX)
        return kIssuerNames[instance - SC_FILE_ISSUER_FIRST_INSTANCE];
    return nullptr;
}

std::uint32_t SC_File_Size(std::uint32_t instance)
{
    const std::string* text = content(instance);
    return text ? static_cast<std::uint32_t>(text->size()) : 0;
}

std::uint32_t SC_File_Read(std::uint32_t instance, std::uint32_t offset, std::uint8_t* buffer, std::uint32_t count)
{
    const std::string* text = content(instance);
    if (!text || offset >= text->size()) return 0;
    // Copies at most what remains after offset, e.g. for a text of 100 bytes, offset 90 and count
    // 64 copies 10 bytes.
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(count, text->size() - offset));
    std::memcpy(buffer, text->data() + offset, n);
    return n;
}
