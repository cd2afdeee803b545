// Soak and load: the real controller running the demo program takes a mixed
// flood for a fixed time (KLX_SOAK_SECONDS, default 20) from real UDP sockets:
// confirmed Read-Property / RPM / Write-Property requests, random and truncated
// BVLC/NPDU/APDU datagrams, Who-Is broadcasts and Register-Foreign-Device.
// Every valid request must be answered, and the process's resident memory and
// open descriptors must stay flat from the end of the warm-up to the end.
//
// A few requests are in flight at once (one per client socket). Loopback UDP
// is not lossless under a flood: a datagram that finds the controller's
// receive buffer full is dropped by the kernel before the controller sees it.
// So each request is retried with the same invoke ID after a timeout, as a
// BACnet client's APDU retries do, and counts as unanswered only when every
// try went unanswered: a controller that stops answering fails all of them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bacnet_client.h"
#include "codec/bac_codec.h"
#include "codec/bacenum.h"
#include "net/npdu.h"
#include "services/rp.h"
#include "services/rpm.h"
#include "services/whois.h"
#include "services/wp.h"
#include "qilasm.h"
#include "support/process_runner.h"
#include "support/test_settings.h"

namespace {

using namespace klxtest;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kDevice = 714;
constexpr int kClients = 4;                    // requests in flight at once
constexpr int kForeign = 2;                    // foreign-device registrants
constexpr auto kTryTimeout = 1000ms;           // per try; generous for sanitizer builds
constexpr int kTries = 4;                      // first send + 3 retries
constexpr auto kWarmUp = 3s;
constexpr auto kWhoIsEvery = 100ms;
constexpr auto kRegisterEvery = 250ms;
// Allowed RSS growth: a fixed margin, and under a sanitizer a little per
// second of flood for its own bookkeeping (a release build stays within a few
// kB over minutes; an address-sanitizer build grows about 30 kB/s).
#if defined(__SANITIZE_THREAD__)
constexpr long kRssMarginKb = 64 * 1024, kRssPerSecondKb = 256;
#elif defined(__SANITIZE_ADDRESS__)
constexpr long kRssMarginKb = 8 * 1024, kRssPerSecondKb = 64;
#else
constexpr long kRssMarginKb = 4 * 1024, kRssPerSecondKb = 0;
#endif

// --- the process as /proc sees it -----------------------------------------

long rss_kb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

std::multiset<std::string> open_fds(pid_t pid)
{
    std::multiset<std::string> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return out;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char target[256] = {};
        const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        std::string t = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
        // A save in progress holds its temp file: no leak, whatever the timing.
        if (t.size() > 4 && t.compare(t.size() - 4, 4, ".tmp") == 0)
            continue;
        out.insert(std::move(t));
    }
    ::closedir(d);
    return out;
}

struct Sample {
    long rss_kb = -1;
    std::multiset<std::string> fds;
};

// A file being saved at the moment of a look holds one more descriptor for a
// moment: the smallest of a few looks is the steady set.
Sample sample(pid_t pid)
{
    Sample s;
    for (int i = 0; i < 5; ++i) {
        auto fds = open_fds(pid);
        if (i == 0 || fds.size() < s.fds.size())
            s.fds = std::move(fds);
        std::this_thread::sleep_for(20ms);
    }
    s.rss_kb = rss_kb(pid);
    return s;
}

std::string fd_text(const std::multiset<std::string>& fds)
{
    std::string out;
    for (const auto& f : fds)
        out += "  " + f + "\n";
    return out;
}

// --- frames ----------------------------------------------------------------

class Socket {
public:
    Socket()
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Socket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int fd() const { return fd_; }
    void send_to(std::uint16_t port, const BacBytes& datagram) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // One waiting datagram into `out`; false when none.
    bool receive(BacBytes& out) const
    {
        out.resize(2048);
        const ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
        if (n < 0)
            return false;
        out.resize(static_cast<std::size_t>(n));
        return true;
    }

private:
    int fd_ = -1;
};

