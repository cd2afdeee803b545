// The management server's parts without sockets: password hashes and the
// accounts file, sessions and the login lock-out on a fake clock, the audit
// log, and the API's refusals (login, role, body) before any handler runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>

#include "support/fake_clock.h"
#include "support/process_runner.h"
#include "web/web_api.h"
#include "web/web_audit.h"
#include "web/web_json.h"
#include "web/web_session.h"
#include "web/web_users.h"

namespace {

using namespace klxtest;

// A hash is the text "scrypt$16384$8$1$" followed by the salt and key. Verification must accept
// only the exact password and refuse every malformed variant of the text.
TEST(WebUsers, HashVerifiesOnlyItsPasswordAndRefusesTamperedText)
{
    const std::string hash = web_users_hash("correct horse");
    ASSERT_TRUE(hash.starts_with("scrypt$16384$8$1$")) << hash;
    EXPECT_NE(hash, web_users_hash("correct horse"));   // a fresh salt each time
    EXPECT_TRUE(web_users_verify("correct horse", hash));
    EXPECT_FALSE(web_users_verify("correct hors", hash));
    EXPECT_FALSE(web_users_verify("", hash));

    // Everything after the fixed prefix. The variants below reuse it with one part changed.
    const std::string salt_and_key = hash.substr(std::string("scrypt$16384$8$1$").size());
    // Each entry keeps a real salt and key but breaks one rule: the empty string, the format, the
    // salt length, the field count, the algorithm name, or the three cost numbers. Every one must
    // give false rather than a match or a crash.
    const std::vector<std::string> bad = {
        "",
        "plain text password",
        "scrypt$16384$8$1$" + salt_and_key.substr(1),                // salt cut
        "scrypt$16384$8$1$" + salt_and_key + "$extra",
        "bcrypt$16384$8$1$" + salt_and_key,
        "scrypt$16385$8$1$" + salt_and_key,                          // not a power of two
        "scrypt$1073741824$8$1$" + salt_and_key,                     // would cost gigabytes
        "scrypt$16384$0$1$" + salt_and_key,
        "scrypt$-1$8$1$" + salt_and_key,
    };
    for (const std::string& text : bad)
        EXPECT_FALSE(web_users_verify("correct horse", text)) << text;
}

TEST(WebUsers, FileKeepsOneEntryPerUserPrivateAndHashed)
{
    TempDir dir;
    const std::string file = (dir / "users.json").string();
    std::string why;
    // Three calls for two names: the third replaces admin's entry, with a new password and a new
    // role.
    ASSERT_EQ(web_users_set_password(file.c_str(), "admin", "first-password", WebRole::admin, &why), 0) << why;
    ASSERT_EQ(web_users_set_password(file.c_str(), "eve", "viewer-password", WebRole::viewer, &why), 0) << why;
    ASSERT_EQ(web_users_set_password(file.c_str(), "admin", "second-password", WebRole::operator_, &why), 0) << why;

    EXPECT_EQ(web_users_count(file.c_str()), 2);
    EXPECT_EQ(web_users_check(file.c_str(), "admin", "second-password"), WebRole::operator_);
    // The old password no longer matches because the entry was overwritten, not appended.
    EXPECT_EQ(web_users_check(file.c_str(), "admin", "first-password"), WebRole::none);
    EXPECT_EQ(web_users_check(file.c_str(), "eve", "viewer-password"), WebRole::viewer);
    EXPECT_EQ(web_users_check(file.c_str(), "mallory", "viewer-password"), WebRole::none);
    const std::string text = dir.read("users.json");
    // Every plaintext used here contains "password", so finding none shows that only hashes are
    // stored.
    EXPECT_EQ(text.find("password"), std::string::npos) << text;
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    // The file must be readable and writable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    struct Refused {
        const char* name;
        const char* password;
        WebRole role;
    };
    // Refused in turn: an empty name, a name with a space, a name with '|', a password that is too
    // short, and the role none. Each returns -1 and must leave the file's two entries untouched.
    for (const Refused& r : {Refused{"", "long enough", WebRole::admin}, Refused{"a b", "long enough", WebRole::admin},
                             Refused{"a|b", "long enough", WebRole::admin}, Refused{"ok", "short", WebRole::admin},
                             Refused{"ok", "long enough", WebRole::none}})
        EXPECT_EQ(web_users_set_password(file.c_str(), r.name, r.password, r.role, &why), -1) << r.name;
    EXPECT_EQ(web_users_count(file.c_str()), 2);

    // Not JSON, or JSON of another shape: nobody logs in, nothing crashes.
    for (const char* junk : {"{", "[]", "{\"users\": 5}", "{\"users\": [1, {\"name\": 2}]}"}) {
        // Overwrites the accounts file with broken or wrongly shaped JSON. A check against it must
        // simply give WebRole::none.
        dir.write("users.json", junk);
        EXPECT_EQ(web_users_check(file.c_str(), "admin", "second-password"), WebRole::none) << junk;
    }
}

