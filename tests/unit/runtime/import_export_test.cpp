// Import/export objects: discovery by name with device ranges, the read and
// write cycles with their acknowledgements, time-outs and communicationError,
// relinquish, rediscovery and the value the program reads. The requests are
// taken out of the BACnet/IP transmit queue.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "runtime/bacnet_task.h"
#include "engine/memory.h"
#include "objects/imp_exp.h"
#include "services/rpm.h"
#include "settings/configuration.h"
#include "support/fake_clock.h"
#include "unit/runtime/services_fixture.h"

namespace {

using services_test::Bytes;
using services_test::Sent;

// Device instance of the remote peer registered in SetUp and named in most I-Have messages.
constexpr std::uint32_t kRemote = 150;

class ImportExportTest : public services_test::Services {
protected:
    void SetUp() override
    {
        Services::SetUp();
        // Program memory is initialised before the import/export objects, which store addresses
        // into it.
        IO_MemoryInit();
        IMP_EXP_Init();
        BACNET_ADDRESS remote{};
        remote.mac_len = 6;
        const std::uint8_t mac[6] = {10, 0, 0, 7, 0xBA, 0xC0};
        std::memcpy(remote.mac, mac, 6);
        remote.source_net = BACNET_PORT_BIP;
        // Registers the peer with a max APDU of 1476 under a six-byte BACnet/IP MAC.
        // ImportManyTest re-registers it with a smaller max APDU in one test.
        address_add(kRemote, 1476, &remote);
    }
    void TearDown() override
    {
        // Every import/export object is freed before the base fixture's teardown.
        IMP_EXP_FreeAll();
        Services::TearDown();
    }

    // Program-memory addresses of one object's parameters, filled by make() and kept in vars_
    // under the object's instance. A second make() with the same instance overwrites the entry.
    struct Vars {
        std::uint32_t value, name, min, max, polling, timeout, repeat, write, priority, enable, set, error;
    };
    // Bump allocator in program memory starting at 0x2000. var(32) then var(4) return 0x2000 and
    // 0x2020, and space is never reclaimed within a test.
    std::uint32_t var(std::uint32_t bytes)
    {
        const std::uint32_t at = next_;
        next_ += bytes;
        return at;
    }
    // Writes the name followed by a zero terminator, so a shorter name fully replaces a longer
    // one.
    void set_name(std::uint32_t at, const std::string& name)
    {
        for (std::size_t i = 0; i < name.size(); ++i)
            IO_WriteMem1Byte(at + i, static_cast<std::uint8_t>(name[i]));
        IO_WriteMem1Byte(at + name.size(), 0);
    }
    // An enabled object with 1 s polling, 500 ms time-out and 3 tolerated time-outs.
    _a_value_object* make(std::uint32_t instance, bool is_export, const std::string& remote_name,
                          std::int32_t min = -1, std::int32_t max = -1)
    {
        const std::uint32_t own_name = var(32);
        set_name(own_name, "IE_" + std::to_string(instance));
        std::uint32_t requested = instance;
        std::uint32_t mode = 2;
        // The object's own name address, the requested instance and the mode are passed by
        // pointer. A null result ends make() after the failed expectation.
        _a_value_object* node = IMP_EXP_Create(own_name, &requested, &mode);
        EXPECT_NE(node, nullptr);
        if (!node)
            return nullptr;
        auto* r = static_cast<_imp_exp_object_t*>(node->pSpecific);
        Vars& v = vars_[instance];
        // Sizes follow how each value is accessed: 4 bytes for IO_WriteMem4Bytes values, 1 byte
        // for flags, and 128 bytes for the remote name.
        v = Vars{var(4), var(128), var(4), var(4), var(4), var(4), var(4), var(1), var(1), var(1), var(1), var(1)};
        const std::uint32_t ticket = var(4);
        // The object reaches its value through one indirection: the ticket holds the address of
        // v.value. Tests therefore read results with value_of(vars_[i].value).
        IO_WriteMem4Bytes(ticket, v.value);   // the ticket names the program variable
        r->pTicketToBeAccessed = ticket;
        r->pForeignObjectName = v.name;
        r->pForeignDeviceIDMin = v.min;
        r->pForeignDeviceIDMax = v.max;
        r->pAccessPollingTimeMs = v.polling;
        r->pAccessTimeoutMs = v.timeout;
        r->pRepeatTimesAfterAccessTimeout = v.repeat;
        r->pReadOrWriteAccess = v.write;
        r->pWriteAccessPriority = v.priority;
        r->pEnableImportExport = v.enable;
        r->pSetWriteValue = v.set;
        r->pOUTError = v.error;
        set_name(v.name, remote_name);
        // -1 is stored as all ones. The pair -1/-1 means no device range, as the Who-Has without
        // limits in the first test shows.
        IO_WriteMem4Bytes(v.min, static_cast<std::uint32_t>(min));
        IO_WriteMem4Bytes(v.max, static_cast<std::uint32_t>(max));
        IO_WriteMem4Bytes(v.polling, 1000);
        IO_WriteMem4Bytes(v.timeout, 500);
        IO_WriteMem4Bytes(v.repeat, 3);
        IO_WriteMem1Byte(v.write, is_export ? 1 : 0);
        IO_WriteMem1Byte(v.enable, 1);
        IO_WriteMem1Byte(v.set, 1);
        // Runs last because it reads the parameters set above. The priority is never written by
        // make(), and the export test reads 16 after this call.
        IMP_EXP_Do_Init(node);
        return node;
    }
    static _imp_exp_object_t* rec(_a_value_object* node) { return static_cast<_imp_exp_object_t*>(node->pSpecific); }
    // The 4 bytes at the address are reinterpreted as a float, so the NaN stored on reset shows up
    // as NaN here.
    static float value_of(std::uint32_t at) { return std::bit_cast<float>(IO_ReadMem4Bytes(at)); }

