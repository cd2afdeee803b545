// A schedule that writes objects: two controllers in two network namespaces
// (their broadcasts reach each other). The local schedule's
// List_Of_Object_Property_References names an analog value of its own and one
// of the remote controller; each change of the schedule's value goes to both
// at its Priority_For_Writing, the remote one by WriteProperty (seen on the
// wire with tshark). When the remote controller is gone, the schedule's
// Reliability says communication-failure.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "bacnet_client.h"
#include "codec/bac_codec.h"
#include "codec/bacapp.h"
#include "klxctl.h"
#include "qilasm.h"
#include "services/rp.h"
#include "support/eventually.h"
#include "support/netns.h"
#include "support/process_runner.h"
#include "two_controllers.h"

namespace {

using namespace klxtest;
using namespace std::chrono_literals;

constexpr std::uint32_t kLocalDevice = 2101;
constexpr std::uint32_t kRemoteDevice = 2102;
constexpr std::uint16_t kCommandPort = 41715;
constexpr std::uint32_t kSchedulePv = 3012;   // real present value of the local schedule

// The remote AV and the local one with a schedule (mode 0: the program, here
// the test through the command port, sets its value). Priority for writing 9.
std::string local_program()
{
    std::string p = av_block(4000, 1000, 1, "Valvola locale");
    p += "        .string D[1040] \"Orario valvole\"\n        .set u32 D[3108] 9\n        .set real D[3012] 20.0\n";
    p += "        .create SCHEDULE D[3200] name=D[1040] instance=1 mode=0 pFault=D[3000] pError=D[3001] "
         "pOutOfService=D[3002] pOverridden=D[3003] pReliability=D[3004] pEnable=D[3008] pPresentValue=D[3012] "
         "pPriorityWriting=D[3108] pListOfObjects=D[3112] pDefaultScheduleValue=D[3256] EffectivePeriod=D[3384] "
         "pExceptionSchedule=D[3512] pDescription=D[4024]";
    for (int i = 0; i < 7; ++i) p += " Weekly_Schedule[" + std::to_string(i) + "]=D[" + std::to_string(6000 + 128 * i) + "]";
    return p + "\n        PROGRAM\n        END_PROGRAM\n";
}

std::string remote_program() { return av_block(4000, 1000, 2, "Valvola remota") + "        PROGRAM\n        END_PROGRAM\n"; }

// The first application value of a Read-Property answer.
std::optional<BACNET_APPLICATION_DATA_VALUE> value_of(const BacReply& r)
{
    BACNET_READ_PROPERTY_DATA data{};
    BacBytes ack = r.service_data;
    BACNET_APPLICATION_DATA_VALUE value{};
    if (r.kind != BacReply::ComplexAck ||
        rp_ack_decode_service_request(ack.data(), static_cast<unsigned>(ack.size()), &data) <= 0 ||
        bacapp_decode_application_data(data.application_data, static_cast<std::uint32_t>(data.application_data_len),
                                       &value) <= 0)
        return std::nullopt;
    return value;
}

class ScheduleWrites : public TwoControllers {
protected:
    void SetUp() override
    {
        TwoControllers::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        configure(local_dir_, 0, kLocalDevice, local_program(), kCommandPort, R"({"building_controller": true})");
        configure(remote_dir_, 1, kRemoteDevice, remote_program(), kCommandPort);
        ASSERT_NE(remote_ = start(remote_dir_, 1), nullptr);
        ASSERT_NE(local_ = start(local_dir_, 0), nullptr);
        bool opened = false;
        net_->run_in(0, [&] {
            opened = klx_.connect("127.0.0.1", kCommandPort) == 0 && local_client_.open(net_->address(0), 47808);
        });
        ASSERT_TRUE(opened) << klx_.error();
        net_->run_in(1, [&] { opened = remote_client_.open(net_->address(1), 47808); });
        ASSERT_TRUE(opened);
    }

    void TearDown() override
    {
        klx_.close();
        TwoControllers::TearDown();
    }

    void set_schedule(float value)
    {
        std::uint8_t bytes[4];
        std::memcpy(bytes, &value, sizeof bytes);
        ASSERT_EQ(klx_.write_memory(kSchedulePv, bytes), 0) << klx_.error();
    }