constexpr std::uint8_t BVLC_TYPE = 0x81;
constexpr std::uint8_t BVLC_RESULT = 0x00;
constexpr std::uint8_t BVLC_REGISTER_FD = 0x05;
constexpr std::uint8_t BVLC_UNICAST = 0x0A;
constexpr std::uint8_t BVLC_BROADCAST = 0x0B;
constexpr std::size_t kServiceChoiceAt = 4 + 2 + 3;   // BVLC, local NPDU, confirmed header

void set_bvlc_length(BacBytes& d)
{
    d[2] = static_cast<std::uint8_t>(d.size() >> 8);
    d[3] = static_cast<std::uint8_t>(d.size());
}

// BVLC header + local NPDU + APDU.
BacBytes bip_frame(std::uint8_t function, const std::uint8_t* apdu, int apdu_len, bool expecting_reply)
{
    BacBytes d(4 + 8);
    BACNET_NPDU_DATA npdu_data{};
    npdu_encode_npdu_data(&npdu_data, expecting_reply, MESSAGE_PRIORITY_NORMAL);
    const int npdu_len = npdu_encode_pdu(d.data() + 4, 8, nullptr, nullptr, &npdu_data);
    d.resize(4 + static_cast<std::size_t>(npdu_len));
    d.insert(d.end(), apdu, apdu + apdu_len);
    d[0] = BVLC_TYPE;
    d[1] = function;
    set_bvlc_length(d);
    return d;
}

BacBytes read_property(std::uint8_t invoke, BACNET_OBJECT_TYPE type, std::uint32_t instance, BACNET_PROPERTY_ID prop)
{
    BACNET_READ_PROPERTY_DATA data{};
    data.object_type = type;
    data.object_instance = instance;
    data.object_property = prop;
    data.array_index = BACNET_ARRAY_ALL;
    std::uint8_t apdu[64];
    return bip_frame(BVLC_UNICAST, apdu, rp_encode_apdu(apdu, invoke, &data), true);
}

BacBytes read_multiple(std::uint8_t invoke, BACNET_OBJECT_TYPE type, std::uint32_t instance,
                       std::initializer_list<BACNET_PROPERTY_ID> props)
{
    std::vector<BACNET_RPM_PROPERTY_REF> refs;
    for (auto p : props)
        refs.push_back({p, BACNET_ARRAY_ALL});
    std::uint8_t apdu[128];
    const int len = rpm_encode_apdu_one_object(apdu, sizeof apdu, invoke, type, instance, refs.data(),
                                               static_cast<unsigned>(refs.size()));
    return bip_frame(BVLC_UNICAST, apdu, len, true);
}

BacBytes write_property(std::uint8_t invoke, BACNET_OBJECT_TYPE type, std::uint32_t instance, BACNET_PROPERTY_ID prop,
                        const std::uint8_t* value, int value_len, std::uint8_t priority)
{
    static BACNET_WRITE_PROPERTY_DATA data;
    data = BACNET_WRITE_PROPERTY_DATA{};
    data.object_type = type;
    data.object_instance = instance;
    data.object_property = prop;
    data.array_index = BACNET_ARRAY_ALL;
    std::memcpy(data.application_data, value, static_cast<std::size_t>(value_len));
    data.application_data_len = value_len;
    data.priority = priority;
    static std::uint8_t apdu[MAX_APDU];
    return bip_frame(BVLC_UNICAST, apdu, wp_encode_apdu(apdu, sizeof apdu, invoke, &data), true);
}

BacBytes who_is()
{
    std::uint8_t apdu[16];
    return bip_frame(BVLC_BROADCAST, apdu, whois_encode_apdu(apdu, -1, -1), false);
}

