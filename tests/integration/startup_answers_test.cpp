// What a client polling the demo sees while the program (re)creates its
// objects: from the first answer after a start, the schedule and the input
// that follows it carry a value the schedule can take; across a warm
// ReinitializeDevice every object stays and the object list keeps its length.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "codec/bac_codec.h"
#include "services/reinit.h"
#include "demo_fixture.h"

namespace {

using namespace klxtest;

// The present value of a Read-Property answer as a REAL, when it is one.
std::optional<float> real_of(const BacReply& reply)
{
    const auto values = values_of(reply);
    if (values.size() != 1 || values[0].tag != BACNET_APPLICATION_TAG_REAL)
        return std::nullopt;
    return values[0].type.Real;
}

// The demo, polled from the moment its process starts.
class DemoFromLaunch : public Demo {
protected:
    void SetUp() override { launch(); }
};

TEST_F(DemoFromLaunch, ScheduleAndItsInputAnswerOnlyValuesTheScheduleCanTake)
{
    // Every value of the week, the holiday exception and the default.
    const std::set<float> possible = {16.0f, 17.0f, 19.0f, 20.0f, 21.0f};
    ASSERT_TRUE(client_.open("127.0.0.1", port_));
    std::vector<std::string> wrong;
    int answers = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::optional<std::chrono::steady_clock::time_point> settled;
    while (std::chrono::steady_clock::now() < deadline &&
           (!settled || std::chrono::steady_clock::now() < *settled + 2s)) {
        if (!settled && proc().output().find("Task BACNET Inizializzato") != std::string::npos)
            settled = std::chrono::steady_clock::now();
        for (const auto& [type, instance] : {std::pair{OBJECT_SCHEDULE, 1u}, std::pair{OBJECT_ANALOG_INPUT, 3u}}) {
            const BacReply reply = client_.read_property(type, instance, PROP_PRESENT_VALUE);
            if (reply.kind != BacReply::ComplexAck)
                continue;   // not there yet: unknown-object, or no answer before the link is up
            ++answers;
            const std::optional<float> v = real_of(reply);
            if (!v || !possible.contains(*v))
                wrong.push_back(std::to_string(type) + ":" + std::to_string(instance) + " " +
                                bacnet_reply_text(reply) + " " + (v ? std::to_string(*v) : "?"));
        }
    }
    ASSERT_TRUE(settled) << proc().output();
    EXPECT_GT(answers, 10);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " answers, the first: " << wrong.front();
}

// A shorter period makes the restart's steps quick, as a site would run it.
class DemoRestarting : public Demo {
protected:
    void edit_configuration(std::string& conf) override
    {
        ASSERT_TRUE(replace_once(conf, "\"il_interval\": 1000", "\"il_interval\": 200"));
    }
};

TEST_F(DemoRestarting, WarmStartKeepsEveryObjectAnswering)
{
    const auto count_of = [](const BacReply& reply) -> std::optional<std::uint32_t> {
        const auto values = values_of(reply);
        if (values.size() != 1 || values[0].tag != BACNET_APPLICATION_TAG_UNSIGNED_INT)
            return std::nullopt;
        return values[0].type.Unsigned_Int;
    };
    const std::optional<std::uint32_t> objects = count_of(client_.read_property(OBJECT_DEVICE, 714, PROP_OBJECT_LIST, 0));
    ASSERT_TRUE(objects);

    std::atomic<bool> stop{false};
    std::mutex mx;
    std::vector<std::string> wrong;
    std::atomic<int> polls{0}, silent{0};
    std::thread poller([&] {
        BacnetClient c;
        ASSERT_TRUE(c.open("127.0.0.1", port_));
        while (!stop) {
            const BacReply list = c.read_property(OBJECT_DEVICE, 714, PROP_OBJECT_LIST, 0);
            const BacReply av = c.read_property(OBJECT_ANALOG_VALUE, 1, PROP_PRESENT_VALUE);
            const BacReply ai = c.read_property(OBJECT_ANALOG_INPUT, 1, PROP_PRESENT_VALUE);
            ++polls;
            std::lock_guard lock(mx);
            for (const BacReply* r : {&list, &av, &ai}) {
                if (r->kind == BacReply::None)
                    ++silent;   // waited out: allowed, an answer never says the object is gone
                else if (r->kind != BacReply::ComplexAck)
                    wrong.push_back(bacnet_reply_text(*r));
            }
            if (list.kind == BacReply::ComplexAck && count_of(list) != objects)
                wrong.push_back("object-list[0] " + std::to_string(count_of(list).value_or(0)));
        }
    });

    std::uint8_t b[64];
    BACNET_CHARACTER_STRING pw{};
    (void)characterstring_init_ansi(&pw, "quendral");   // fits
    const int n = reinit_encode_apdu(b, 0, BACNET_REINIT_WARMSTART, &pw);
    EXPECT_EQ(client_.request(SERVICE_CONFIRMED_REINITIALIZE_DEVICE, BacBytes(b + 4, b + n)).kind, BacReply::SimpleAck);
    EXPECT_TRUE(proc().wait_for_output("Task BACNET Inizializzato\n\r", 20s, 2)) << proc().output();
    // A while longer: the first passes after the restart.
    const int after = polls.load();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (polls.load() < after + 20 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    stop = true;
    poller.join();
    EXPECT_GT(polls.load(), after + 10);
    std::lock_guard lock(mx);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong answers in " << polls.load() << " polls, the first: "
                               << wrong.front();
    EXPECT_LT(silent.load(), 3 * polls.load() / 2) << "most requests went unanswered";
}

}  // namespace