    static std::optional<float> slot9(BacnetClient& client, std::uint32_t instance)
    {
        const auto v = value_of(client.read_property(OBJECT_ANALOG_VALUE, instance, PROP_PRIORITY_ARRAY, 9));
        if (!v || v->tag != BACNET_APPLICATION_TAG_REAL) return std::nullopt;
        return v->type.Real;
    }

    std::optional<std::uint32_t> reliability()
    {
        const auto v = value_of(local_client_.read_property(OBJECT_SCHEDULE, 1, PROP_RELIABILITY));
        if (!v || v->tag != BACNET_APPLICATION_TAG_ENUMERATED) return std::nullopt;
        return v->type.Enumerated;
    }

    TempDir local_dir_, remote_dir_;
    Process* local_ = nullptr;
    Process* remote_ = nullptr;
    KlxClient klx_;
    BacnetClient local_client_, remote_client_;
};

TEST_F(ScheduleWrites, EachChangeGoesToALocalAndARemoteValueAndALostPeerShowsInReliability)
{
    // The list: the local AV 1 and AV 2 of the remote device, both present-value.
    BACNET_DEVICE_OBJECT_PROPERTY_REFERENCE refs[2]{};
    refs[0] = {{OBJECT_ANALOG_VALUE, 1}, PROP_PRESENT_VALUE, BACNET_ARRAY_ALL, {BACNET_NO_DEVICE_TYPE, 0}};
    refs[1] = {{OBJECT_ANALOG_VALUE, 2}, PROP_PRESENT_VALUE, BACNET_ARRAY_ALL, {OBJECT_DEVICE, kRemoteDevice}};
    BacBytes list(64);
    int len = 0;
    for (const auto& r : refs) len += bacapp_encode_device_obj_property_ref(list.data() + len, &r);
    list.resize(static_cast<std::size_t>(len));
    ASSERT_EQ(local_client_.write_property(OBJECT_SCHEDULE, 1, PROP_LIST_OF_OBJECT_PROPERTY_REFERENCES, list).kind,
              BacReply::SimpleAck);
    const BacReply back = local_client_.read_property(OBJECT_SCHEDULE, 1, PROP_LIST_OF_OBJECT_PROPERTY_REFERENCES);
    ASSERT_EQ(back.kind, BacReply::ComplexAck);
    EXPECT_TRUE(local_dir_.exists("schedule_refs.json"));

    // The value the schedule had when the list was written goes out first, then each change.
    EXPECT_TRUE(eventually([&] { return slot9(local_client_, 1) == 20.0f && slot9(remote_client_, 2) == 20.0f; }, 20s))
        << local_->output();
    for (const float v : {23.5f, 26.0f}) {
        set_schedule(v);
        EXPECT_TRUE(eventually([&] { return slot9(local_client_, 1) == v && slot9(remote_client_, 2) == v; }, 20s))
            << v << local_->output();
    }
    EXPECT_EQ(reliability(), std::optional<std::uint32_t>(RELIABILITY_NO_FAULT_DETECTED));

    // The remote controller stops: the next change cannot be written there. A
    // 2 s APDU timeout, so that the request's retries run out within the wait.
    BacBytes timeout(8);
    timeout.resize(static_cast<std::size_t>(encode_application_unsigned(timeout.data(), 2000)));
    ASSERT_EQ(local_client_.write_property(OBJECT_DEVICE, kLocalDevice, PROP_APDU_TIMEOUT, timeout).kind,
              BacReply::SimpleAck);
    remote_->send_signal(SIGTERM);
    ASSERT_EQ(remote_->wait_exit(20s), 0);
    set_schedule(17.0f);
    EXPECT_TRUE(eventually([&] { return slot9(local_client_, 1) == 17.0f; }, 10s));
    EXPECT_TRUE(eventually([&] { return reliability() == RELIABILITY_COMMUNICATION_FAILURE; }, 40s)) << local_->output();

    if (!capturing_) return;
    capture_.stop();
    const auto report = capture_.check();
    if (!report.available) return;
    EXPECT_TRUE(report.ok) << report.problems;
    // Three values to the remote AV 2 at priority 9 (20.0, 23.5, 26.0), each acknowledged.
    std::size_t writes = 0;
    for (std::size_t at = 0; (at = report.decode.find("writeProperty", at)) != std::string::npos; ++at) ++writes;
    EXPECT_GE(writes, 3u) << report.decode;
}

}  // namespace