// The valid requests, in turn: reads that succeed and one that must give an
// error, multiple reads, and writes the program's objects accept or refuse.
BacBytes valid_request(std::size_t n, std::uint8_t invoke, std::mt19937& rng)
{
    std::uint8_t v[16];
    switch (n % 10) {
    case 0: return read_property(invoke, OBJECT_DEVICE, kDevice, PROP_OBJECT_NAME);
    case 1: return read_property(invoke, OBJECT_ANALOG_VALUE, 1, PROP_PRESENT_VALUE);
    case 2: return read_property(invoke, OBJECT_DEVICE, kDevice, PROP_OBJECT_LIST);
    case 3: return read_property(invoke, OBJECT_ANALOG_INPUT, 999, PROP_PRESENT_VALUE);  // unknown object
    case 4:
        return read_multiple(invoke, OBJECT_ANALOG_VALUE, 1,
                             {PROP_PRESENT_VALUE, PROP_OBJECT_NAME, PROP_STATUS_FLAGS, PROP_UNITS});
    case 5:
        return read_multiple(invoke, OBJECT_DEVICE, kDevice,
                             {PROP_OBJECT_IDENTIFIER, PROP_VENDOR_NAME, PROP_SYSTEM_STATUS});
    case 6:
        return write_property(invoke, OBJECT_ANALOG_VALUE, 1, PROP_PRESENT_VALUE, v,
                              encode_application_real(v, 15.0f + static_cast<float>(rng() % 100) / 10.0f), 8);
    case 7:
        return write_property(invoke, OBJECT_BINARY_VALUE, 1, PROP_PRESENT_VALUE, v,
                              encode_application_enumerated(v, rng() % 2), 8);
    case 8:
        return write_property(invoke, OBJECT_ANALOG_INPUT, 1, PROP_PRESENT_VALUE, v,
                              encode_application_real(v, 1.0f), 0);
    default:
        return write_property(invoke, OBJECT_ANALOG_VALUE, 1, PROP_PRESENT_VALUE, v, encode_application_null(v), 8);
    }
}

BacBytes register_foreign_device(std::uint16_t ttl)
{
    return {BVLC_TYPE, BVLC_REGISTER_FD, 0, 6, static_cast<std::uint8_t>(ttl >> 8), static_cast<std::uint8_t>(ttl)};
}

// --- malformed datagrams ---------------------------------------------------
//
// Kept away from what would make the controller send off loopback or change
// its stored set-up: no Write-BDT and no Forwarded-NPDU (their payload names
// other hosts), and a mutated request never has its service choice changed.

const char* const kNoiseKinds[] = {
    "random bytes",          "lying BVLC length", "unknown BVLC function", "truncated request",
    "mutated request",       "random NPDU",       "random service data",   "oversized datagram",
};
constexpr std::size_t kNoiseKindCount = std::size(kNoiseKinds);

BacBytes random_bytes(std::mt19937& rng, std::size_t n)
{
    BacBytes b(n);
    for (auto& x : b)
        x = static_cast<std::uint8_t>(rng());
    return b;
}

