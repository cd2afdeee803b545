#pragma once

// The management API: JSON over HTTPS, one table of routes, each with the
// role it needs. A request comes in already parsed by the HTTP library; this
// module decides, under the object-model lock where it touches objects or
// engine memory, and answers. Nothing here knows sockets, so tests and the
// fuzz target call web_api_handle directly.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "settings/configuration.h"

// What the runtime lends the API (installed at start; a default-constructed
// struct leaves each function out, and the API then answers 503 for it).
struct WEB_SERVICES {
    // Runs one command-port frame (TCPMAN_FRAME_SIZE bytes, `length` of them
    // received) exactly as the command port does, under its mutex.
    int (*command)(std::uint8_t* frame, int length) = nullptr;
    // A warm or cold restart of the program and the BACnet task, as
    // ReinitializeDevice asks for.
    void (*restart)(bool cold) = nullptr;
    // Tick (ms) of the process start, for the uptime.
    std::uint64_t start_ms = 0;
};
void web_api_set_services(const WEB_SERVICES& services);

struct WEB_REQUEST {
    std::string method;          // "GET", "POST", "PUT", "DELETE"
    std::string path;            // decoded, without the query
    std::vector<std::pair<std::string, std::string>> query;
    std::string body;
    std::string content_type;
    std::string cookie;          // the Cookie header
    std::string authorization;   // the Authorization header
    std::string peer;            // client address
};

struct WEB_RESPONSE {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::string file_path;   // when set, the body is this file, streamed by the server
    std::vector<std::pair<std::string, std::string>> headers;
};

// Largest body of a JSON request, and of a program upload (the image text of a
// full program memory is six bytes per program byte).
inline constexpr std::size_t WEB_JSON_BODY_MAX = 64 * 1024;
inline constexpr std::size_t WEB_PROGRAM_BODY_MAX = 16 * 1024 * 1024;
inline constexpr const char* WEB_SESSION_COOKIE = "klx_session";

// conf: the web settings in force (session lifetime, lock-out, accounts file).
WEB_RESPONSE web_api_handle(const WEB_REQUEST& request, const WEB_CONFIGURATION& conf);
