/*
 * Runs the HTTPS management server on cpp-httplib. web_server_start checks the settings and makes
 * sure a certificate exists. It then installs the audit file and runtime services, builds the TLS
 * server, sends /api/ requests through answer into web_api_handle, mounts the pages folder, binds,
 * and listens on its own thread. web_server_stop, also the module's reset, stops the server and
 * joins that thread. web_set_password_main is the command-line path that reads a password from
 * standard input into the accounts file.
 */
#include "web/web_server.h"

#include <array>
#include <csignal>
#include <functional>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

#include <arpa/inet.h>
#include <termios.h>
#include <unistd.h>

#include <httplib.h>

#include "platform/log.h"
#include "platform/module_state.h"
#include "platform/quiet_thread.h"
#include "web/web_audit.h"
#include "web/web_tls.h"
#include "web/web_users.h"

namespace {

// A connection holds its worker while it is kept alive: an open page (one
// request per refresh) takes one; idle workers cost nothing.
constexpr std::size_t kWorkers = 8;
// A page polling every 2 s keeps its connections (and their TLS sessions)
// instead of a handshake per refresh.
constexpr time_t kKeepAliveS = 5;
constexpr std::size_t kKeepAliveRequests = 1000;
// Used for both the read and the write timeout.
constexpr time_t kReadTimeoutS = 10;
constexpr std::size_t kFileChunk = 64 * 1024;

// The server is stored only after a successful bind, so web_server_stop does nothing after a
// failed start.
struct ServerState {
    std::unique_ptr<httplib::SSLServer> server;
    std::thread listener;
};
ServerState st;

void say(int level, const char* text)
{
    std::printf("web: %s\n", text);
    log_func(level, "web: %s", text);
}

// Everything the API or a page answers carries these.
httplib::Headers security_headers()
{
    return {
        {"Strict-Transport-Security", "max-age=31536000"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Content-Security-Policy",
         "default-src 'self'; img-src 'self' data:; object-src 'none'; frame-ancestors 'none'; base-uri 'none'"},
    };
}

// Copies the parsed request into a WEB_REQUEST, lets web_api_handle decide, and copies status,
// headers and body back. Every answer also gets Cache-Control: no-store.
void answer(const httplib::Request& req, httplib::Response& res, const WEB_CONFIGURATION& conf)
{
    WEB_REQUEST r;
    r.method = req.method;
    r.path = req.path;
    for (const auto& [k, v] : req.params)
        r.query.emplace_back(k, v);
    r.body = req.body;
    r.content_type = req.get_header_value("Content-Type");
    r.cookie = req.get_header_value("Cookie");
    r.authorization = req.get_header_value("Authorization");
    r.peer = req.remote_addr;
    WEB_RESPONSE out = web_api_handle(r, conf);
    res.status = out.status;
    for (const auto& [k, v] : out.headers)
        res.set_header(k.c_str(), v);
    res.set_header("Cache-Control", "no-store");
    if (out.file_path.empty()) {
        res.set_content(out.body, out.content_type.c_str());
        return;
    }
    // A file the API names is opened and sized here, so a missing or unreadable file becomes a 404
    // JSON answer before any byte is sent.
    auto file = std::make_shared<std::ifstream>(out.file_path, std::ios::binary);
    std::error_code ec;
    const auto size = static_cast<std::size_t>(std::filesystem::file_size(out.file_path, ec));
    if (!*file || ec) {
        res.status = 404;
        res.set_content("{\"error\": \"file vanished\"}\n", "application/json");
        return;
    }
    // The shared_ptr keeps the stream open while the provider lives. Each call seeks to the offset
    // asked and reads at most 64 KiB, so a 150000-byte file goes out as 65536, 65536 and 18928
    // bytes. Returning false when nothing was read or the sink refuses ends the response.
    res.set_content_provider(size, out.content_type.c_str(),
                             [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 std::array<char, kFileChunk> buf;
                                 file->seekg(static_cast<std::streamoff>(offset));
                                 file->read(buf.data(), static_cast<std::streamsize>(std::min(length, buf.size())));
                                 const std::streamsize n = file->gcount();
                                 return n > 0 && sink.write(buf.data(), static_cast<std::size_t>(n));
                             });
}

}  // namespace

// A www setting wins. Otherwise a www folder beside the executable is used, else the one under
// share one level up (for /usr/bin, under /usr/share). If the executable's path cannot be read,
// the relative "www" is used.
std::string web_server_www_dir(const WEB_CONFIGURATION& conf)
{
    if (conf.www[0])
        return conf.www;
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return "www";
    const std::filesystem::path beside = exe.parent_path() / "www";
    if (std::filesystem::is_directory(beside, ec))
        return beside.string();
    return (exe.parent_path().parent_path() / "share" / "klx714" / "www").string();
}