BacBytes noise(std::size_t kind, std::mt19937& rng)
{
    BacBytes d;
    const BacBytes valid = valid_request(rng(), static_cast<std::uint8_t>(rng()), rng);
    switch (kind) {
    case 0:   // not BACnet/IP at all
        d = random_bytes(rng, rng() % 80);
        if (!d.empty() && d[0] == BVLC_TYPE)
            d[0] = 0x80;
        break;
    case 1:   // length field not matching the datagram
        d = valid;
        d.resize(4 + rng() % (d.size() - 3));
        d[2] = static_cast<std::uint8_t>(rng());
        d[3] = static_cast<std::uint8_t>(rng() % 2 ? rng() % 4 : rng());
        break;
    case 2:   // function codes nobody defined
        d = random_bytes(rng, 4 + rng() % 60);
        d[0] = BVLC_TYPE;
        d[1] = static_cast<std::uint8_t>(12 + rng() % 244);
        set_bvlc_length(d);
        break;
    case 3:   // a valid request cut short, with a BVLC length that agrees
        d = valid;
        d.resize(4 + rng() % (d.size() - 4));
        set_bvlc_length(d);
        break;
    case 4: { // a valid request with a few bytes changed past its service choice
        d = valid;
        const int changes = 1 + static_cast<int>(rng() % 3);
        for (int i = 0; i < changes && d.size() > kServiceChoiceAt + 1; ++i)
            d[kServiceChoiceAt + 1 + rng() % (d.size() - kServiceChoiceAt - 1)] = static_cast<std::uint8_t>(rng());
        break;
    }
    case 5: { // NPDU control and addresses at random, then a request's APDU
        d = valid;
        d[5] = static_cast<std::uint8_t>(rng());
        const BacBytes extra = random_bytes(rng, rng() % 12);
        d.insert(d.begin() + 6, extra.begin(), extra.end());
        set_bvlc_length(d);
        break;
    }
    case 6: { // a known service with random service data
        d = BacBytes(valid.begin(), valid.begin() + static_cast<long>(kServiceChoiceAt + 1));
        const BacBytes tail = random_bytes(rng, rng() % 200);
        d.insert(d.end(), tail.begin(), tail.end());
        set_bvlc_length(d);
        break;
    }
    default:  // longer than any BACnet/IP frame
        d = valid;
        d.resize(1500 + rng() % 500, 0x55);
        set_bvlc_length(d);
        break;
    }
    return d;
}

// --- the clients -----------------------------------------------------------

struct Client {
    Socket sock;
    bool busy = false;
    bool foreign = false;         // registers as a foreign device instead of requests
    std::uint8_t invoke = 0;
    BacBytes frame;
    Clock::time_point sent_at{};
    Clock::time_point next_at{};
    int tries = 0;
};

struct Counts {
    long requests = 0, answered = 0, unanswered = 0, retries = 0, late = 0;
    long complex_ack = 0, simple_ack = 0, error = 0;
    long registrations = 0, registered = 0;
    long whois = 0, malformed = 0, noise_replies = 0;
    std::array<long, kNoiseKindCount> by_kind{};
    std::vector<std::string> faults;   // the first few wrong answers
};

void fault(Counts& c, const std::string& text)
{
    if (c.faults.size() < 10)
        c.faults.push_back(text);
}

// Handles one datagram a client received.
void take_answer(Client& cl, const BacBytes& d, Counts& c)
{
    if (cl.foreign) {
        if (d.size() < 6 || d[0] != BVLC_TYPE || d[1] != BVLC_RESULT)
            return;   // broadcasts forwarded to us as a foreign device
        if (cl.busy) {
            cl.busy = false;
            ++c.registered;
        }
        return;
    }
    const BacBytes apdu = bacnet_datagram_apdu(d);
    const BacReply reply = bacnet_decode_reply(apdu);
    if (reply.kind == BacReply::None)
        return;
    if (!cl.busy || reply.invoke_id != cl.invoke) {
        ++c.late;   // the answer to an earlier try of a request already answered
        return;
    }
    cl.busy = false;
    ++c.answered;
    switch (reply.kind) {
    case BacReply::ComplexAck: ++c.complex_ack; break;
    case BacReply::SimpleAck: ++c.simple_ack; break;
    case BacReply::Error: ++c.error; break;
    default: fault(c, "invoke " + std::to_string(cl.invoke) + ": " + bacnet_reply_text(reply)); break;
    }
    if (reply.service != cl.frame[kServiceChoiceAt])
        fault(c, "answer for service " + std::to_string(reply.service) + " to a request of service " +
                     std::to_string(cl.frame[kServiceChoiceAt]));
}