    // By default the I-Have describes AV 3 of the given device, with the name copied into its
    // character string.
    static BACnet_I_Have_Data i_have(std::uint32_t device, const std::string& name,
                                     std::uint16_t type = OBJECT_ANALOG_VALUE, std::uint32_t instance = 3)
    {
        BACnet_I_Have_Data d{};
        d.device_id = {OBJECT_DEVICE, device};
        d.object_id = {type, instance};
        (void)characterstring_init_ansi(&d.object_name, name.c_str());   // test text fits
        return d;
    }
    static Bytes real_value(float v)
    {
        std::uint8_t b[8];
        return Bytes(b, b + encode_application_real(b, v));
    }
    static void read_ack(_imp_exp_object_t* r, const Bytes& value, std::uint32_t property = PROP_PRESENT_VALUE)
    {
        // Uses the object's own remote object and pending invoke_id, so the ack matches the
        // outstanding read unless a case changes the property or the value.
        const BACNET_OBJECT_ID object = r->ext_object;
        verifyReceivedDataFromReadAck(static_cast<std::uint8_t>(r->invoke_id), &object, property, value.data(),
                                      static_cast<int>(value.size()));
    }
    // Service choices of the requests sent since the last call (unconfirmed ones as 100 + choice).
    static std::vector<int> requests(std::vector<Sent>* all = nullptr)
    {
        std::vector<int> out;
        // sent() returns what was queued since its last call, so each call drains the queue. Tests
        // call requests() on its own to discard traffic.
        const auto sent_now = sent();
        for (const Sent& s : sent_now) {
            // Unconfirmed choices sit at byte 1 and are offset by 100 so they cannot collide with
            // confirmed choices. Confirmed requests are matched on the high nibble only, with the
            // choice at byte 3 after the invoke ID at byte 2.
            if (s.apdu.size() >= 2 && s.apdu[0] == PDU_TYPE_UNCONFIRMED_SERVICE_REQUEST)
                out.push_back(100 + s.apdu[1]);
            else if (s.apdu.size() >= 4 && (s.apdu[0] & 0xF0) == PDU_TYPE_CONFIRMED_SERVICE_REQUEST)
                out.push_back(s.apdu[3]);
        }
        if (all)
            *all = sent_now;
        return out;
    }
    // Runs the object until it waits for its read acknowledgement.
    void bind_import(_a_value_object* node, std::uint32_t device = kRemote)
    {
        // The first pass sends the Who-Has, and the I-Have binds device and object. The second
        // pass sends the read. Both requests stay queued for the caller to drain.
        IMP_EXP_Do_Run(node);
        ASSERT_EQ(rec(node)->phase, IMP_EXP_WAIT_IHAVE);
        const BACnet_I_Have_Data d = i_have(device, "Temperatura mandata");
        verifyReceivedDataFromIHave(&d);
        IMP_EXP_Do_Run(node);
        ASSERT_EQ(rec(node)->phase, IMP_EXP_WAIT_READ_ACK);
        ASSERT_NE(rec(node)->invoke_id, 0u);
    }

    static constexpr int kWhoHas = 100 + SERVICE_UNCONFIRMED_WHO_HAS;
    static constexpr int kReadProperty = SERVICE_CONFIRMED_READ_PROPERTY;
    static constexpr int kWriteProperty = SERVICE_CONFIRMED_WRITE_PROPERTY;

