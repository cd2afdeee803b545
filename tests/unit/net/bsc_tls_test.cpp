// The device's certificate signing request: a new owner-only key when there
// is none, a request signed by that key, and the key kept when it exists.

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "net/bsc_tls.h"
#include "support/process_runner.h"

namespace {

X509_REQ* read_csr(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return nullptr;
    X509_REQ* req = PEM_read_X509_REQ(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return req;
}

TEST(BscTls, CsrIsSignedByAnOwnerOnlyKeyThatIsKept)
{
    klxtest::TempDir dir;
    const std::string key = (dir / "sc.key").string(), csr = (dir / "sc.csr").string();
    ASSERT_EQ(bsc_tls_make_csr(key.c_str(), csr.c_str(), "0123abcd", true), 0);
    struct stat st {};
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string first_key = dir.read("sc.key");

    X509_REQ* req = read_csr(csr);
    ASSERT_NE(req, nullptr);
    EVP_PKEY* pub = X509_REQ_get0_pubkey(req);
    EXPECT_EQ(X509_REQ_verify(req, pub), 1);
    char cn[64] = "";
    X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "0123abcd");
    X509_REQ_free(req);

    // A second request reuses the key.
    ASSERT_EQ(bsc_tls_make_csr(key.c_str(), csr.c_str(), "0123abcd", true), 0);
    EXPECT_EQ(dir.read("sc.key"), first_key);

    // A renewal request is made from the key in use only: none is made up for it.
    const std::string other = (dir / "other.key").string();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(bsc_tls_make_csr(other.c_str(), csr.c_str(), "0123abcd", false), -1);
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_NE(access(other.c_str(), F_OK), 0);

    // Files that do not exist give no context (and say why).
    const BSC_TLS_FILES missing{"/nonexistent/cert.pem", key.c_str(), "/nonexistent/ca.pem"};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(bsc_tls_context(&missing, false), nullptr);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("ERROR: SC CA certificates /nonexistent/ca.pem"),
              std::string::npos);
}

TEST(BscTls, CsrPathIsTheConfiguredOneElseBesideTheKey)
{
    const struct {
        const char* configured;
        const char* key;
        const char* want;
    } cases[] = {
        {"req.pem", "sc/op.key", "req.pem"},
        {"", "sc/op.key", "sc/op.csr"},
        {"", "sc.d/op", "sc.d/op.csr"},      // a dot in the folder is no extension
        {"", "/etc/klx/.key", "/etc/klx/.key.csr"},
        {"", "", ""},                        // no key: nowhere
    };
    for (const auto& c : cases) {
        char out[64] = "x";
        bsc_tls_csr_path(c.configured, c.key, out, sizeof out);
        EXPECT_STREQ(out, c.want) << c.key;
    }
    // A name that does not fit is none, not a shortened one.
    char small[8] = "x";
    bsc_tls_csr_path("", "abcdef.key", small, sizeof small);
    EXPECT_STREQ(small, "");
}

}  // namespace