TEST(Soak, MixedFloodEveryRequestAnsweredMemoryAndDescriptorsFlat)
{
    const int seconds = env_positive_int("KLX_SOAK_SECONDS", 20);
    const int noise_per_s = env_positive_int("KLX_SOAK_NOISE_PER_SECOND", 5000);
    const unsigned seed =
        static_cast<unsigned>(env_positive_int("KLX_SOAK_SEED", static_cast<int>(std::random_device{}() >> 1)));
    std::printf("soak: %d s, %d malformed/s, seed %u (KLX_SOAK_SEED)\n", seconds, noise_per_s, seed);
    std::mt19937 rng(seed);

    TempDir dir;
    const QilProgram image = qilasm_assemble(read_whole_file(std::string(KLX_SOURCE_DIR) + "/examples/demo/demo.qil"));
    ASSERT_TRUE(image.ok()) << qilasm_formatErrors(image, "demo.qil");
    dir.write("prog.hex", qilasm_imageText(image));
    const std::uint16_t port = free_port();
    // The statistics file every second: files are saved throughout the flood.
    dir.write("configuration.json",
              R"({"il_conf": {"il_interval": 100, "bacstats_interval": 1000, "default_log_path": ".",
                  "bsp_conf": {"IPPort": )" + std::to_string(free_port()) +
                  R"(}}, "bacnet_conf": {"device_instance": )" + std::to_string(kDevice) +
                  R"(, "bip_conf": {"iface_name": "lo", "bacnet_port": )" + std::to_string(port) + "}}}");
    Process proc;
    ASSERT_TRUE(start_controller(proc, dir, {"prog.hex"}));
    ASSERT_TRUE(proc.wait_for_output("Task BACNET Inizializzato\n\r", 30s)) << proc.output() << proc.errors();

    std::vector<Client> clients(kClients + kForeign);
    for (int i = 0; i < kClients + kForeign; ++i) {
        ASSERT_GE(clients[i].sock.fd(), 0);
        clients[i].foreign = i >= kClients;
    }
    Socket noise_sock;
    ASSERT_GE(noise_sock.fd(), 0);

    Counts c;
    Sample start_sample, end_sample;
    std::size_t next_request = 0;
    const auto t0 = Clock::now();
    const auto measure_from = t0 + kWarmUp;
    const auto flood_end = measure_from + std::chrono::seconds(seconds);
    auto noise_t0 = t0;
    long noise_sent_since = 0;
    auto next_whois = t0;
    bool warmed_up = false;
    std::vector<pollfd> pfds;
    for (auto& cl : clients)
        pfds.push_back({cl.sock.fd(), POLLIN, 0});
    pfds.push_back({noise_sock.fd(), POLLIN, 0});
    BacBytes in;

    // After the flood no new request goes out; the loop ends once every
    // request in flight was answered or gave up (bounded by the tries).
    for (;;) {
        auto now = Clock::now();
        const bool flooding = now < flood_end;
        if (!warmed_up && now >= measure_from) {
            start_sample = sample(proc.pid());
            warmed_up = true;
            noise_t0 = Clock::now();
            noise_sent_since = 0;
            now = Clock::now();
        }
        bool any_busy = false;
        for (auto& cl : clients) {
            if (cl.busy && now - cl.sent_at >= kTryTimeout) {
                if (cl.tries < kTries) {
                    cl.sock.send_to(port, cl.frame);   // same invoke ID: a retry
                    cl.sent_at = now;
                    ++cl.tries;
                    ++c.retries;
                } else {
                    cl.busy = false;
                    ++c.unanswered;
                    fault(c, cl.foreign ? std::string("Register-Foreign-Device unanswered")
                                        : "request of service " + std::to_string(cl.frame[kServiceChoiceAt]) +
                                              " invoke " + std::to_string(cl.invoke) + " unanswered after " +
                                              std::to_string(kTries) + " tries");
                }
            }
            if (!cl.busy && flooding && now >= cl.next_at) {
                if (cl.foreign) {
                    cl.frame = register_foreign_device(60);
                    cl.next_at = now + kRegisterEvery;
                    ++c.registrations;
                } else {
                    cl.invoke = static_cast<std::uint8_t>(cl.invoke + 1);
                    cl.frame = valid_request(next_request++, cl.invoke, rng);
                    ++c.requests;
                }
                cl.sock.send_to(port, cl.frame);
                cl.busy = true;
                cl.sent_at = now;
                cl.tries = 1;
            }
            any_busy = any_busy || cl.busy;
        }
        if (!flooding && !any_busy)
            break;
        if (flooding) {
            const double elapsed = std::chrono::duration<double>(now - noise_t0).count();
            for (int burst = 0; burst < 64 && noise_sent_since < static_cast<long>(elapsed * noise_per_s); ++burst) {
                const std::size_t kind = rng() % kNoiseKindCount;
                noise_sock.send_to(port, noise(kind, rng));
                ++noise_sent_since;
                ++c.malformed;
                ++c.by_kind[kind];
            }
            if (now >= next_whois) {
                noise_sock.send_to(port, who_is());
                ++c.whois;
                next_whois = now + kWhoIsEvery;
            }
        }
        ::poll(pfds.data(), pfds.size(), 2);
        for (auto& cl : clients)
            while (cl.sock.receive(in))
                take_answer(cl, in, c);
        while (noise_sock.receive(in))
            ++c.noise_replies;
    }
    const double flood_seconds = std::chrono::duration<double>(Clock::now() - t0).count();

    // The controller is still there and still answers.
    ASSERT_EQ(::kill(proc.pid(), 0), 0) << proc.output() << proc.errors();
    BacnetClient check;
    ASSERT_TRUE(check.open("127.0.0.1", port));
    check.timeout_ms = 3000;
    const BacReply last = check.read_property(OBJECT_DEVICE, kDevice, PROP_OBJECT_IDENTIFIER);
    EXPECT_EQ(last.kind, BacReply::ComplexAck) << bacnet_reply_text(last);
    end_sample = sample(proc.pid());

    std::printf("soak: %.1f s, %ld requests (%.0f/s held, %d in flight), %ld answered "
                "(%ld complex-ack, %ld simple-ack, %ld error), %ld unanswered, %ld retries, %ld late answers\n",
                flood_seconds, c.requests, static_cast<double>(c.answered) / flood_seconds, kClients, c.answered,
                c.complex_ack, c.simple_ack, c.error, c.unanswered, c.retries, c.late);
    std::printf("soak: %ld malformed datagrams sent (", c.malformed);
    for (std::size_t k = 0; k < kNoiseKindCount; ++k)
        std::printf("%s%s %ld", k ? ", " : "", kNoiseKinds[k], c.by_kind[k]);
    std::printf("), %ld answered; %ld Who-Is, %ld/%ld foreign-device registrations answered\n", c.noise_replies,
                c.whois, c.registered, c.registrations);
    const long rss_bound = env_positive_int("KLX_SOAK_RSS_GROWTH_KB",
                                            static_cast<int>(kRssMarginKb + kRssPerSecondKb * seconds));
    std::printf("soak: RSS %ld kB -> %ld kB (%+ld kB, bound %ld kB), open descriptors %zu -> %zu\n",
                start_sample.rss_kb, end_sample.rss_kb, end_sample.rss_kb - start_sample.rss_kb, rss_bound,
                start_sample.fds.size(), end_sample.fds.size());

    EXPECT_GT(c.answered, 0);
    EXPECT_EQ(c.unanswered, 0);
    for (const auto& f : c.faults)
        ADD_FAILURE() << f;
    EXPECT_GT(c.registered, 0);
    ASSERT_GT(start_sample.rss_kb, 0);
    ASSERT_GT(end_sample.rss_kb, 0);
    // Flat: the allocator may settle a little after the warm-up; a leak per
    // message grows far beyond this over the run's hundreds of thousands of
    // datagrams.
    EXPECT_LT(end_sample.rss_kb - start_sample.rss_kb, rss_bound);
    EXPECT_EQ(end_sample.fds, start_sample.fds) << "at start:\n"
                                                << fd_text(start_sample.fds) << "at end:\n"
                                                << fd_text(end_sample.fds);

    proc.send_signal(SIGTERM);
    EXPECT_EQ(proc.wait_exit(30s), 0) << proc.output() << proc.errors();
}

}  // namespace