    // Advanced by advance_ms. Polling intervals and time-outs are measured against it, including
    // the value returned by Time_getTimer.
    FakeClock clock;
    std::map<std::uint32_t, Vars> vars_;

private:
    std::uint32_t next_ = 0x2000;
};

TEST_F(ImportExportTest, ImportFollowsTheRemoteValue)
{
    _a_value_object* node = make(1, false, "Temperatura mandata");
    _imp_exp_object_t* r = rec(node);
    // Before any read, the present value is NaN.
    EXPECT_TRUE(std::isnan(r->presentValue.value.vreal));

    std::vector<Sent> all;
    IMP_EXP_Do_Run(node);
    // The first pass sends only a Who-Has. requests(&all) also returns the raw APDUs for decoding.
    ASSERT_EQ(requests(&all), std::vector<int>{kWhoHas});
    // Range -1/-1: Who-Has without limits, by name.
    BACNET_WHO_HAS_DATA who{};
    // The two header bytes of an unconfirmed request are skipped before decoding.
    ASSERT_GT(whohas_decode_service_request(all[0].apdu.data() + 2, static_cast<unsigned>(all[0].apdu.size() - 2), &who), 0);
    EXPECT_EQ(who.low_limit, -1);
    EXPECT_TRUE(who.is_object_name);

    const BACnet_I_Have_Data d = i_have(kRemote, "Temperatura mandata");
    verifyReceivedDataFromIHave(&d);
    IMP_EXP_Do_Run(node);
    ASSERT_EQ(requests(&all), std::vector<int>{kReadProperty});
    BACNET_READ_PROPERTY_DATA rp{};
    std::uint8_t reason = 0;
    // The four header bytes of a confirmed request are skipped. The read targets the object named
    // in the I-Have, AV 3.
    ASSERT_GT(rp_decode_service_request(all[0].apdu.data() + 4, static_cast<unsigned>(all[0].apdu.size() - 4), &rp,
                                        &reason), 0);
    EXPECT_EQ(rp.object_type, OBJECT_ANALOG_VALUE);
    EXPECT_EQ(rp.object_instance, 3u);
    EXPECT_EQ(rp.object_property, PROP_PRESENT_VALUE);

    read_ack(r, real_value(21.5f));
    // The invoke ID is released as soon as the ack is handled, before any further pass.
    EXPECT_EQ(r->invoke_id, 0u);
    // The value reaches program memory only on the next pass, which also returns the object to
    // idle.
    IMP_EXP_Do_Run(node);
    EXPECT_EQ(r->phase, IMP_EXP_IDLE);
    EXPECT_EQ(value_of(vars_[1].value), 21.5f);
    EXPECT_EQ(IO_ReadMem1Byte(vars_[1].error), 0);
    float pv = 0;
    std::uint8_t error = 1;
    // The same value is readable through bacnet_property_do_action on import/export instance 1,
    // which returns 1 and clears the error flag.
    EXPECT_EQ(bacnet_property_do_action(OBJECT_IMPORT_EXPORT, 1, 85, &pv, &error), 1);
    EXPECT_EQ(pv, 21.5f);
    EXPECT_EQ(error, 0);

    // Nothing before the polling interval; then a read, without a new discovery.
    IMP_EXP_Do_Run(node);
    EXPECT_TRUE(requests().empty());
    // 1001 ms is just past the 1000 ms polling interval written by make().
    clock.advance_ms(1001);
    IMP_EXP_Do_Run(node);
    EXPECT_EQ(requests(), std::vector<int>{kReadProperty});
    read_ack(r, real_value(23.0f));
    IMP_EXP_Do_Run(node);
    EXPECT_EQ(value_of(vars_[1].value), 23.0f);

    // A new remote name is looked for at the next poll.
    set_name(vars_[1].name, "Temperatura ritorno");
    clock.advance_ms(1001);
    IMP_EXP_Do_Run(node);
    EXPECT_EQ(requests(), std::vector<int>{kWhoHas});
    EXPECT_EQ(r->phase, IMP_EXP_WAIT_IHAVE);
    EXPECT_EQ(r->ext_device.instance, 0xFFFFFFFFu);
}

TEST_F(ImportExportTest, IHaveMatchesNameAndDeviceRange)
{
    struct Case {
        std::int32_t min, max;
        std::uint32_t device;
        const char* name;
        bool taken;
    };
    // Ranges are inclusive: with 100..200, devices 150 and 200 are taken while 99 and 201 are
    // refused. -1/-1 accepts any device. Names must match exactly, so a shorter name, a longer
    // name and a different case are all refused.
    const Case cases[] = {
        {-1, -1, 201, "Pompa", true},    {100, 200, 201, "Pompa", false}, {100, 200, 150, "Pompa", true},
        {100, 200, 99, "Pompa", false},  {100, 200, 200, "Pompa", true},  {-1, -1, 5, "Pomp", false},
        {-1, -1, 5, "Pompa2", false},    {-1, -1, 5, "pompa", false},
    };
    std::uint32_t instance = 1;
    for (const Case& c : cases) {
        // Each case gets the next instance and is freed at the end of the iteration.
        _a_value_object* node = make(instance++, false, "Pompa", c.min, c.max);
        IMP_EXP_Do_Run(node);
        const BACnet_I_Have_Data d = i_have(c.device, c.name);
        verifyReceivedDataFromIHave(&d);
        // Whether the object took the answer is read from the device instance it is bound to.
        EXPECT_EQ(rec(node)->ext_device.instance == c.device, c.taken) << c.min << ".." << c.max << " " << c.device;
        IMP_EXP_FreeAll();
    }
    // In range 100..200 the Who-Has carries the range.
    std::vector<Sent> all;
    // Discards the Who-Has requests left by the cases above.
    requests();
    IMP_EXP_Do_Run(make(1, false, "Pompa", 100, 200));
    ASSERT_EQ(requests(&all), std::vector<int>{kWhoHas});
    BACNET_WHO_HAS_DATA who{};
    ASSERT_GT(whohas_decode_service_request(all[0].apdu.data() + 2, static_cast<unsigned>(all[0].apdu.size() - 2), &who), 0);
    EXPECT_EQ(who.low_limit, 100);
    EXPECT_EQ(who.high_limit, 200);

    // Two objects after the same name both take the answer.
    _a_value_object* twin = make(2, false, "Pompa");
    IMP_EXP_Do_Run(twin);
    const BACnet_I_Have_Data d = i_have(kRemote, "Pompa");
    verifyReceivedDataFromIHave(&d);
    EXPECT_EQ(rec(twin)->ext_device.instance, kRemote);
    EXPECT_EQ(IMP_EXP_Record(1)->ext_device.instance, kRemote);
    // Only the twin's Who-Has remains, because the first object's was drained by the
    // requests(&all) call above.
    EXPECT_EQ(requests(), std::vector<int>{kWhoHas});   // the twin's own search
}

TEST_F(ImportExportTest, WrongAcknowledgementResetsWithError)
{
    struct Case {
        const char* what;
        Bytes value;
        std::uint32_t property;
    };
    const std::uint8_t enumerated[] = {0x91, 0x01};
    const Case cases[] = {
        {"other property", real_value(1.0f), PROP_RELINQUISH_DEFAULT},
        {"wrong data type", Bytes(enumerated, enumerated + 2), PROP_PRESENT_VALUE},
        {"undecodable", Bytes{0x44, 0x41}, PROP_PRESENT_VALUE},
    };
    for (const Case& c : cases) {
        _a_value_object* node = make(1, false, "Temperatura mandata");
        bind_import(node);
        // The ack handler itself resets the object, sets the error and frees the invoke ID, with
        // no pass in between.
        read_ack(rec(node), c.value, c.property);
        EXPECT_EQ(rec(node)->phase, IMP_EXP_RESET) << c.what;
        EXPECT_TRUE(rec(node)->communicationError) << c.what;
        EXPECT_EQ(rec(node)->invoke_id, 0u) << c.what;
        IMP_EXP_Do_Run(node);   // reset: NaN again, rediscovery at once
        EXPECT_TRUE(std::isnan(value_of(vars_[1].value))) << c.what;
        EXPECT_EQ(rec(node)->phase, IMP_EXP_WAIT_IHAVE) << c.what;
        // Freeing all objects and draining the queue gives each case the same start. make(1, ...)
        // then overwrites vars_[1].
        IMP_EXP_FreeAll();
        requests();
    }
    // An object of a type that is not shared fails at the first access.
    _a_value_object* node = make(1, false, "Calendario");
    IMP_EXP_Do_Run(node);
    // The I-Have points at a calendar, which the next pass refuses before any read is sent.
    const BACnet_I_Have_Data d = i_have(kRemote, "Calendario", OBJECT_CALENDAR, 1);
    verifyReceivedDataFromIHave(&d);
    IMP_EXP_Do_Run(node);
    EXPECT_EQ(rec(node)->phase, IMP_EXP_RESET);
    EXPECT_TRUE(rec(node)->communicationError);
    EXPECT_EQ(requests(), std::vector<int>{kWhoHas});   // its search, and no read of the calendar
}

TEST_F(ImportExportTest, TimeOutsReportCommunicationErrorAndRecover)
{
    _a_value_object* node = make(1, false, "Temperatura mandata");
    _imp_exp_object_t* r = rec(node);
    // No I-Have: the Who-Has is repeated after each time-out; the third gives up.
    int who_has = 0;
    // Each pass advances 501 ms, just past the 500 ms time-out. The 20-pass cap ends the loop if
    // communicationError never sets.
    for (int pass = 0; pass < 20 && !r->communicationError; ++pass) {
        IMP_EXP_Do_Run(node);
        for (int s : requests())
            who_has += s == kWhoHas;
        clock.advance_ms(501);
    }
    // Three Who-Has in total match the 3 tolerated time-outs written by make().
    EXPECT_EQ(who_has, 3);
    EXPECT_TRUE(r->communicationError);
    // The error is mirrored into the program's error byte as 1.
    EXPECT_EQ(IO_ReadMem1Byte(vars_[1].error), 1);

    // The next pass starts over; an answer clears the error.
    bind_import(node);
    requests();
    read_ack(r, real_value(5.0f));
    IMP_EXP_Do_Run(node);
    EXPECT_FALSE(r->communicationError);
    EXPECT_EQ(IO_ReadMem1Byte(vars_[1].error), 0);

    // Unanswered reads are sent again until the tolerated number is reached.
    clock.advance_ms(1001);
    IMP_EXP_Do_Run(node);
    EXPECT_EQ(requests(), std::vector<int>{kReadProperty});
    // Two repeats follow, one per 501 ms time-out. Two passes run each time, exactly one
    // Read-Property is expected, and the error stays clear while attempts remain.
    for (int i = 0; i < 2; ++i) {
        clock.advance_ms(501);
        IMP_EXP_Do_Run(node);
        IMP_EXP_Do_Run(node);
        EXPECT_EQ(requests(), std::vector<int>{kReadProperty}) << i;
        EXPECT_FALSE(r->communicationError);
    }
    // The third time-out uses up the three tolerated attempts, so the error is set and the object
    // is reset.
    clock.advance_ms(501);
    IMP_EXP_Do_Run(node);
    EXPECT_TRUE(r->communicationError);
    EXPECT_EQ(r->phase, IMP_EXP_RESET);
    // Disabling before the next pass keeps the object from starting a new discovery, so the count
    // shows only what the reset left.
    IO_WriteMem1Byte(vars_[1].enable, 0);
    IMP_EXP_Do_Run(node);
    EXPECT_EQ(tsm_transaction_count(), 0);   // the reset leaves no transaction behind
}

// An access time-out longer than the transaction's own retries: by then the
// transaction gave up and its invoke ID may serve another request, which the
// import must leave alone (it freed it, ending that request).
TEST_F(ImportExportTest, TimeOutAfterTheTransactionGaveUpLeavesItsInvokeIdToTheNextOwner)
{
    _a_value_object* node = make(1, false, "Temperatura mandata");
    _imp_exp_object_t* r = rec(node);
    // Object_Services_Answer_Ms plus 1000 ms makes the access time-out outlast the transaction's
    // own wait for an answer.
    const std::uint32_t timeout = static_cast<std::uint32_t>(Object_Services_Answer_Ms()) + 1000;
    IO_WriteMem4Bytes(vars_[1].timeout, timeout);
    bind_import(node);
    const auto id = static_cast<std::uint8_t>(r->invoke_id);
    // Advances the transaction timer in 60 s steps, at most 64 times, until the transaction gives
    // up and frees the import's invoke ID.
    for (int i = 0; i < 64 && !tsm_invoke_id_free(id); ++i)
        tsm_timer_milliseconds(60000);
    ASSERT_TRUE(tsm_invoke_id_free(id)) << "the transaction gives up by itself";
    // Another request is given the same invoke ID.
    std::uint8_t other = 0;
    // Invoke IDs are 8 bits, so 256 tries are enough to be handed the same ID again. Every other
    // ID obtained along the way is freed at once.
    for (int i = 0; i < 256 && other != id; ++i) {
        other = tsm_next_free_invokeID();
        if (other != id)
            tsm_free_invoke_id(other);
    }
    ASSERT_EQ(other, id);
    requests();
    // Past its own time-out the import drops invoke_id without freeing the ID that the other
    // request now holds.
    clock.advance_ms(timeout + 1);
    IMP_EXP_Do_Run(node);
    EXPECT_FALSE(tsm_invoke_id_free(id)) << "the other request keeps its transaction";
    EXPECT_EQ(r->invoke_id, 0u);
    IMP_EXP_Do_Run(node);
    EXPECT_EQ(requests(), std::vector<int>{kReadProperty}) << "the import reads again";
    // The new read must use a different ID, since the old one is still taken.
    EXPECT_NE(r->invoke_id, id);
    // Releases the ID held for the other request.
    tsm_free_invoke_id(id);
}

TEST_F(ImportExportTest, ExportWritesAtPriorityAndRelinquishesOnce)
{
    _a_value_object* node = make(1, true, "Setpoint remoto");
    _imp_exp_object_t* r = rec(node);
    // make() never wrote the priority, yet after IMP_EXP_Do_Init it reads 16.
    EXPECT_EQ(IO_ReadMem1Byte(vars_[1].priority), 16);   // 0 corrected at start
    IO_WriteMem1Byte(vars_[1].priority, 8);
    // The program value is stored as the float's raw bits and is sent as a real.
    IO_WriteMem4Bytes(vars_[1].value, std::bit_cast<std::uint32_t>(42.5f));

    // Drains the queue, expects exactly one Write-Property and returns its value bytes and
    // priority. An empty result means the request was missing or did not decode.
    const auto written = [&](std::uint8_t* priority) {
        std::vector<Sent> all;
        const auto kinds = requests(&all);
        EXPECT_EQ(kinds, std::vector<int>{kWriteProperty});
        // Static and cleared on each call. The value bytes are copied out before returning.
        static BACNET_WRITE_PROPERTY_DATA wp;
        wp = BACNET_WRITE_PROPERTY_DATA{};
        if (kinds.size() != 1 ||
            wp_decode_service_request(all[0].apdu.data() + 4, static_cast<unsigned>(all[0].apdu.size() - 4), &wp) < 0)
            return Bytes{};
        *priority = wp.priority;
        return Bytes(wp.application_data, wp.application_data + wp.application_data_len);
    };

    IMP_EXP_Do_Run(node);
    EXPECT_EQ(requests(), std::vector<int>{kWhoHas});
    const BACnet_I_Have_Data d = i_have(kRemote, "Setpoint remoto");
    verifyReceivedDataFromIHave(&d);
    IMP_EXP_Do_Run(node);
    std::uint8_t priority = 0;
    EXPECT_EQ(written(&priority), real_value(42.5f));
    EXPECT_EQ(priority, 8);
    // The write ack carries the object's current invoke ID, so it matches the write just sent.
    verifyReceivedDataFromWriteAck(static_cast<std::uint8_t>(r->invoke_id));
    IMP_EXP_Do_Run(node);
    EXPECT_EQ(r->phase, IMP_EXP_IDLE);

    // The flag goes false: null at the same priority, once.
    IO_WriteMem1Byte(vars_[1].set, 0);
    clock.advance_ms(1001);
    IMP_EXP_Do_Run(node);
    requests();   // rediscovery of an export before each write
    verifyReceivedDataFromIHave(&d);
    IMP_EXP_Do_Run(node);
    EXPECT_EQ(written(&priority), (Bytes{0x00}));
    EXPECT_EQ(priority, 8);
    verifyReceivedDataFromWriteAck(static_cast<std::uint8_t>(r->invoke_id));
    IMP_EXP_Do_Run(node);
    // unsetDone records that the relinquish went out, and the following polls send nothing while
    // the flag stays 0.
    EXPECT_TRUE(r->unsetDone);
    for (int i = 0; i < 3; ++i) {
        clock.advance_ms(1001);
        IMP_EXP_Do_Run(node);
        EXPECT_TRUE(requests().empty()) << i;
        EXPECT_EQ(r->phase, IMP_EXP_IDLE);
    }

    // Set again: the value is written again; a priority of 0 is corrected before the write.
    IO_WriteMem1Byte(vars_[1].set, 1);
    IO_WriteMem1Byte(vars_[1].priority, 0);
    IMP_EXP_Do_Run(node);
    requests();
    verifyReceivedDataFromIHave(&d);
    IMP_EXP_Do_Run(node);
    EXPECT_EQ(written(&priority), real_value(42.5f));
    EXPECT_EQ(priority, 16);
    EXPECT_EQ(IO_ReadMem1Byte(vars_[1].priority), 16);
}

TEST_F(ImportExportTest, DisabledObjectStaysQuiet)
{
    _a_value_object* node = make(1, false, "Temperatura mandata");
    // Disabled before the first pass, so the object never leaves reset.
    IO_WriteMem1Byte(vars_[1].enable, 0);
    for (int i = 0; i < 3; ++i) {
        IMP_EXP_Do_Run(node);
        clock.advance_ms(1001);
    }
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(rec(node)->phase, IMP_EXP_RESET);
    EXPECT_FALSE(rec(node)->communicationError);
    std::uint8_t error = 0;
    float pv = 0;
    // Instance 9 was never created: the call returns 0 and sets the error flag to 1.
    EXPECT_EQ(bacnet_property_do_action(OBJECT_IMPORT_EXPORT, 9, 85, &pv, &error), 0);
    EXPECT_EQ(error, 1);
}

// --- Several reads of one device (extensions.building_controller) ------------------

class ImportManyTest : public ImportExportTest {
protected:
    void SetUp() override
    {
        ImportExportTest::SetUp();
        // building_controller must be on before register_handlers, so the Read-Property-Multiple
        // acknowledgement handler is installed.
        conf_change([](BOARD_CONFIGURATION& c) { c.bacnet_conf.extensions.building_controller = true; });
        register_handlers();   // the RPM acknowledgement's handler
    }

