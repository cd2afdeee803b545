// Management API: a request as the HTTP library hands it over (method, decoded
// path, query pairs, Cookie/Authorization header, content type, body), without
// the socket.
//
// Input: one control byte, then three lines and the body:
//   control bits 5-6 = 1: the rest is an accounts file, and a stored hash
//   text (no request); = 2: the rest is a PEM certificate and key for the TLS set-up,
//   cut in two halves (no request);
//   control bit 0-1: method GET, POST, PUT, DELETE; bit 2-3: credentials
//   (0 none, 1 an admin's bearer token, 2 the third line as the Cookie header
//   after the viewer's session cookie, 3 the third line as the Authorization
//   header); bit 4: body type text/plain instead of application/json;
//   line 1: the path; line 2: the query, "k=v" pairs split at '&';
//   line 3: the header text; the rest: the body.
// The command port's frames go to a stub that answers every command as done:
// its own target fuzzes it. Logins are locked after the first failure, so an
// input costs no password hash after that.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmdport/tcpman.h"
#include "common/app_harness.h"
#include "engine/ext_prog.h"
#include "web/web_api.h"
#include "web/web_audit.h"
#include "web/web_json.h"
#include "web/web_session.h"
#include "web/web_tls.h"
#include "web/web_users.h"

#include <openssl/ssl.h>

namespace {

WEB_CONFIGURATION g_conf{};
std::string g_admin, g_viewer;

int stub_command(std::uint8_t* frame, int)
{
    frame[1] = 0;
    return TCPMAN_FRAME_SIZE;
}
void stub_restart(bool) {}

void keep_sessions()
{
    if (!web_session_find(g_admin, g_conf.session_timeout, nullptr))
        g_admin = web_session_create("admin", WebRole::admin, g_conf.session_timeout);
    if (!web_session_find(g_viewer, g_conf.session_timeout, nullptr))
        g_viewer = web_session_create("view", WebRole::viewer, g_conf.session_timeout);
}

std::string_view line(std::string_view& in)
{
    const std::size_t nl = in.find('\n');
    const std::string_view out = in.substr(0, nl);
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    app_harness::init({PRG_FLASH_FILE});
    g_conf.enabled = true;
    g_conf.session_timeout = 900;
    g_conf.login_attempts = 1;
    g_conf.lockout_seconds = 3600;
    std::snprintf(g_conf.users, sizeof g_conf.users, "users.json");
    web_audit_set_file("audit.txt", 64);
    WEB_SERVICES services;
    services.command = stub_command;
    services.restart = stub_restart;
    web_api_set_services(services);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint8_t control = data[0];
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    switch ((control >> 5) & 3) {
    case 1:
        // As a file and as one stored hash (a login would also hash a decoy).
        if (app_harness::write_file("fuzz_users.json", data + 1, size - 1))
            (void)web_users_count("fuzz_users.json");
        (void)web_users_verify("password", rest);
        return 0;
    case 2: {
        const std::size_t half = rest.size() / 2;
        if (app_harness::write_file("fuzz_cert.pem", data + 1, half) &&
            app_harness::write_file("fuzz_key.pem", data + 1 + half, rest.size() - half)) {
            SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
            std::string why;
            (void)web_tls_setup(ctx, "fuzz_cert.pem", "fuzz_key.pem", &why);
            SSL_CTX_free(ctx);
        }
        return 0;
    }
    default:
        break;
    }
    keep_sessions();
    std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
    static const char* const kMethods[] = {"GET", "POST", "PUT", "DELETE"};
    WEB_REQUEST r;
    r.method = kMethods[control & 3];
    r.path = line(in);
    std::string_view query = line(in);
    while (!query.empty()) {
        const std::string_view pair = query.substr(0, query.find('&'));
        query.remove_prefix(std::min(query.size(), pair.size() + 1));
        const std::size_t eq = pair.find('=');
        r.query.emplace_back(pair.substr(0, eq), eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    }
    const std::string_view header = line(in);
    switch ((control >> 2) & 3) {
    case 1: r.authorization = "Bearer " + g_admin; break;
    case 2: r.cookie = std::string(WEB_SESSION_COOKIE) + "=" + g_viewer + "; " + std::string(header); break;
    case 3: r.authorization = header; break;
    default: break;
    }
    r.content_type = control & 16 ? "text/plain" : "application/json; charset=utf-8";
    r.body = in;
    r.peer = "127.0.0.1";
    const WEB_RESPONSE out = web_api_handle(r, g_conf);
    // Every answer is an HTTP status, and a JSON answer is JSON.
    if (out.status < 200 || out.status > 599)
        __builtin_trap();
    if (out.content_type == "application/json" && out.file_path.empty() &&
        web_json::parse(out.body, nullptr, false).is_discarded())
        __builtin_trap();
    return 0;
}