class WebSessionTest : public ::testing::Test {
protected:
    // The session store is reset before and after each test, so tokens and login counts never
    // carry over between tests.
    void SetUp() override { web_session_reset(); }
    void TearDown() override { web_session_reset(); }
    FakeClock clock_;
};

TEST_F(WebSessionTest, TokenLivesWhileUsedAndEndsIdleOrAtLogout)
{
    // A token is 64 characters long, and 60 is the idle limit in seconds.
    const std::string token = web_session_create("op", WebRole::operator_, 60);
    ASSERT_EQ(token.size(), 64u);
    WEB_SESSION s;
    // Timeline: a lookup at 59 s succeeds and counts as use. At 118 s the token has been idle only
    // 59 s, so it still lives. After a further 60.001 s idle it is gone, and a second lookup shows
    // it stays gone.
    clock_.advance_ms(59'000);
    ASSERT_TRUE(web_session_find(token, 60, &s));
    EXPECT_EQ(s.user, "op");
    EXPECT_EQ(s.role, WebRole::operator_);
    clock_.advance_ms(59'000);   // used a moment ago: still alive
    EXPECT_TRUE(web_session_find(token, 60, &s));
    clock_.advance_ms(60'001);
    EXPECT_FALSE(web_session_find(token, 60, &s));
    EXPECT_FALSE(web_session_find(token, 60, &s));

    const std::string other = web_session_create("op", WebRole::operator_, 60);
    EXPECT_NE(other, token);
    // Changes only the last character of a live token. A near match must not be accepted.
    EXPECT_FALSE(web_session_find(other.substr(0, 63) + (other[63] == '0' ? "1" : "0"), 60, &s));
    web_session_end(other);
    EXPECT_FALSE(web_session_find(other, 60, &s));
}

TEST_F(WebSessionTest, SessionEndsAtItsMaximumAgeHoweverBusy)
{
    const std::string token = web_session_create("v", WebRole::viewer, 3600);
    WEB_SESSION s;
    // Each step is 1800 s, well within the 3600 s idle limit. Every lookup inside the loop happens
    // before WEB_SESSION_MAX_S has passed. The one extra step after the loop reaches or passes it,
    // so only the maximum age can end the session.
    for (std::uint32_t t = 0; t + 1800 < WEB_SESSION_MAX_S; t += 1800) {
        clock_.advance_ms(1'800'000);
        ASSERT_TRUE(web_session_find(token, 3600, &s)) << t;
    }
    clock_.advance_ms(1'800'000);
    EXPECT_FALSE(web_session_find(token, 3600, &s));
}

TEST_F(WebSessionTest, FailedLoginsLockTheUserAndThePeerForAWhile)
{
    // With 5 allowed attempts, four failures leave no lock. The fifth locks for 300 s, and the
    // lock call returns the seconds that remain.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(web_login_locked("admin", "10.0.0.1"), 0u);
        web_login_failed("admin", "10.0.0.1", 5, 300);
    }
    EXPECT_EQ(web_login_locked("admin", "10.0.0.1"), 0u);
    web_login_failed("admin", "10.0.0.1", 5, 300);
    EXPECT_EQ(web_login_locked("admin", "10.0.0.1"), 300u);
    // The lock applies separately to the user and to the peer address. Only a different user from
    // a different peer is let through.
    EXPECT_EQ(web_login_locked("admin", "10.0.0.2"), 300u);   // the user, from anywhere
    EXPECT_EQ(web_login_locked("other", "10.0.0.1"), 300u);   // the peer, for any user
    EXPECT_EQ(web_login_locked("other", "10.0.0.2"), 0u);
    clock_.advance_ms(299'500);
    // With 0.5 s left the result is 1, so any remaining part of a second counts as a whole second.
    EXPECT_EQ(web_login_locked("admin", "10.0.0.1"), 1u);
    clock_.advance_ms(500);
    EXPECT_EQ(web_login_locked("admin", "10.0.0.1"), 0u);
    // After the lock a fresh set of attempts; a success clears the count.
    web_login_failed("admin", "10.0.0.1", 5, 300);
    EXPECT_EQ(web_login_locked("admin", "10.0.0.1"), 0u);
    web_login_succeeded("admin", "10.0.0.1");
    // Without the reset from the success, this would make five failures and lock. After the reset
    // it makes four, and there is no lock.
    for (int i = 0; i < 4; ++i)
        web_login_failed("admin", "10.0.0.1", 5, 300);
    EXPECT_EQ(web_login_locked("admin", "10.0.0.1"), 0u);
}

TEST(WebAudit, LinesCannotBeForgedAndTheFileRotates)
{
    TempDir dir;
    const std::string file = (dir / "audit.txt").string();
    // Sets the audit file with a limit of 1 kB. Passing "" and 0 at the end switches logging to
    // the file off again.
    web_audit_set_file(file.c_str(), 1);   // 1 kB
    // The user and request fields contain a newline and '|'. Both must be written as '?', so that
    // the text cannot start a fake line or add fields.
    web_audit("127.0.0.1", "eve\n01-Jan-2026 00:00:00|1.2.3.4|admin|login", "PUT /api/x|y", "200");
    const std::string first = dir.read("audit.txt");
    EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 1) << first;
    // One line with four separators means exactly five fields: time, peer, user, request and
    // status. The expected text begins at the peer field.
    EXPECT_EQ(std::count(first.begin(), first.end(), '|'), 4) << first;
    EXPECT_NE(first.find("|127.0.0.1|eve?01-Jan-2026 00:00:00?1.2.3.4?admin?login|PUT /api/x?y|200\n"),
              std::string::npos)
        << first;
    // Sixty short lines are well over 1 kB, so the file rotates. Exactly two older files are kept,
    // and the current one stays within the limit.
    for (int i = 0; i < 60; ++i)
        web_audit("127.0.0.1", "admin", "GET /api/stats", "200");
    EXPECT_TRUE(dir.exists("audit.txt.1"));
    EXPECT_TRUE(dir.exists("audit.txt.2"));
    EXPECT_FALSE(dir.exists("audit.txt.3"));
    EXPECT_LE(dir.read("audit.txt").size(), 1024u);
    web_audit_set_file("", 0);
}

TEST(WebJson, NamesAndValuesBothWays)
{
    EXPECT_EQ(web_json_name(WebEnum::object_type, 0), "analog-input");
    EXPECT_EQ(web_json_name(WebEnum::property, 85), "present-value");
    EXPECT_EQ(web_json_name(WebEnum::event_state, 3), "high-limit");
    // A number with no known name is written as its decimal text.
    EXPECT_EQ(web_json_name(WebEnum::object_type, 999), "999");
    EXPECT_EQ(web_json_value(WebEnum::property, "present-value"), 85u);
    EXPECT_EQ(web_json_value(WebEnum::property, "85"), 85u);
    // Names must match exactly, including case and hyphens. Numbers are plain decimals only: no
    // sign, no exponent, and nothing too large for the type.
    for (const char* bad : {"", "Present-Value", "present_value", "99999999999", "-1", "1e3"})
        EXPECT_FALSE(web_json_value(WebEnum::property, bad)) << bad;

    struct Case {
        web_json value;
        const char* type;
        // The text read back after encoding and decoding. An empty string means the encoding
        // returned a negative length.
        const char* back;   // JSON text read back, "" when refused
    };
    // Each value is checked against its type's range. 1 reads as a boolean but 2 does not. 2^32 is
    // one past the unsigned range. 1e39 is beyond single-precision range. A 200-character string,
    // text given for a real, and an array are all refused.
    const Case cases[] = {
        {21.5, "real", "21.5"},
        {nullptr, "real", "null"},
        {true, "boolean", "true"},
        {1, "boolean", "true"},
        {2, "boolean", ""},
        {7, "unsigned", "7"},
        {-1, "unsigned", ""},
        {4294967296LL, "unsigned", ""},
        {-5, "signed", "-5"},
        {3, "enumerated", "3"},
        {"Caldaia", "string", "\"Caldaia\""},
        {std::string(200, 'x'), "string", ""},
        {"21.5", "real", ""},
        {1e39, "real", ""},
        {web_json::array(), "real", ""},
    };
    std::uint8_t buf[1476];
    for (const Case& c : cases) {
        // The tag for each type name must exist, because it is dereferenced without a check.
        const int n = web_json_to_application(c.value, *web_json_tag(c.type), buf, sizeof buf);
        const std::string back = n < 0 ? "" : web_json_text(web_json_from_application(buf, n));
        EXPECT_EQ(back, c.back) << web_json_text(c.value) << " as " << c.type;
    }
    // An unknown type name gives no tag.
    EXPECT_FALSE(web_json_tag("octets"));
    // Bytes that are no application data come back encoded, not as a guess.
    const std::uint8_t context[] = {0x09, 0x01};
    // Bytes that cannot be decoded come back as an object holding their hexadecimal text.
    EXPECT_EQ(web_json_text(web_json_from_application(context, 2)), "{\"encoded\":\"0901\"}");
}

// Every refusal happens before the handler: nothing can change.
class WebApiTest : public ::testing::Test {
protected:
    // Every test gets one viewer and one operator session, both with the same 60 s idle limit as
    // the configuration, and an accounts file inside the test's own directory.
    void SetUp() override
    {
        web_session_reset();
        conf_.session_timeout = 60;
        conf_.login_attempts = 5;
        conf_.lockout_seconds = 300;
        std::snprintf(conf_.users, sizeof conf_.users, "%s", (dir_ / "users.json").c_str());
        viewer_ = web_session_create("v", WebRole::viewer, 60);
        operator_ = web_session_create("o", WebRole::operator_, 60);
    }
    void TearDown() override { web_session_reset(); }

    WEB_RESPONSE call(const std::string& method, const std::string& path, const std::string& token,
                      const std::string& body = "", const std::string& type = "application/json")
    {
        WEB_REQUEST r;
        r.method = method;
        r.path = path;
        r.body = body;
        r.content_type = type;
        // An empty token sends no Authorization header at all, which the "no token" case relies
        // on.
        r.authorization = token.empty() ? "" : "Bearer " + token;
        r.peer = "127.0.0.1";
        return web_api_handle(r, conf_);
    }

    TempDir dir_;
    WEB_CONFIGURATION conf_{};
    std::string viewer_, operator_;
};

TEST_F(WebApiTest, RefusalsComeBeforeTheHandler)
{
    const std::string write = "/api/objects/analog-value/1/present-value";
    struct Case {
        const char* what;
        std::string method, path, token, body, type;
        int status;
    };
    // The order of the cases follows the order of the checks: authentication (401), then role
    // (403), then body syntax, media type and size (400, 415, 413), then path and method (404,
    // 405, 400). The oversized body is otherwise valid JSON, so only its size can cause the
    // refusal.
    const Case cases[] = {
        {"no token", "PUT", write, "", R"({"value": 1})", "application/json", 401},
        {"unknown token", "PUT", write, std::string(64, 'a'), R"({"value": 1})", "application/json", 401},
        {"viewer writes", "PUT", write, viewer_, R"({"value": 1})", "application/json", 403},
        {"operator restarts", "POST", "/api/restart", operator_, R"({"kind": "warm"})", "application/json", 403},
        {"operator uploads", "PUT", "/api/program", operator_, "*00000001\r\n", "text/plain", 403},
        {"bad JSON", "PUT", write, operator_, R"({"value": )", "application/json", 400},
        {"JSON not an object", "PUT", write, operator_, "[1]", "application/json", 400},
        {"not JSON", "PUT", write, operator_, "value=1", "application/x-www-form-urlencoded", 415},
        {"oversized", "PUT", write, operator_, "{\"value\": \"" + std::string(WEB_JSON_BODY_MAX, 'x') + "\"}",
         "application/json", 413},
        {"unknown API", "GET", "/api/nothing", operator_, "", "", 404},
        {"wrong method", "DELETE", "/api/objects", operator_, "", "", 405},
        {"bad object", "GET", "/api/objects/fridge/1/present-value", operator_, "", "", 400},
    };
    for (const Case& c : cases)
        EXPECT_EQ(call(c.method, c.path, c.token, c.body, c.type).status, c.status) << c.what;
}

TEST_F(WebApiTest, LoginSetsASecureCookieThatTheApiTakes)
{
    std::string why;
    ASSERT_EQ(web_users_set_password(conf_.users, "admin", "first-password", WebRole::admin, &why), 0) << why;
    EXPECT_EQ(call("POST", "/api/login", "", R"({"user": "admin", "password": "wrong-password"})").status, 401);
    EXPECT_EQ(call("POST", "/api/login", "", R"({"user": "admin"})").status, 400);
    // Login is a POST with no token. A wrong password gives 401 and a missing password gives 400.
    const WEB_RESPONSE ok = call("POST", "/api/login", "", R"({"user": "admin", "password": "first-password"})");
    ASSERT_EQ(ok.status, 200) << ok.body;
    std::string cookie;
    for (const auto& [k, v] : ok.headers)
        if (k == "Set-Cookie")
            cookie = v;
    for (const char* attribute : {"; Secure", "; HttpOnly", "; SameSite=Strict", "; Path=/"})
        EXPECT_NE(cookie.find(attribute), std::string::npos) << cookie;
    WEB_REQUEST r;
    r.method = "GET";
    r.path = "/api/session";
    // The follow-up request has no Authorization header, only cookies. The session cookie comes
    // after another cookie and is cut at its first ';', so the API must find it by name among the
    // others.
    r.cookie = "theme=dark; " + cookie.substr(0, cookie.find(';'));
    const WEB_RESPONSE who = web_api_handle(r, conf_);
    EXPECT_EQ(who.status, 200);
    EXPECT_EQ(web_json::parse(who.body)["role"], "admin");
}

}  // namespace