    // n imports of AV 11.. of the remote device, each bound and due in the same pass.
    std::vector<_a_value_object*> bind_imports(unsigned n)
    {
        // Import i is named "Valore i" and bound to AV 10+i, so import 1 reads AV 11.
        std::vector<_a_value_object*> nodes;
        for (unsigned i = 1; i <= n; ++i)
            nodes.push_back(make(i, false, "Valore " + std::to_string(i)));
        // One pass sends every Who-Has, and the I-Haves then bind each object. requests() drops
        // the Who-Has so the next pass's reads are the first traffic seen.
        pass(nodes);
        for (unsigned i = 1; i <= n; ++i) {
            const BACnet_I_Have_Data d = i_have(kRemote, "Valore " + std::to_string(i), OBJECT_ANALOG_VALUE, 10 + i);
            verifyReceivedDataFromIHave(&d);
        }
        requests();
        return nodes;
    }
    // One pass of the BACnet task over every object, in list order.
    static void pass(const std::vector<_a_value_object*>& nodes)
    {
        for (_a_value_object* n : nodes)
            IMP_EXP_Do_Run(n);
    }
    // The RPM request the device should send for AV 11.. (those listed), with its invoke ID.
    static Bytes rpm_of(std::uint8_t invoke_id, std::initializer_list<unsigned> objects)
    {
        std::vector<BACNET_READ_ACCESS_REF> refs;
        for (unsigned i : objects)
            refs.push_back({OBJECT_ANALOG_VALUE, 10 + i, PROP_PRESENT_VALUE, BACNET_ARRAY_ALL});
        std::uint8_t b[256];
        // Encodes a full APDU into 256 bytes. Callers pass the invoke ID taken from the sent
        // request so the bytes compare equal.
        const int n = rpm_encode_apdu(b, sizeof b, invoke_id, refs.data(), static_cast<unsigned>(refs.size()));
        EXPECT_GT(n, 0);
        return n > 0 ? Bytes(b, b + n) : Bytes{};
    }
    // An RPM ACK: per AV 11.. a value, or an error when value is empty.
    static Bytes rpm_ack(std::uint8_t invoke_id, const std::vector<std::pair<unsigned, Bytes>>& results)
    {
        // Built by hand, one result per listed AV: its object ID, opening tag 1, the property, the
        // result and closing tag 1.
        Bytes a = {PDU_TYPE_COMPLEX_ACK, invoke_id, SERVICE_CONFIRMED_READ_PROP_MULTIPLE};
        std::uint8_t b[32];
        for (const auto& [i, value] : results) {
            a.insert(a.end(), b, b + encode_context_object_id(b, 0, OBJECT_ANALOG_VALUE, 10 + i));
            a.insert(a.end(), b, b + encode_opening_tag(b, 1));
            a.insert(a.end(), b, b + encode_context_enumerated(b, 2, PROP_PRESENT_VALUE));
            if (value.empty()) {
                // Fixed bytes carrying ERROR_CLASS_PROPERTY and ERROR_CODE_UNKNOWN_PROPERTY take
                // the place of a value.
                a.insert(a.end(), {0x5E, 0x91, ERROR_CLASS_PROPERTY, 0x91, ERROR_CODE_UNKNOWN_PROPERTY, 0x5F});
            } else {
                a.push_back(0x4E);
                a.insert(a.end(), value.begin(), value.end());
                a.push_back(0x4F);
            }
            a.insert(a.end(), b, b + encode_closing_tag(b, 1));
        }
        return a;
    }
    // The address stored for kRemote, so received PDUs appear to come from the bound peer.
    static BACNET_ADDRESS remote()
    {
        BACNET_ADDRESS a{};
        unsigned max_apdu = 0;
        EXPECT_TRUE(address_get_by_device(kRemote, &max_apdu, &a));
        return a;
    }
};

TEST_F(ImportManyTest, ReadsDueFromOneDeviceGoAsOneRequest)
{
    auto nodes = bind_imports(3);
    std::vector<Sent> all;
    // All three reads fall due in one pass and go out as one Read-Property-Multiple. Every object
    // holds its invoke ID, found at byte 2 of the APDU.
    pass(nodes);
    ASSERT_EQ(requests(&all), std::vector<int>{SERVICE_CONFIRMED_READ_PROP_MULTIPLE});
    const std::uint8_t invoke_id = all[0].apdu[2];
    EXPECT_EQ(all[0].apdu, rpm_of(invoke_id, {1, 2, 3}));
    for (_a_value_object* n : nodes)
        EXPECT_EQ(rec(n)->invoke_id, invoke_id);

    // An error for one property fails that object alone.
    receive(rpm_ack(invoke_id, {{1, real_value(21.5f)}, {2, {}}, {3, real_value(5.0f)}}), remote());
    pass(nodes);
    EXPECT_EQ(value_of(vars_[1].value), 21.5f);
    EXPECT_EQ(value_of(vars_[3].value), 5.0f);
    EXPECT_EQ(IO_ReadMem1Byte(vars_[1].error), 0);
    EXPECT_TRUE(rec(nodes[1])->communicationError);
    EXPECT_EQ(IO_ReadMem1Byte(vars_[2].error), 1);
    EXPECT_EQ(tsm_transaction_count(), 0);
    EXPECT_EQ(requests(), std::vector<int>{kWhoHas});   // the failed one searches again
    const BACnet_I_Have_Data d = i_have(kRemote, "Valore 2", OBJECT_ANALOG_VALUE, 12);
    verifyReceivedDataFromIHave(&d);

    // At the next poll all three again; an ACK that leaves reads out fails them.
    clock.advance_ms(1001);
    pass(nodes);
    ASSERT_EQ(requests(&all), std::vector<int>{SERVICE_CONFIRMED_READ_PROP_MULTIPLE});
    EXPECT_EQ(all[0].apdu, rpm_of(all[0].apdu[2], {1, 2, 3}));
    // An ACK without results for imports 1 and 2 fails them on receipt. Import 3 keeps waiting
    // until the next pass stores 6.0.
    receive(rpm_ack(all[0].apdu[2], {{3, real_value(6.0f)}}), remote());
    EXPECT_TRUE(rec(nodes[0])->communicationError);
    EXPECT_TRUE(rec(nodes[1])->communicationError);
    EXPECT_FALSE(rec(nodes[2])->communicationError);
    EXPECT_EQ(rec(nodes[2])->phase, IMP_EXP_WAIT_READ_ACK);
    pass(nodes);
    EXPECT_EQ(value_of(vars_[3].value), 6.0f);
    EXPECT_EQ(tsm_transaction_count(), 0);
    // One Who-Has for each failed import.
    EXPECT_EQ(requests(), (std::vector<int>{kWhoHas, kWhoHas}));
}

TEST_F(ImportManyTest, RequestsStayWithinThePeersMaxApduAndALoneReadIsReadProperty)
{
    // 50 bytes take two results of 20: three reads are an RPM of two and a Read-Property.
    BACNET_ADDRESS a = remote();
    // Re-registering kRemote lowers its max APDU from 1476 to 50 before the imports are bound.
    address_add(kRemote, 50, &a);
    auto nodes = bind_imports(3);
    std::vector<Sent> all;
    pass(nodes);
    ASSERT_EQ(requests(&all), (std::vector<int>{SERVICE_CONFIRMED_READ_PROP_MULTIPLE, kReadProperty}));
    EXPECT_EQ(all[0].apdu, rpm_of(all[0].apdu[2], {1, 2}));
    // The third read goes alone as a plain Read-Property with its own invoke ID, which leaves two
    // transactions open.
    EXPECT_EQ(rec(nodes[2])->invoke_id, all[1].apdu[2]);
    EXPECT_EQ(tsm_transaction_count(), 2);
}

TEST_F(ImportManyTest, RejectOrAbortFallsBackToReadPropertyForThatDevice)
{
    struct Case {
        const char* what;
        Bytes pdu;   // after the type, the invoke ID and the rest
        bool fallback;
    };
    const Case cases[] = {
        {"reject", {PDU_TYPE_REJECT, 0, REJECT_REASON_UNRECOGNIZED_SERVICE}, true},
        {"abort", {PDU_TYPE_ABORT | 1, 0, ABORT_REASON_OTHER}, true},
        {"error", {PDU_TYPE_ERROR, 0, SERVICE_CONFIRMED_READ_PROP_MULTIPLE, 0x91, ERROR_CLASS_SERVICES, 0x91,
                   ERROR_CODE_SERVICE_REQUEST_DENIED}, false},
    };
    for (const Case& c : cases) {
        auto nodes = bind_imports(2);
        std::vector<Sent> all;
        pass(nodes);
        ASSERT_EQ(requests(&all), std::vector<int>{SERVICE_CONFIRMED_READ_PROP_MULTIPLE}) << c.what;
        Bytes pdu = c.pdu;
        // Byte 1 of each case's PDU is replaced with the invoke ID of the sent request, so the
        // reply matches its transaction.
        pdu[1] = all[0].apdu[2];
        receive(pdu, remote());
        // Each of the three replies ends the transaction.
        EXPECT_EQ(tsm_transaction_count(), 0) << c.what;
        pass(nodes);
        if (!c.fallback) {
            // An Error is the failure of every read in it, not a refusal of the service.
            for (_a_value_object* n : nodes)
                EXPECT_TRUE(rec(n)->communicationError) << c.what;
        } else {
            // At once and without an error: one Read-Property each, and so on at each poll.
            for (int poll = 0; poll < 2; ++poll) {
                // Checked over two polls, so the fallback holds: after each 1001 ms advance both
                // imports send a Read-Property again.
                ASSERT_EQ(requests(&all), (std::vector<int>{kReadProperty, kReadProperty})) << c.what << poll;
                for (_a_value_object* n : nodes) {
                    EXPECT_FALSE(rec(n)->communicationError) << c.what;
                    read_ack(rec(n), real_value(1.0f));
                }
                pass(nodes);
                clock.advance_ms(1001);
                pass(nodes);
            }
            requests();
        }
        // Every case expects a Read-Property-Multiple first, so the earlier fallback does not
        // outlast freeing and rebinding. vars_ is cleared while var() keeps handing out fresh
        // addresses.
        IMP_EXP_FreeAll();
        requests();
        vars_.clear();
    }
}

TEST_F(ImportManyTest, ReadsOutOfStepFallIntoOneRequest)
{
    // Import 2 was read 400 ms after import 1: at 1's poll it is half-way to its own and goes along.
    auto nodes = bind_imports(2);
    // Both imports are due in the first pass after binding, so their reads share one request.
    IMP_EXP_Do_Run(nodes[0]);
    IMP_EXP_Do_Run(nodes[1]);
    std::vector<Sent> all;
    ASSERT_EQ(requests(&all), std::vector<int>{SERVICE_CONFIRMED_READ_PROP_MULTIPLE});
    receive(rpm_ack(all[0].apdu[2], {{1, real_value(1.0f)}}), remote());   // 2 left out: it fails
    // The left-out import 2 fails and searches again, and the I-Have below rebinds it.
    pass(nodes);
    requests();
    const BACnet_I_Have_Data d = i_have(kRemote, "Valore 2", OBJECT_ANALOG_VALUE, 12);
    verifyReceivedDataFromIHave(&d);
    // At 400 ms only the rebound import 2 reads, alone, while import 1 is still inside its 1000
    // ms.
    clock.advance_ms(400);
    pass(nodes);
    ASSERT_EQ(requests(&all), std::vector<int>{kReadProperty});   // 2 alone
    read_ack(rec(nodes[1]), real_value(2.0f));
    pass(nodes);
    // At 1001 ms after import 1's read it is due, and import 2 is 601 ms into its interval, more
    // than half of 1000, so it goes along.
    clock.advance_ms(601);
    pass(nodes);
    ASSERT_EQ(requests(&all), std::vector<int>{SERVICE_CONFIRMED_READ_PROP_MULTIPLE});
    EXPECT_EQ(all[0].apdu, rpm_of(all[0].apdu[2], {1, 2}));
    // Not before half its interval: 2, read 400 ms before 1 falls due, stays out of the request.
    receive(rpm_ack(all[0].apdu[2], {{1, real_value(1.0f)}, {2, real_value(2.0f)}}), remote());
    pass(nodes);
    clock.advance_ms(600);
    // Restarts import 2's interval. After 401 ms more, import 1 is 1001 ms on and import 2 only
    // 401 ms, under 500, so import 1 reads alone.
    rec(nodes[1])->accessPollingTimer = Time_getTimer();
    clock.advance_ms(401);
    pass(nodes);
    ASSERT_EQ(requests(&all), std::vector<int>{kReadProperty});
}

TEST_F(ImportManyTest, KeyOffReadsOnePropertyPerRequest)
{
    // Turned off after SetUp's register_handlers, with no re-registration, and each due read still
    // goes out as its own Read-Property.
    conf_change([](BOARD_CONFIGURATION& c) { c.bacnet_conf.extensions.building_controller = false; });
    auto nodes = bind_imports(3);
    pass(nodes);
    EXPECT_EQ(requests(), (std::vector<int>{kReadProperty, kReadProperty, kReadProperty}));
}

}  // namespace

