// The HTTPS management server of the real controller running the demo
// program: its certificate, the contract of every API endpoint with the roles
// it needs, refusals that change nothing, the login lock-out and the audit
// log, the TLS floor, and a program uploaded over HTTPS against one written
// over the command port.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qilasm.h"
#include "support/process_runner.h"

namespace {

using namespace klxtest;
using json = nlohmann::json;

// The line the controller prints once its BACnet task runs; tests wait for it before talking to
// the controller.
constexpr const char* kBacnetStarted = "Task BACNET Inizializzato";

// Reads a whole file of the source tree, given relative to KLX_SOURCE_DIR, into a string.
std::string source_file(const std::string& rel)
{
    std::ifstream in(std::string(KLX_SOURCE_DIR) + "/" + rel);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Assembles program text into the image text a controller loads. An assembly error is reported as
// a test failure with the formatted errors, and the image text is still returned.
std::string image_of(const std::string& source)
{
    QilProgram image = qilasm_assemble(source);
    EXPECT_TRUE(image.ok()) << qilasm_formatErrors(image, "program");
    return qilasm_imageText(image);
}

struct Reply {
    int status = 0;   // 0: no answer
    std::string body;
    httplib::Headers headers;
    // The body as JSON; a body that does not parse gives a discarded value instead of throwing.
    json doc() const { return json::parse(body, nullptr, false); }
    std::string header(const char* key) const
    {
        // A header that is absent gives an empty string.
        const auto it = headers.find(key);
        return it == headers.end() ? "" : it->second;
    }
};

// An HTTPS client that trusts only the controller's own certificate, so each
// call also checks that it names 127.0.0.1.
class Https {
public:
    // The controller's own cert.pem is the only CA, with verification on, so a connection fails
    // unless the server presents that certificate and it matches 127.0.0.1. Connecting may take 5
    // s and reading 30 s.
    Https(uint16_t port, const std::filesystem::path& ca) : cli_("127.0.0.1", port)
    {
        cli_.set_ca_cert_path(ca.string());
        cli_.enable_server_certificate_verification(true);
        cli_.set_connection_timeout(5);
        cli_.set_read_timeout(30);
    }
    Reply call(const std::string& method, const std::string& path, const std::string& token = "",
               const std::string& body = "", const std::string& type = "application/json")
    {
        // A non-empty token is sent as a Bearer Authorization header; an empty one sends none,
        // which is how the anonymous checks are made.
        httplib::Headers h;
        if (!token.empty())
            h.emplace("Authorization", "Bearer " + token);
        // Any method other than GET, POST and PUT is sent as DELETE.
        httplib::Result r = method == "GET"    ? cli_.Get(path.c_str(), h)
                            : method == "POST" ? cli_.Post(path.c_str(), h, body, type.c_str())
                            : method == "PUT"  ? cli_.Put(path.c_str(), h, body, type.c_str())
                                               : cli_.Delete(path.c_str(), h);
        Reply out;
        // With no result, from a connection or TLS failure, status stays 0 and the body stays
        // empty.
        if (r) {
            out.status = r->status;
            out.body = r->body;
            out.headers = r->headers;
        }
        return out;
    }
    std::string login(const std::string& user, const std::string& password)
    {
        // Fails the test unless the login answers 200. Returns the token, or an empty string when
        // the body has none.
        const Reply r = call("POST", "/api/login", "", json{{"user", user}, {"password", password}}.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        const json d = r.doc();
        return d.is_object() && d.contains("token") ? d["token"].get<std::string>() : "";
    }

private:
    httplib::SSLClient cli_;
};

// A TCP connection to the port on 127.0.0.1; -1 when refused.
int connect_loopback(uint16_t port)
{
    // A plain TCP connection without TLS, used both for the hand-made TLS handshakes and for the
    // plain HTTP probe.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// Sets a password with the controller's own console command, as a site does.
void set_password(const TempDir& dir, const std::string& user, const std::string& role, const std::string& password)
{
    Process p;
    // With sh -c the words after the script become $0 to $3. $0 is the controller binary and $1
    // the password, which is piped on standard input; $2 and $3 are the user and role given to
    // --set-password.
    ASSERT_TRUE(p.start("/bin/sh", {"-c", "printf '%s\\n' \"$1\" | exec \"$0\" --set-password \"$2\" \"$3\"",
                                    klx714_path(), password, user, role},
                        dir.path()));
    ASSERT_EQ(p.wait_exit(60s), 0) << p.output() << p.errors();
    // The controller confirms with a line naming the user, the role and users.json.
    EXPECT_NE(p.output().find("web: password of " + user + " (" + role + ") set in users.json"), std::string::npos)
        << p.output();
}

class WebTest : public ::testing::Test {
protected:
    // web_members: extra JSON members of "web", each followed by ", ".
    void start(const std::string& web_members = "")
    {
        // Every port is chosen free at each start. web_members is spliced in before "port" inside
        // the "web" object.
        web_port_ = free_port();
        cmd_port_ = free_port();
        dir_.write("configuration.json",
                   R"({"il_conf": {"il_interval": 100, "bacstats_interval": 500, "default_log_path": ".",
                       "bsp_conf": {"IPPort": )" + std::to_string(cmd_port_) +
                       R"(, "IPBind": "127.0.0.1"}, "web": {)" + web_members + R"("port": )" +
                       std::to_string(web_port_) +
                       R"(}}, "bacnet_conf": {"device_instance": 714, "bip_conf": {"iface_name": "lo", "bacnet_port": )" +
                       std::to_string(free_port()) + "}}}");
        dir_.write("demo.hex", image_of(source_file("examples/demo/demo.qil")));
        // One user per role (admin, operator and viewer), whose tokens the endpoint test indexes
        // by role.
        set_password(dir_, "admin", "admin", "admin-password");
        set_password(dir_, "oper", "operator", "operator-password");
        set_password(dir_, "view", "viewer", "viewer-password");
        ASSERT_TRUE(start_controller(proc_, dir_, {"demo.hex"}));
        ASSERT_TRUE(proc_.wait_for_output(kBacnetStarted, 30s)) << proc_.output();
        // The HTTPS client is created only after the server prints its address, because the
        // certificate it trusts, web/cert.pem, is made by the server at its first start.
        ASSERT_TRUE(proc_.wait_for_output("web: https://127.0.0.1:" + std::to_string(web_port_) + "/\n"))
            << proc_.output();
        https_ = std::make_unique<Https>(web_port_, dir_ / "web/cert.pem");
    }
    void TearDown() override
    {
        // A controller that never started (pid 0) is not signalled; otherwise it must exit with
        // status 0 within 30 s of SIGTERM.
        if (proc_.pid() > 0) {
            proc_.send_signal(SIGTERM);
            EXPECT_EQ(proc_.wait_exit(30s), 0) << proc_.output();
        }
    }

    // Polls until `fn` holds, up to the deadline.
    template <typename Fn>
    bool eventually(Fn fn, std::chrono::milliseconds deadline = 15s)
    {
        // Polls every 100 ms and tries once more after the deadline, so a condition that turns
        // true at the last moment still counts.
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end) {
            if (fn())
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return fn();
    }

    TempDir dir_;
    Process proc_;
    uint16_t web_port_ = 0, cmd_port_ = 0;
    std::unique_ptr<Https> https_;
};

TEST_F(WebTest, EveryEndpointAnswersItsRoleAndRefusesTheOthers)
{
    start();
    // The certificate and its key were made at the first start; the key is private.
    struct stat info {};
    ASSERT_EQ(stat((dir_ / "web/key.pem").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_NE(proc_.output().find("web: made a self-signed certificate web/cert.pem"), std::string::npos);

    // tokens[r] belongs to role r as numbered in Endpoint::role; index 0 is the empty token used
    // for anonymous calls.
    const std::string tokens[] = {"", https_->login("view", "viewer-password"),
                                  https_->login("oper", "operator-password"), https_->login("admin", "admin-password")};
    const std::string program = image_of(source_file("examples/demo/demo.qil"));
    struct Endpoint {
        const char* method;
        const char* path;
        std::string body;
        int role;     // 1 viewer, 2 operator, 3 admin
        int status;   // answer for that role
        const char* has;   // text the answer holds
    };
    // Order matters: the program is uploaded before it is run, capture is started before it is
    // stopped, and the restart comes last because it restarts the controller.
    const Endpoint endpoints[] = {
        {"GET", "/api/session", "", 1, 200, "\"role\""},
        {"GET", "/api/status", "", 1, 200, "\"routing\":{\"networks\""},
        {"GET", "/api/device", "", 1, 200, "\"program\":\"running\""},
        {"GET", "/api/objects", "", 1, 200, "\"id\":\"analog-value:1\""},
        {"GET", "/api/objects/analog-input/1", "", 1, 200, "\"units\":\"degrees-celsius\""},
        {"GET", "/api/objects/analog-value/1/present-value", "", 1, 200, "\"value\":20.0"},
        {"GET", "/api/objects/analog-value/99/present-value", "", 1, 404, "unknown-object"},
        {"PUT", "/api/objects/analog-value/1/present-value", R"({"value": 21.5, "priority": 8})", 2, 200,
         "\"written\":21.5"},
        {"GET", "/api/alarms", "", 1, 200, "["},
        {"POST", "/api/alarms/ack", R"({"object": "analog-value:1", "state": "normal"})", 2, 422, "no-alarm-configured"},
        {"GET", "/api/routing", "", 1, 200, "\"network\":2000"},
        {"GET", "/api/bbmd", "", 1, 200, "\"fdt\":[]"},
        {"GET", "/api/mstp", "", 1, 200, "\"packets\""},
        {"GET", "/api/drops", "", 1, 200, "\"bvlc\""},
        {"GET", "/api/stats", "", 1, 200, "\"packets\""},
        {"GET", "/api/log?lines=5", "", 2, 200, "web: https://127.0.0.1:"},
        {"GET", "/api/capture", "", 3, 200, "\"file\":\"mstp.pcap\""},
        {"POST", "/api/capture", R"({"action": "start"})", 3, 200, "\"active\":true"},
        {"POST", "/api/capture", R"({"action": "stop"})", 3, 200, "\"active\":false"},
        {"GET", "/api/capture/file", "", 3, 200, ""},
        {"GET", "/api/program", "", 3, 200, ""},
        {"PUT", "/api/program", program, 3, 200, "\"saved\":\"flash.bin\""},
        {"POST", "/api/program/control", R"({"action": "run"})", 3, 200, "\"program\":\"run\""},
        {"GET", "/api/params", "", 3, 200, "\"device_name\""},
        {"PUT", "/api/params", R"({"apdu_retries": 4})", 3, 200, "\"apdu_retries\":4"},
        {"POST", "/api/restart", R"({"kind": "warm"})", 3, 202, "\"restart\":\"warm\""},
    };
    // /api/stats serves the file the process writes each statistics period;
    // on a busy disk the first one can come seconds after the start.
    ASSERT_TRUE(eventually([&] { return dir_.exists("stats.txt"); }, 30s));
    // Each endpoint is called three ways. Anonymously it must answer 401 with a Bearer challenge.
    // With the role just below its own, when it needs more than viewer, it must answer 403. With
    // its own role the answer must have the expected status and text and the no-store and nosniff
    // headers. The program goes up as text/plain.
    for (const Endpoint& e : endpoints) {
        const std::string what = std::string(e.method) + " " + e.path;
        const std::string type = std::string(e.path) == "/api/program" ? "text/plain" : "application/json";
        const Reply anonymous = https_->call(e.method, e.path, "", e.body, type);
        EXPECT_EQ(anonymous.status, 401) << what;
        EXPECT_EQ(anonymous.header("WWW-Authenticate"), "Bearer") << what;
        if (e.role > 1) {
            EXPECT_EQ(https_->call(e.method, e.path, tokens[e.role - 1], e.body, type).status, 403) << what;
        }
        const Reply r = https_->call(e.method, e.path, tokens[e.role], e.body, type);
        EXPECT_EQ(r.status, e.status) << what << ": " << r.body;
        EXPECT_NE(r.body.find(e.has), std::string::npos) << what << ": " << r.body.substr(0, 400);
        EXPECT_EQ(r.header("Cache-Control"), "no-store") << what;
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << what;
    }
    // The program downloaded is the one uploaded, as program memory holds it.
    const Reply down = https_->call("GET", "/api/program", tokens[3]);
    // flash.bin can be longer than the program, so only as many of its first bytes as were
    // downloaded are compared.
    EXPECT_EQ(down.body, dir_.read("flash.bin").substr(0, down.body.size()));
    EXPECT_EQ(down.body.back(), '\x35');   // one END_PROGRAM closes it
    // The warm restart asked for by the last endpoint must show in the output as one of two
    // messages.
    EXPECT_TRUE(proc_.wait_for_output("restart requested", 10s) || proc_.wait_for_output("Riavvio", 10s));
    // A logout ends the session.
    EXPECT_EQ(https_->call("POST", "/api/logout", tokens[1]).status, 200);
    // After logout the same token is refused as if no token were sent.
    EXPECT_EQ(https_->call("GET", "/api/session", tokens[1]).status, 401);
}

TEST_F(WebTest, RefusedRequestsChangeNothingAndExpiredTokensAreRefused)
{
    // A session timeout of 2 lets the unused operator token expire during the wait below.
    start(R"("session_timeout": 2, )");
    const std::string path = "/api/objects/analog-value/1/present-value";
    // Reads AV 1's present value as the given token sees it.
    const auto value = [&](const std::string& token) { return https_->call("GET", path, token).doc()["value"]; };
    const std::string stale = https_->login("oper", "operator-password");
    const std::string viewer = https_->login("view", "viewer-password");
    // The stale token is left unused until it has expired; the viewer's stays in use.
    const auto t0 = std::chrono::steady_clock::now();
    // Waits at least 3 s, more than the timeout of 2, while using the viewer token all the while.
    ASSERT_TRUE(eventually([&] {
        return !value(viewer).is_null() && std::chrono::steady_clock::now() - t0 > 3s;
    }));
    const json before = value(viewer);
    ASSERT_EQ(before, 20.0);

    // A fresh operator login, so only the stale token counts as expired.
    const std::string oper = https_->login("oper", "operator-password");
    struct Case {
        const char* what;
        std::string token, body, type;
        int status;
    };
    // Each case breaks one thing: no token, an expired token, a viewer's role, JSON cut short, a
    // form body, a 70 KiB body, a string for the real value, or priority 17, outside 1 to 16.
    const Case cases[] = {
        {"no token", "", R"({"value": 30})", "application/json", 401},
        {"expired token", stale, R"({"value": 30})", "application/json", 401},
        {"wrong role", viewer, R"({"value": 30})", "application/json", 403},
        {"bad JSON", oper, R"({"value": 30)", "application/json", 400},
        {"not JSON", oper, "value=30", "application/x-www-form-urlencoded", 415},
        {"oversized body", oper, R"({"value": 30, "pad": ")" + std::string(70 * 1024, ' ') + "\"}",
         "application/json", 413},
        {"value of another type", oper, R"({"value": "thirty"})", "application/json", 400},
        {"priority out of range", oper, R"({"value": 30, "priority": 17})", "application/json", 400},
    };
    for (const Case& c : cases) {
        const Reply r = https_->call("PUT", path, c.token, c.body, c.type);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        // After each refusal the viewer still reads the value from before.
        EXPECT_EQ(value(viewer), before) << c.what;
    }
    // The same write, now valid and at priority 8, must then take effect.
    const Reply ok = https_->call("PUT", path, oper, R"({"value": 30, "priority": 8})");
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_TRUE(eventually([&] { return value(viewer) == 30.0; }));
}

TEST_F(WebTest, FailedLoginsLockOutAndEveryLoginWriteAndDownloadIsAudited)
{
    start(R"("login_attempts": 3, "lockout_seconds": 600, )");
    // Three wrong passwords reach login_attempts 3. The fourth try is refused with 429 even with
    // the right password, and Retry-After equals lockout_seconds.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(https_->call("POST", "/api/login", "", R"({"user": "admin", "password": "guess"})").status, 401);
    const Reply locked = https_->call("POST", "/api/login", "", R"({"user": "admin", "password": "admin-password"})");
    EXPECT_EQ(locked.status, 429) << locked.body;
    EXPECT_EQ(locked.header("Retry-After"), "600");
    // The lock is on the user and on the peer: this peer cannot try another name either.
    EXPECT_EQ(https_->call("POST", "/api/login", "", R"({"user": "oper", "password": "operator-password"})").status,
              429);

    const std::string audit = dir_.read("audit.txt");
    // Counts each failed admin login line in the audit log, searching on from one past the last
    // hit.
    size_t failed = 0;
    for (size_t at = audit.find("|admin|login|failed\n"); at != std::string::npos;
         at = audit.find("|admin|login|failed\n", at + 1))
        ++failed;
    EXPECT_EQ(failed, 3u) << audit;
    EXPECT_NE(audit.find("|127.0.0.1|admin|login|locked\n"), std::string::npos) << audit;
    // Neither the right nor the wrong password may appear in the audit log.
    EXPECT_EQ(audit.find("admin-password"), std::string::npos);
    EXPECT_EQ(audit.find("guess"), std::string::npos);
}

TEST_F(WebTest, AcceptsOnlyTls12AndNewerAndNoPlainHttp)
{
    start();
    // Also a login, a write and a download, for the audit log.
    const std::string admin = https_->login("admin", "admin-password");
    EXPECT_EQ(https_->call("PUT", "/api/objects/binary-value/1/present-value", admin, R"({"value": 0})").status, 200);
    EXPECT_EQ(https_->call("GET", "/api/program", admin).status, 200);
    const std::string audit = dir_.read("audit.txt");
    // The login, the write and the program download must each leave a line with peer, user, action
    // and status.
    for (const char* line : {"|127.0.0.1|admin|login|ok\n", "|127.0.0.1|admin|PUT /api/objects/binary-value/1/present-value|200\n",
                             "|127.0.0.1|admin|download /api/program|200\n"})
        EXPECT_NE(audit.find(line), std::string::npos) << line << "\n" << audit;

    struct Version {
        int version;
        bool accepted;
    };
    // Each TLS version is tried on its own; only 1.2 and 1.3 may connect.
    for (const Version v : {Version{TLS1_VERSION, false}, Version{TLS1_1_VERSION, false},
                            Version{TLS1_2_VERSION, true}, Version{TLS1_3_VERSION, true}}) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        ASSERT_NE(ctx, nullptr);
        // The client offers only this version, with every cipher it has.
        SSL_CTX_set_security_level(ctx, 0);
        // Security level 0 and the ALL cipher list let OpenSSL build TLS 1.0 and 1.1 client hellos
        // at all.
        ASSERT_EQ(SSL_CTX_set_cipher_list(ctx, "ALL:@SECLEVEL=0"), 1);
        SSL_CTX_set_min_proto_version(ctx, v.version);
        SSL_CTX_set_max_proto_version(ctx, v.version);
        const int fd = connect_loopback(web_port_);
        ASSERT_GE(fd, 0);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        const bool connected = SSL_connect(ssl) == 1;
        const unsigned long err = ERR_peek_last_error();
        EXPECT_EQ(connected, v.accepted) << std::hex << v.version;
        if (!v.accepted) {   // refused by the server, not by this client
            EXPECT_EQ(ERR_GET_REASON(err), SSL_R_TLSV1_ALERT_PROTOCOL_VERSION) << ERR_error_string(err, nullptr);
        }
        // Clearing the error queue keeps one version's failure from showing up in the next
        // iteration's check.
        ERR_clear_error();
        SSL_free(ssl);
        close(fd);
        SSL_CTX_free(ctx);
    }

    // Plain HTTP on the port gets no HTTP answer.
    const int fd = connect_loopback(web_port_);
    ASSERT_GE(fd, 0);
    const std::string request = "GET /api/device HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string got;
    std::array<char, 512> buf{};
    // Reads whatever comes back until the server closes the connection, an error occurs, or 5 s
    // pass in silence.
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1)
            break;
        const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0)
            break;
        got.append(buf.data(), static_cast<size_t>(n));
    }
    close(fd);
    EXPECT_FALSE(got.starts_with("HTTP/")) << got;
}

// Two controllers with the same first program: one gets a new program over
// the command port (klxctl), the other over HTTPS; both restart it.
TEST(WebProgram, UploadedOverHttpsBehavesAsOneWrittenOverTheCommandPort)
{
    // The first program stores 7 at D[0x10000005]; the second stores 42 there and 300 at D[100].
    // That byte is read back later to compare the two engines.
    const std::string first = R"(
        PROGRAM
        LD      u8 7
        ST      u8 D[0x10000005]
        END_PROGRAM
)";
    const std::string second = R"(
        PROGRAM
        LD      u8 42
        ST      u8 D[0x10000005]
        LD      u16 300
        ST      u16 D[100]
        END_PROGRAM
)";
    struct Side {
        TempDir dir;
        Process proc;
        uint16_t cmd_port = 0, web_port = 0;
    };
    Side port_side, web_side;
    // Both sides get the same configuration and programs and start with the first program. Only
    // web_side has a "web" member, so only it runs the HTTPS server.
    for (Side* s : {&port_side, &web_side}) {
        s->cmd_port = free_port();
        s->web_port = free_port();
        const std::string web = s == &web_side ? R"(, "web": {"port": )" + std::to_string(s->web_port) + "}" : "";
        s->dir.write("configuration.json",
                     R"({"il_conf": {"il_interval": 100, "bacstats_interval": 0, "default_log_path": ".",
                         "bsp_conf": {"IPPort": )" + std::to_string(s->cmd_port) + "}" + web +
                         R"(}, "bacnet_conf": {"bip_conf": {"iface_name": "lo", "bacnet_port": )" +
                         std::to_string(free_port()) + "}}}");
        s->dir.write("first.hex", image_of(first));
        s->dir.write("second.hex", image_of(second));
        ASSERT_TRUE(start_controller(s->proc, s->dir, {"first.hex"}));
        ASSERT_TRUE(s->proc.wait_for_output(kBacnetStarted, 30s)) << s->proc.output();
    }
    // The password is set after web_side has started, and the login below relies on it.
    set_password(web_side.dir, "admin", "admin", "admin-password");
    // Without "web" in the configuration there is no server at all.
    EXPECT_EQ(port_side.proc.output().find("web:"), std::string::npos) << port_side.proc.output();
    EXPECT_FALSE(port_side.dir.exists("web/cert.pem"));

    // Runs klxctl on a side's command port, allowing 60 s for the tool.
    const auto klxctl = [](Side& s, std::vector<std::string> args) {
        args.insert(args.begin(), {"--port", std::to_string(s.cmd_port)});
        return run_tool("klxctl", args, s.dir.path(), 60s);
    };
    // The command-port path: write second.hex, then restart with --yes.
    ToolRun w = klxctl(port_side, {"prog-write", "second.hex"});
    ASSERT_EQ(w.status, 0) << w.out << w.err;
    ASSERT_EQ(klxctl(port_side, {"--yes", "restart"}).status, 0);

    // Waits for the web server's address line before the client trusts its certificate.
    ASSERT_TRUE(web_side.proc.wait_for_output("web: https://"));
    Https https(web_side.web_port, web_side.dir / "web/cert.pem");
    const std::string admin = https.login("admin", "admin-password");
    // The HTTPS path: the same second.hex uploaded as text/plain, then a restart through program
    // control.
    const Reply up = https.call("PUT", "/api/program", admin, web_side.dir.read("second.hex"), "text/plain");
    ASSERT_EQ(up.status, 200) << up.body;
    const Reply restart = https.call("POST", "/api/program/control", admin, R"({"action": "restart"})");
    ASSERT_EQ(restart.status, 200) << restart.body;

    const std::string flash = port_side.dir.read("flash.bin");
    // flash.bin is 2097152 bytes (2 MiB) on the command-port side, and the two files must be equal
    // byte for byte.
    ASSERT_EQ(flash.size(), 2097152u);
    EXPECT_TRUE(flash == web_side.dir.read("flash.bin"));
    // The same start: the same answers from the engine afterwards (program
    // state, the retained byte the programs write) on both controllers.
    const auto engine = [&](Side& s) {
        return klxctl(s, {"identify"}).out + klxctl(s, {"mem-read", "0x10000005", "1"}).out;
    };
    std::string a, b;
    // Up to 50 tries, 100 ms apart, until both sides give the same non-empty answers from identify
    // and a one-byte mem-read, because the two restarts may finish at different times.
    for (int i = 0; i < 50 && (a.empty() || a != b); ++i) {
        if (i > 0)
            std::this_thread::sleep_for(100ms);
        a = engine(port_side);
        b = engine(web_side);
    }
    EXPECT_EQ(a, b);
    EXPECT_TRUE(a.starts_with("193,160,1,1,0,")) << a;
    // Both controllers must stop with status 0 within 30 s of SIGTERM.
    for (Side* s : {&port_side, &web_side}) {
        s->proc.send_signal(SIGTERM);
        EXPECT_EQ(s->proc.wait_exit(30s), 0) << s->proc.output();
    }
}

}  // namespace
