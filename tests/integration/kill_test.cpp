// Crash safety: the real controller is killed with SIGKILL at random moments
// (seeded, logged) while it saves: during start-up, and while a client keeps it
// saving its parameters (Device object-name and instance writes: the parameter
// record in eeprom.bin and configuration.json), its broadcast distribution
// table (Write-BDT: BACnet_BDT_table and configuration.json) and its retained
// memory (writes to a value bound to retained variables: r_tempfile_0..3).
// After every kill each file must be whole and be the old or one of the new
// versions, and the next start must come up with the persisted name and
// instance. The run is bounded by KLX_KILL_SECONDS (default 25).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "bacnet_client.h"
#include "codec/bac_codec.h"
#include "codec/bacapp.h"
#include "services/rp.h"
#include "qilasm.h"
#include "support/process_runner.h"
#include "support/test_settings.h"

namespace {

using namespace klxtest;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr std::uint32_t kWildcard = 4194303;
constexpr std::uint32_t kFirstInstance = 7000;
constexpr const char* kFirstName = "Kill test";
constexpr std::uint32_t kEepromOffset = 16515072;
constexpr std::size_t kRecordSize = 256;
constexpr std::uint16_t kValidCode = 0xC1A0;
constexpr std::size_t kRetainedSize = 1024000;
constexpr std::size_t kBdtRecords = 128, kBdtRecordSize = 16;
constexpr float kRelinquishDefault = 18.0f;

// An analog value whose present value and priority array are retained
// variables: every write changes retained memory.
std::string retained_program()
{
    std::string line = ".create AV D[4400] name=D[1080] instance=1 pPresentValue=D[RET] pUnit=D[4004]"
                       " pOutOfService=D[4021] pInAlarm=D[4022] pFault=D[4023] pOverridden=D[4024]"
                       " pFirstStart=D[4025] pBasePriority=D[4026] pRelinquishDefault=D[4044]"
                       " pDescription=D[4100]";
    for (int i = 0; i < 16; ++i)
        line += " pPriorityArray[" + std::to_string(i) + "]=D[RET+" + std::to_string(4 + 4 * i) + "]";
    return R"(
.equ RET 0x10000000
        .string D[1080] "Valore ritenuto"
        .set u16 D[4004] 62
        .set real D[4044] 18.0
)" + line + "\n        PROGRAM\n        END_PROGRAM\n";
}

// --- versions --------------------------------------------------------------

// The versions of one saved item: what a file held before the round, and the
// values sent this round in order. A write answered by the controller was
// saved before the answer, so from then on only it and later ones may be in
// the file; before any answer the old content may still be there.
template <typename T>
struct Versions {
    std::vector<T> sent;
    int acked = -1;

    void start_round()
    {
        sent.clear();
        acked = -1;
    }
    bool allows(const T& before, const T& now) const
    {
        if (acked < 0 && now == before)
            return true;
        for (std::size_t i = acked < 0 ? 0 : static_cast<std::size_t>(acked); i < sent.size(); ++i)
            if (sent[i] == now)
                return true;
        return false;
    }
};

template <typename T>
std::string text_of(const std::vector<T>& v)
{
    std::string out;
    for (const auto& x : v) {
        if constexpr (std::is_same_v<T, std::string>)
            out += " \"" + x + "\"";
        else
            out += " " + std::to_string(x);
    }
    return out;
}

// What the files hold; nullopt members for files that are not there.
struct Stored {
    std::optional<std::string> cfg_name, rec_name;
    std::optional<std::uint32_t> cfg_instance, rec_instance;
    std::optional<std::string> bdt;   // the BDT file's valid entries, as text
};

std::string bdt_text(std::uint32_t seq, std::uint16_t port)
{
    // Version `seq` holds 1 to 3 entries, all on loopback at the test's port.
    std::string out;
    for (std::uint32_t k = 0; k < 1 + seq % 3; ++k)
        out += "127." + std::to_string(1 + k) + "." + std::to_string((seq >> 8) & 0xFF) + "." +
               std::to_string(seq & 0xFF) + ":" + std::to_string(port) + ";";
    return out;
}