// Returns 0 when the server is disabled, -1 when it cannot start (the reason is logged), and 1
// once it listens.
int web_server_start(const WEB_SERVICES& services)
{
    const WEB_CONFIGURATION conf = conf_getWebConf();
    if (!conf.enabled)
        return 0;
    char text[512];
    in_addr addr{};
    if (inet_pton(AF_INET, conf.bind, &addr) != 1) {
        std::snprintf(text, sizeof text, "ERROR: bind is not an IPv4 address: '%s'; the web server stays off",
                      conf.bind);
        say(log_error, text);
        return -1;
    }
    std::string why;
    // A result of 1 means a self-signed pair was just made; below 0 there is no usable
    // certificate.
    const int made = web_tls_ensure_certificate(conf.cert, conf.key, conf.bind, &why);
    if (made < 0) {
        std::snprintf(text, sizeof text, "ERROR: no certificate: %s; the web server stays off", why.c_str());
        say(log_error, text);
        return -1;
    }
    if (made == 1) {
        std::snprintf(text, sizeof text, "made a self-signed certificate %s (key %s); replace both with the site's own",
                      conf.cert, conf.key);
        say(log_warning, text);
    }
    if (web_users_count(conf.users) == 0) {
        std::snprintf(text, sizeof text, "no accounts in %s yet: set the first with 'klx714 --set-password admin'",
                      conf.users);
        say(log_warning, text);
    }
    {
        const std::string audit = std::string(conf_get().default_log_path) + "/audit.txt";
        web_audit_set_file(audit.c_str(), conf.audit_max_kb);
    }
    // Services are installed before the server exists, so no request reaches the API without them.
    web_api_set_services(services);

    auto server = std::make_unique<httplib::SSLServer>(
        [&](SSL_CTX& ctx) { return web_tls_setup(&ctx, conf.cert, conf.key, &why); });
    if (!server->is_valid()) {
        std::snprintf(text, sizeof text, "ERROR: TLS cannot start: %s; the web server stays off", why.c_str());
        say(log_error, text);
        return -1;
    }
    server->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    server->set_keep_alive_timeout(kKeepAliveS);
    server->set_keep_alive_max_count(kKeepAliveRequests);
    server->set_read_timeout(kReadTimeoutS, 0);
    server->set_write_timeout(kReadTimeoutS, 0);
    server->set_payload_max_length(WEB_PROGRAM_BODY_MAX);
    server->set_default_headers(security_headers());
    // Captures conf by value because the handler outlives this function's local copy.
    const auto api = [conf](const httplib::Request& req, httplib::Response& res) { answer(req, res, conf); };
    server->Get("/api/.*", api);
    server->Post("/api/.*", api);
    server->Put("/api/.*", api);
    const std::string www = web_server_www_dir(conf);
    if (!server->set_mount_point("/", www)) {
        std::snprintf(text, sizeof text, "status page folder %s not found; the API is served", www.c_str());
        say(log_warning, text);
    }
    // Binding before the thread starts lets a failure, such as a port in use, be reported here
    // with errno.
    if (!server->bind_to_port(conf.bind, conf.port)) {
        std::snprintf(text, sizeof text, "ERROR: cannot listen on %s:%u: %s; the web server stays off", conf.bind,
                      conf.port, std::strerror(errno));
        say(log_error, text);
        return -1;
    }
    st.server = std::move(server);
    httplib::SSLServer* s = st.server.get();
    // listen_after_bind blocks until stop, so it runs on its own thread and is given the raw
    // pointer that st.server keeps alive.
    st.listener = with_termination_signals_blocked([s] { return std::thread([s] { (void)s->listen_after_bind(); }); });
    std::snprintf(text, sizeof text, "https://%s:%u/", conf.bind, conf.port);
    say(log_info, text);
    return 1;
}

// No server: stopped (and its listener joined) when one runs.
KLX_MODULE_STATE(st, "web/web_server", web_server_stop);

// Stopping first makes listen_after_bind return. The join then waits for the thread, and only
// after that is the server destroyed, so the thread never touches a freed server.
void web_server_stop()
{
    if (!st.server)
        return;
    st.server->stop();
    if (st.listener.joinable())
        st.listener.join();
    st.server.reset();
}

namespace {

// One line from standard input, without echo on a terminal.
bool read_secret(const char* prompt, std::string* out)
{
    // On a terminal the prompt goes to stderr and echo is off until the line is read. Piped input
    // gets no prompt and no terminal change.
    const bool tty = isatty(STDIN_FILENO) == 1;
    termios before{};
    if (tty) {
        std::fprintf(stderr, "%s", prompt);
        tcgetattr(STDIN_FILENO, &before);
        termios quiet = before;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    const bool ok = static_cast<bool>(std::getline(std::cin, *out));
    if (tty) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &before);
        std::fprintf(stderr, "\n");
    }
    // Drops a trailing carriage return from CRLF input so it does not become part of the password.
    if (!out->empty() && out->back() == '\r')
        out->pop_back();
    return ok;
}

}  // namespace

int web_set_password_main(const char* user, const char* role_word)
{
    const WebRole role = web_role_parse(role_word ? role_word : "admin");
    if (!user || !web_users_name_ok(user) || role == WebRole::none) {
        std::fprintf(stderr, "usage: klx714 --set-password <user> [viewer|operator|admin]\n"
                             "  a user name is 1 to 32 of A-Z a-z 0-9 . _ -\n");
        return 1;
    }
    // The accounts file the configuration names (its default when none).
    const auto conf = std::make_unique<BOARD_CONFIGURATION>();   // large: not on the stack
    // When the configuration cannot be parsed or has the web server disabled, the defaults are
    // used, and so is their accounts file.
    if (parse_configuration(CONFIGURATION_FILE, conf.get()) != 0 || !conf->web.enabled)
        (void)set_default_configuration(conf.get());
    const std::string file = conf->web.users[0] ? conf->web.users : "users.json";
    std::string password, again;
    if (!read_secret("New password: ", &password)) {
        std::fprintf(stderr, "ERROR: no password given\n");
        return 1;
    }
    // The second prompt is asked only on a terminal, so piped input sets the password from its
    // first line alone.
    if (isatty(STDIN_FILENO) == 1 && (!read_secret("Again: ", &again) || again != password)) {
        std::fprintf(stderr, "ERROR: the two passwords differ\n");
        return 1;
    }
    std::string why;
    if (web_users_set_password(file.c_str(), user, password, role, &why) != 0) {
        std::fprintf(stderr, "ERROR: %s\n", why.c_str());
        return 1;
    }
    std::printf("web: password of %s (%s) set in %s\n", user, web_role_name(role), file.c_str());
    return 0;
}