BacBytes write_bdt_frame(std::uint32_t seq, std::uint16_t port)
{
    BacBytes d{0x81, 0x01, 0, 0};
    for (std::uint32_t k = 0; k < 1 + seq % 3; ++k) {
        const std::uint8_t entry[10] = {127, static_cast<std::uint8_t>(1 + k), static_cast<std::uint8_t>(seq >> 8),
                                        static_cast<std::uint8_t>(seq), static_cast<std::uint8_t>(port >> 8),
                                        static_cast<std::uint8_t>(port), 255, 255, 255, 255};
        d.insert(d.end(), entry, entry + 10);
    }
    d[2] = static_cast<std::uint8_t>(d.size() >> 8);
    d[3] = static_cast<std::uint8_t>(d.size());
    return d;
}

// Reads and checks every file; failures are added to `problems`.
Stored inspect(const TempDir& dir, const std::set<float>& av_values, std::vector<std::string>& problems,
               std::set<std::string>& temp_files, int& files_checked)
{
    Stored s;
    for (const auto& e : fs::directory_iterator(dir.path()))
        files_checked += e.path().filename() == "configuration.json" || e.path().filename() == "eeprom.bin" ||
                         e.path().filename() == "BACnet_BDT_table" ||
                         e.path().filename().string().rfind("r_tempfile_", 0) == 0;
    auto problem = [&](const std::string& p) { problems.push_back(p); };

    if (dir.exists("configuration.json")) {
        const json doc = json::parse(read_whole_file(dir / "configuration.json"), nullptr, false, true);
        if (doc.is_discarded() || !doc.is_object() || !doc.contains("il_conf") || !doc.contains("bacnet_conf")) {
            problem("configuration.json is not a whole configuration: " + read_whole_file(dir / "configuration.json"));
        } else {
            const json& b = doc["bacnet_conf"];
            if (b.contains("device_name") && b["device_name"].is_string())
                s.cfg_name = b["device_name"].get<std::string>();
            if (b.contains("device_instance") && b["device_instance"].is_number())
                s.cfg_instance = b["device_instance"].get<std::uint32_t>();
            if (!s.cfg_name || !s.cfg_instance)
                problem("configuration.json without device name or instance");
        }
    } else {
        problem("configuration.json is gone");
    }

    if (dir.exists("eeprom.bin")) {
        const std::string img = read_whole_file(dir / "eeprom.bin");
        // A fresh image is the zero record alone; a saved one ends with the record.
        if (img.size() == kRecordSize && img == std::string(kRecordSize, '\0')) {
        } else if (img.size() != kEepromOffset + kRecordSize) {
            problem("eeprom.bin of " + std::to_string(img.size()) + " bytes");
        } else {
            const auto* r = reinterpret_cast<const std::uint8_t*>(img.data() + kEepromOffset);
            std::uint64_t instance = 0;
            for (int i = 7; i >= 0; --i)
                instance = instance << 8 | r[8 + i];
            const std::size_t name_len = strnlen(reinterpret_cast<const char*>(r + 32), 32);
            if ((r[0] | r[1] << 8) != kValidCode || name_len == 32)
                problem("eeprom.bin record without its validity code or with an unterminated name");
            else {
                s.rec_name = std::string(reinterpret_cast<const char*>(r + 32), name_len);
                s.rec_instance = static_cast<std::uint32_t>(instance);
            }
        }
    }

    if (dir.exists("BACnet_BDT_table")) {
        const std::string raw = read_whole_file(dir / "BACnet_BDT_table");
        if (raw.size() != kBdtRecords * kBdtRecordSize) {
            problem("BACnet_BDT_table of " + std::to_string(raw.size()) + " bytes");
        } else {
            std::string entries;
            for (std::size_t i = 0; i < kBdtRecords; ++i) {
                const auto* e = reinterpret_cast<const std::uint8_t*>(raw.data() + i * kBdtRecordSize);
                if (e[0] == 0)
                    continue;
                entries += std::to_string(e[4]) + "." + std::to_string(e[5]) + "." + std::to_string(e[6]) + "." +
                           std::to_string(e[7]) + ":" + std::to_string(e[8] << 8 | e[9]) + ";";
            }
            s.bdt = entries;
        }
    }

    for (int i = 0; i < 4; ++i) {
        const std::string name = "r_tempfile_" + std::to_string(i);
        if (!dir.exists(name))
            continue;
        const std::string img = read_whole_file(dir / name);
        if (img.size() != kRetainedSize) {
            problem(name + " of " + std::to_string(img.size()) + " bytes");
            continue;
        }
        float pv = 0;
        std::memcpy(&pv, img.data(), sizeof pv);
        if (!av_values.count(pv))
            problem(name + " holds a present value never written: " + std::to_string(pv));
    }

    // A kill between writing a temp file and renaming it leaves the temp
    // file; the next start must not mind it.
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().extension() == ".tmp")
            temp_files.insert(e.path().filename().string() + "@" +
                              std::to_string(fs::last_write_time(e.path()).time_since_epoch().count()));
    return s;
}

// The one value of a Read-Property of the Device (by the wildcard instance).
std::optional<BACNET_APPLICATION_DATA_VALUE> read_device(BacnetClient& client, BACNET_PROPERTY_ID property,
                                                         std::uint8_t tag)
{
    const BacReply r = client.read_property(OBJECT_DEVICE, kWildcard, property);
    BACNET_READ_PROPERTY_DATA ack{};
    BACNET_APPLICATION_DATA_VALUE v{};
    if (r.kind != BacReply::ComplexAck ||
        rp_ack_decode_service_request(r.service_data.data(), static_cast<unsigned>(r.service_data.size()), &ack) <= 0 ||
        bacapp_decode_application_data(ack.application_data, static_cast<std::uint32_t>(ack.application_data_len), &v) <= 0 ||
        v.tag != tag)
        return std::nullopt;
    return v;
}

TEST(KillDuringSave, EveryFileIsOldOrNewAndTheDeviceComesBackWithItsParameters)
{
    const int seconds = env_positive_int("KLX_KILL_SECONDS", 25);
    const unsigned seed =
        static_cast<unsigned>(env_positive_int("KLX_KILL_SEED", static_cast<int>(std::random_device{}() >> 1)));
    std::printf("kill: %d s, seed %u (KLX_KILL_SEED)\n", seconds, seed);
    std::mt19937 rng(seed);

    TempDir dir;
    const QilProgram image = qilasm_assemble(retained_program());
    ASSERT_TRUE(image.ok()) << qilasm_formatErrors(image, "retained");
    dir.write("prog.hex", qilasm_imageText(image));
    const std::uint16_t port = free_port();
    // A short process period: the retained files are checked often.
    dir.write("configuration.json",
              R"({"il_conf": {"il_interval": 20, "bacstats_interval": 0, "default_log_path": ".",
                  "bsp_conf": {"IPPort": )" + std::to_string(free_port()) +
                  R"(}}, "bacnet_conf": {"device_name": ")" + kFirstName + R"(", "device_instance": )" +
                  std::to_string(kFirstInstance) + R"(, "bip_conf": {"iface_name": "lo", "bacnet_port": )" +
                  std::to_string(port) + "}}}");
    // The BDT entries name this socket's port, so nothing the controller
    // forwards to them reaches anyone else.
    const int peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer_addr{};
    peer_addr.sin_family = AF_INET;
    peer_addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t peer_len = sizeof peer_addr;
    ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&peer_addr), sizeof peer_addr), 0);
    ASSERT_EQ(::getsockname(peer, reinterpret_cast<sockaddr*>(&peer_addr), &peer_len), 0);
    const std::uint16_t peer_port = ntohs(peer_addr.sin_port);

    BacnetClient client;
    ASSERT_TRUE(client.open("127.0.0.1", port));

    Versions<std::string> names;
    Versions<std::uint32_t> instances;
    Versions<std::string> bdts;
    std::set<float> av_values{0.0f, kRelinquishDefault};
    std::uint32_t seq = 0;
    Stored before;
    before.cfg_name = kFirstName;
    before.cfg_instance = kFirstInstance;
    before.bdt = "";
    int rounds = 0, startup_kills = 0, saves_answered = 0, files_checked = 0;
    std::set<std::string> temp_files;   // name@time of every temp file a kill left
    const auto end = Clock::now() + std::chrono::seconds(seconds);

    for (bool last = false; !last; ++rounds) {
        last = Clock::now() >= end;
        names.start_round();
        instances.start_round();
        bdts.start_round();
        Process proc;
        ASSERT_TRUE(start_controller(proc, dir, {"prog.hex"})) << "round " << rounds;
        const auto started = Clock::now();
        // A quarter of the kills land in start-up (first defaults save,
        // repairs, the first retained image).
        const bool kill_in_startup = !last && rng() % 4 == 0;
        std::chrono::milliseconds kill_after(kill_in_startup ? rng() % 400 : rng() % 1500);
        auto kill_at = started + kill_after;
        if (!kill_in_startup) {
            ASSERT_TRUE(proc.wait_for_output("Task BACNET Inizializzato\n\r", 30s))
                << "round " << rounds << " did not come up\n" << proc.output() << proc.errors();
            // The device comes up with what the configuration file holds.
            client.timeout_ms = 3000;
            const auto name = read_device(client, PROP_OBJECT_NAME, BACNET_APPLICATION_TAG_CHARACTER_STRING);
            const auto id = read_device(client, PROP_OBJECT_IDENTIFIER, BACNET_APPLICATION_TAG_OBJECT_ID);
            ASSERT_TRUE(name && id) << "round " << rounds << ": no answer\n" << proc.output();
            ASSERT_TRUE(before.cfg_name && before.cfg_instance);
            EXPECT_EQ(std::string(name->type.Character_String.value, name->type.Character_String.length),
                      *before.cfg_name)
                << "round " << rounds;
            EXPECT_EQ(id->type.Object_Id.instance, *before.cfg_instance) << "round " << rounds;
            kill_at = Clock::now() + kill_after;
        }
        std::uint32_t instance = before.cfg_instance.value_or(kFirstInstance);
        int bdt_unanswered = 0;   // Write-BDTs of this round still without a result

        // Saves one after the other until the kill; a request cut short by
        // the kill may or may not have been saved.
        for (unsigned step = 0; !kill_in_startup && Clock::now() < kill_at;) {
            const int left = std::max(1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  kill_at - Clock::now()).count()));
            if (last && step == 8)
                break;   // the closing round saves a few times and stops in order
            ++seq;
            switch (step++ % 4) {
            case 0: {
                const std::string name = "Kill " + std::to_string(rounds) + "." + std::to_string(seq);
                BACNET_CHARACTER_STRING text{};
                (void)characterstring_init_ansi(&text, name.c_str());   // test text fits
                BacBytes v(64);
                v.resize(static_cast<std::size_t>(encode_application_character_string(v.data(), &text)));
                names.sent.push_back(name);
                client.timeout_ms = left;
                const BacReply r = client.write_property(OBJECT_DEVICE, instance, PROP_OBJECT_NAME, v);
                if (r.kind == BacReply::SimpleAck) {
                    names.acked = static_cast<int>(names.sent.size()) - 1;
                    ++saves_answered;
                } else if (r.kind != BacReply::None) {
                    ADD_FAILURE() << "object-name write: " << bacnet_reply_text(r);
                }
                break;
            }
            case 1: {
                const std::uint32_t next = kFirstInstance + 1 + seq % 500;
                BacBytes v(16);
                v.resize(static_cast<std::size_t>(encode_application_object_id(v.data(), OBJECT_DEVICE, next)));
                instances.sent.push_back(next);
                client.timeout_ms = left;
                const BacReply r = client.write_property(OBJECT_DEVICE, instance, PROP_OBJECT_IDENTIFIER, v);
                if (r.kind == BacReply::SimpleAck) {
                    instances.acked = static_cast<int>(instances.sent.size()) - 1;
                    instance = next;
                    ++saves_answered;
                } else if (r.kind != BacReply::None) {
                    ADD_FAILURE() << "object-identifier write: " << bacnet_reply_text(r);
                }
                break;
            }
            case 2: {
                // A result is not tied to its request, but results come back
                // in order: a write counts as answered only once every write
                // sent before it has had its result too. A result that comes
                // after its own wait ended belongs to an earlier write.
                auto take_result = [&](const BacBytes& d) {
                    if (d.size() < 6 || d[0] != 0x81 || d[1] != 0x00)
                        return;
                    EXPECT_EQ(d[4] << 8 | d[5], 0) << "Write-BDT refused";
                    if (bdt_unanswered > 0 && --bdt_unanswered == 0) {
                        bdts.acked = static_cast<int>(bdts.sent.size()) - 1;
                        ++saves_answered;
                    }
                };
                for (int i = 0; i < 64; ++i) {
                    const BacBytes d = client.receive(0);
                    if (d.empty())
                        break;
                    take_result(d);
                }
                bdts.sent.push_back(bdt_text(seq, peer_port));
                client.send_datagram(write_bdt_frame(seq, peer_port));
                ++bdt_unanswered;
                const auto deadline = Clock::now() + std::chrono::milliseconds(left);
                while (bdt_unanswered > 0 && Clock::now() < deadline) {
                    const BacBytes d = client.receive(static_cast<int>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
                    take_result(d);
                }
                break;
            }
            default: {
                const float value = static_cast<float>(seq);
                av_values.insert(value);
                BacBytes v(8);
                v.resize(static_cast<std::size_t>(encode_application_real(v.data(), value)));
                client.timeout_ms = left;
                const BacReply r = client.write_property(OBJECT_ANALOG_VALUE, 1, PROP_PRESENT_VALUE, v, 8);
                if (r.kind != BacReply::SimpleAck && r.kind != BacReply::None)
                    ADD_FAILURE() << "present-value write: " << bacnet_reply_text(r);
                break;
            }
            }
        }

        if (last) {
            proc.send_signal(SIGTERM);
            EXPECT_EQ(proc.wait_exit(30s), 0) << proc.output() << proc.errors();
        } else {
            std::this_thread::sleep_until(kill_at);
            proc.send_signal(SIGKILL);
            EXPECT_EQ(proc.wait_exit(10s), 128 + SIGKILL) << "round " << rounds;
            startup_kills += kill_in_startup;
        }

        std::vector<std::string> problems;
        std::set<std::string> temps;
        const Stored now = inspect(dir, av_values, problems, temps, files_checked);
        if (!last)
            temp_files.insert(temps.begin(), temps.end());
        for (const auto& p : problems)
            ADD_FAILURE() << "round " << rounds << " (killed " << kill_after.count() << " ms after "
                          << (kill_in_startup ? "start" : "coming up") << "): " << p;
        // A start takes the configuration file's values into the parameter
        // record, so a record save with nothing answered may also hold the
        // file's old value (a kill between the two saves leaves them apart).
        auto check = [&](const char* what, const auto& versions, const auto& was, const auto& is,
                         const auto& also_was) {
            if (!is)
                return;   // not there: the file checks above said whether that is allowed
            const auto old_value = was ? *was : *is;
            EXPECT_TRUE(versions.allows(old_value, *is) || (also_was && versions.allows(*also_was, *is)))
                << "round " << rounds << ": " << what << " holds " << ::testing::PrintToString(*is) << ", was "
                << ::testing::PrintToString(old_value) << ", sent" << text_of(versions.sent) << " (answered up to "
                << versions.acked << ")";
        };
        check("configuration device_name", names, before.cfg_name, now.cfg_name, before.cfg_name);
        check("eeprom object name", names, before.rec_name, now.rec_name, before.cfg_name);
        check("configuration device_instance", instances, before.cfg_instance, now.cfg_instance,
              before.cfg_instance);
        check("eeprom instance", instances, before.rec_instance, now.rec_instance, before.cfg_instance);
        check("BDT file", bdts, before.bdt, now.bdt, before.bdt);
        before = now;
        if (!before.bdt)
            before.bdt = "";
        if (::testing::Test::HasFailure())
            break;
    }
    ::close(peer);
    std::string temps;
    for (const auto& t : temp_files)
        temps += " " + t.substr(0, t.find('@'));
    std::printf("kill: %d rounds (%d killed in start-up, 1 closing), %d saves answered, %d files checked, "
                "temp files seen after kills:%s\n",
                rounds, startup_kills, saves_answered, files_checked, temps.empty() ? " none" : temps.c_str());
}

}  // namespace
