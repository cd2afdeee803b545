// A controller in normal run (mode 0) over BACnet/IP on loopback: it lists
// only the event-log file, which denies writes and reads back empty; the file services
// answer their refusals; an alarm-enable object created by the program takes
// settings 0..3 and shows them in its present value. Switched to service mode
// through the Device object, it restarts its BACnet task, lists the three
// download files and takes a download, reporting its progress on the console.
// Requests and answers are checked with tshark.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "bacnet_client.h"
#include "services/atomic_file.h"
#include "codec/bac_codec.h"
#include "services/rp.h"
#include "qilasm.h"
#include "support/bacnet_device.h"
#include "support/wireshark.h"

namespace {

using namespace klxtest;
using klx::test::Frame;

constexpr std::uint32_t kDevice = 3714;

std::string program()
{
    return R"(
        .string D[1000] "Abilitazione allarmi"
        .string D[1100] "Allarmi centrale termica"
.create ENAALARM D[2000] name=D[1000] instance=1 pDescription=D[1100] pParUint[0]=D[1200] pParUint[1]=D[1202] pParUint[2]=D[1204] pParUint[3]=D[1206] pParUint[4]=D[1208]
        PROGRAM
        END_PROGRAM
)";
}

class FilesProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        QilProgram image = qilasm_assemble(program());
        // ASSERT_TRUE in SetUp returns from SetUp at once, so the device is not started when the
        // program does not assemble, and the test body then never runs.
        ASSERT_TRUE(image.ok()) << qilasm_formatErrors(image, "files");
        // The device gets the assembled image as text. Both of its output streams go into the
        // message so that a failed start shows why.
        ASSERT_TRUE(device_.start(kDevice, qilasm_imageText(image))) << device_.proc.output() << device_.proc.errors();
        ASSERT_TRUE(client_.open("127.0.0.1", device_.port));
    }
    void TearDown() override
    {
        // Our requests and every answer must decode cleanly.
        if (klx::test::wireshark_available()) {
            // The client keeps only the answers it received. The requests are kept separately in
            // sent_, and the two are joined here so that tshark decodes both directions.
            std::vector<Frame> frames = sent_;
            frames.insert(frames.end(), client_.received().begin(), client_.received().end());
            const auto report = klx::test::wireshark_check_bip(frames);
            EXPECT_TRUE(report.ok) << report.problems;
            // Every test in this fixture must send at least one Atomic-Read-File and one
            // Atomic-Write-File, or these two checks fail; that is why
            // AlarmEnableSettingsOverTheWire ends with two file requests.
            EXPECT_NE(report.decode.find("atomicWriteFile"), std::string::npos);
            EXPECT_NE(report.decode.find("atomicReadFile"), std::string::npos);
        }
        // A nonzero exit status from the device fails the test even when every check in the body
        // passed.
        EXPECT_EQ(device_.stop(), 0) << device_.proc.output();
    }

    // Encodes the request once. It keeps a wrapped copy of the request for the wire check and
    // sends the same service data through the client, returning the client's reply.
    BacReply file_request(std::uint8_t service, const BACNET_ATOMIC_FILE_DATA& d)
    {
        std::uint8_t b[MAX_APDU];
        // Any service other than Atomic-Read-File is encoded as a write.
        const int n = service == SERVICE_CONFIRMED_ATOMIC_READ_FILE ? arf_encode_service_request(b, &d)
                                                                    : awf_encode_service_request(b, &d);
        const BacBytes body(b, b + n);
        // A confirmed-request header is built by hand in front of the service data. This copy only
        // feeds the tshark check; the client builds what it actually sends.
        Frame apdu = {0x00, 0x05, 0x01, service};
        apdu.insert(apdu.end(), body.begin(), body.end());
        sent_.push_back(klx::test::wireshark_bvlc_unicast(klx::test::wireshark_npdu(apdu, true)));
        return client_.request(service, body);
    }
    // Builds a stream-access request whose data is `bytes` octets of 0x5A. A read passes no bytes
    // and uses `count`; a write passes 0 for `count` and relies on the data length.
    static BACNET_ATOMIC_FILE_DATA file(std::uint16_t type, std::uint32_t instance, std::int32_t start,
                                        std::uint32_t count, std::size_t bytes = 0)
    {
        return file_data(type, instance, start, count, std::vector<std::uint8_t>(bytes, 0x5A));
    }
    static BACNET_ATOMIC_FILE_DATA file_data(std::uint16_t type, std::uint32_t instance, std::int32_t start,
                                             std::uint32_t count, const std::vector<std::uint8_t>& data)
    {
        BACNET_ATOMIC_FILE_DATA d{};
        d.object_type = static_cast<BACNET_OBJECT_TYPE>(type);
        d.object_instance = instance;
        d.access = FILE_STREAM_ACCESS;
        d.fileStartPosition = start;
        d.requestedOctetCount = count;
        (void)octetstring_init(&d.fileData, data.data(), data.size());   // test data fits
        return d;
    }
    // The acknowledged data of an Atomic-Read-File (or of a write: its start).
    static bool file_ack(const BacReply& r, BACNET_ATOMIC_FILE_DATA* d)
    {
        // Simple acks, errors and rejects all give false, so callers can ASSERT on the result
        // alone.
        if (r.kind != BacReply::ComplexAck)
            return false;
        const BacBytes ack = r.service_data;
        const auto n = static_cast<unsigned>(ack.size());
        // The decoder is picked from the service that the reply answers. A write ack carries only
        // the start position, so the other fields of `d` are left as they were.
        return (r.service == SERVICE_CONFIRMED_ATOMIC_READ_FILE ? arf_ack_decode_service_request(ack.data(), n, d)
                                                                : awf_ack_decode_service_request(ack.data(), n, d)) > 0;
    }
    // File instances in the object list.
    std::set<std::uint32_t> listed_files()
    {
        // Array index 0 of the object list holds its length; each entry is then read one index at
        // a time.
        const BacBytes v = value_of(client_.read_property(OBJECT_DEVICE, kDevice, PROP_OBJECT_LIST, 0));
        std::uint32_t n = 0;
        std::set<std::uint32_t> files;
        // If the length does not decode, the set stays empty, and the comparison in the test shows
        // an empty set instead of aborting.
        if (decode_application_unsigned(v.data(), static_cast<std::uint32_t>(v.size()), &n) <= 0)
            return files;
        // Whatever count the device reports, the loop stops at index 99.
        for (std::uint32_t i = 1; i <= n && i < 100; ++i) {
            const BacBytes id = value_of(client_.read_property(OBJECT_DEVICE, kDevice, PROP_OBJECT_LIST, i));
            std::uint16_t type = 0;
            std::uint32_t instance = 0;
            if (decode_application_object_id(id.data(), static_cast<std::uint32_t>(id.size()), &type, &instance) > 0 &&
                type == OBJECT_FILE)
                files.insert(instance);
        }
        return files;
    }
    static std::string error_of(const BacReply& r)
    {
        // Errors become "class/code" so tests can compare them as strings. Any other reply is
        // rendered as text, so a failed comparison shows what came back instead.
        return r.kind == BacReply::Error ? std::to_string(r.error_class) + "/" + std::to_string(r.error_code)
                                         : bacnet_reply_text(r);
    }
    static BacBytes value_of(const BacReply& r)
    {
        BACNET_READ_PROPERTY_DATA data{};
        BacBytes ack = r.service_data;
        // A reply that is not a Complex-Ack, or one that fails to decode, gives empty bytes.
        // text_of then renders those empty bytes rather than throwing.
        if (r.kind != BacReply::ComplexAck ||
            rp_ack_decode_service_request(ack.data(), static_cast<unsigned>(ack.size()), &data) <= 0)
            return {};
        return BacBytes(data.application_data, data.application_data + data.application_data_len);
    }

    static std::string text_of(const BacReply& r)
    {
        const BacBytes v = value_of(r);
        return bacnet_value_text(v.data(), static_cast<unsigned>(v.size()));
    }

    BacnetDevice device_;
    BacnetClient client_;
    // Requests sent through file_request, collected in order for the TearDown wire check.
    std::vector<Frame> sent_;
};

TEST_F(FilesProcess, RunModeListsOnlyTheEventLogWhichRefusesWrites)
{
    // The object list holds the Device, the alarm-enable object and file 4.
    const BacReply count = client_.read_property(OBJECT_DEVICE, kDevice, PROP_OBJECT_LIST, 0);
    std::uint32_t n = 0;
    const BacBytes v = value_of(count);
    ASSERT_GT(decode_application_unsigned(v.data(), static_cast<std::uint32_t>(v.size()), &n), 0);
    std::vector<std::pair<std::uint16_t, std::uint32_t>> ids;
    // Unlike listed_files, there is no cap on the index, and every entry must decode. A bad object
    // list therefore stops this test.
    for (std::uint32_t i = 1; i <= n; ++i) {
        const BacBytes id = value_of(client_.read_property(OBJECT_DEVICE, kDevice, PROP_OBJECT_LIST, i));
        std::uint16_t type = 0;
        std::uint32_t instance = 0;
        ASSERT_GT(decode_application_object_id(id.data(), static_cast<std::uint32_t>(id.size()), &type, &instance), 0);
        if (type == OBJECT_FILE)
            ids.emplace_back(type, instance);
    }
    EXPECT_EQ(ids, (std::vector<std::pair<std::uint16_t, std::uint32_t>>{{OBJECT_FILE, 4}}));
    EXPECT_EQ(text_of(client_.read_property(OBJECT_FILE, 4, PROP_OBJECT_NAME)), "\"evtlog\"");
    EXPECT_EQ(text_of(client_.read_property(OBJECT_FILE, 4, PROP_READ_ONLY)), "true");

    // Read-only: file-access-denied, not busy (which a client retries).
    EXPECT_EQ(error_of(file_request(SERVICE_CONFIRMED_ATOMIC_WRITE_FILE, file(OBJECT_FILE, 4, 0, 0, 100))), "1/5");
    // File 1 is not in the run-mode object list, so a write to it gets a different error.
    EXPECT_EQ(error_of(file_request(SERVICE_CONFIRMED_ATOMIC_WRITE_FILE, file(OBJECT_FILE, 1, 0, 0, 100))), "1/31");
    // The requested object has the type of an analog input rather than a file, so the service
    // itself refuses it.
    EXPECT_EQ(error_of(file_request(SERVICE_CONFIRMED_ATOMIC_READ_FILE, file(OBJECT_ANALOG_INPUT, 1, 0, 10))),
              "5/130");
    // The empty file reads as empty data at its end, not as an error.
    BACNET_ATOMIC_FILE_DATA d{};
    // The read asks for 10 octets from offset 0. The ack must echo start 0, carry no data and set
    // end-of-file.
    ASSERT_TRUE(file_ack(file_request(SERVICE_CONFIRMED_ATOMIC_READ_FILE, file(OBJECT_FILE, 4, 0, 10)), &d));
    EXPECT_EQ(d.fileStartPosition, 0);
    EXPECT_EQ(d.fileData.length, 0u);
    EXPECT_TRUE(d.endOfFile);
}

TEST_F(FilesProcess, AlarmEnableSettingsOverTheWire)
{
    // All five settings of instance 1 start at 0, and the present value lists them comma-separated
    // in order.
    EXPECT_EQ(text_of(client_.read_property(OBJECT_ALARM_ENABLE, 1, PROP_PRESENT_VALUE)), "\"0,0,0,0,0\"");
    // Eight bytes hold the application encoding of these small unsigned values.
    std::uint8_t b[8];
    const BacBytes two(b, b + encode_application_unsigned(b, 2));
    // Writing 2 to PROP_PAR_INT3 changes the third field of the present value.
    EXPECT_EQ(client_.write_property(OBJECT_ALARM_ENABLE, 1, PROP_PAR_INT3, two).kind, BacReply::SimpleAck);
    EXPECT_EQ(text_of(client_.read_property(OBJECT_ALARM_ENABLE, 1, PROP_PRESENT_VALUE)), "\"0,0,2,0,0\"");
    const BacBytes four(b, b + encode_application_unsigned(b, 4));
    // The value 4 is refused. The following read shows that the refused write left the earlier
    // setting in place.
    EXPECT_EQ(error_of(client_.write_property(OBJECT_ALARM_ENABLE, 1, PROP_PAR_INT1, four)), "2/37");
    EXPECT_EQ(text_of(client_.read_property(OBJECT_ALARM_ENABLE, 1, PROP_PRESENT_VALUE)), "\"0,0,2,0,0\"");
    // One file request so that the wire check sees both file services too.
    file_request(SERVICE_CONFIRMED_ATOMIC_READ_FILE, file(OBJECT_FILE, 4, 0, 10));
    // A 4-byte write to the read-only file. Its reply is not checked; the request exists for the
    // TearDown decode check.
    file_request(SERVICE_CONFIRMED_ATOMIC_WRITE_FILE, file(OBJECT_FILE, 4, 0, 0, 4));
}

TEST_F(FilesProcess, ServiceModeTakesADownloadAndReportsItsProgress)
{
    std::uint8_t b[8];
    const BacBytes one(b, b + encode_application_unsigned(b, 1));
    // Writing 1 to this Device property switches the controller to service mode. The console lines
    // awaited next confirm the restart.
    ASSERT_EQ(client_.write_property(OBJECT_DEVICE, kDevice, PROP_SELECTOR_1, one).kind, BacReply::SimpleAck);
    // The task is restarted in service mode: no program objects, three download files.
    ASSERT_TRUE(device_.proc.wait_for_output("Task BACNET riavviato in modo 1\n\r", 10s)) << device_.proc.output();
    // The count of 2 waits for the second "Inizializzato" line. The first one was printed at the
    // initial start in SetUp.
    ASSERT_TRUE(device_.proc.wait_for_output("Task BACNET Inizializzato\n\r", 10s, 2)) << device_.proc.output();
    EXPECT_EQ(listed_files(), (std::set<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(text_of(client_.read_property(OBJECT_DEVICE, kDevice, PROP_SELECTOR_1)), "1");
    // After the restart the program-created alarm-enable object no longer exists, so reading it
    // gives an error.
    EXPECT_EQ(error_of(client_.read_property(OBJECT_ALARM_ENABLE, 1, PROP_PRESENT_VALUE)), "1/31");
    EXPECT_EQ(text_of(client_.read_property(OBJECT_FILE, 3, PROP_OBJECT_NAME)), "\"BACnet_QIL_app\"");

    constexpr std::uint32_t kPacket = 400;
    constexpr std::uint32_t kPackets = 25;
    // 25 packets of 400 bytes make 10000 bytes.
    constexpr std::uint32_t kSize = kPacket * kPackets;
    const BacBytes size(b, b + encode_application_unsigned(b, kSize));
    // The file size is set before any data is written; the completion report prints this size.
    ASSERT_EQ(client_.write_property(OBJECT_FILE, 3, PROP_FILE_SIZE, size).kind, BacReply::SimpleAck);
    std::vector<std::uint8_t> image(kSize);
    for (std::uint32_t i = 0; i < kSize; ++i)
        image[i] = static_cast<std::uint8_t>(i * 7 + i / kPacket);

    // The mailbox holds one message: wait for each report before the next
    // packet could replace it.
    const std::string transfer = "Trasferimento BACnet_QIL_app.qpx (tipo 3)";
    std::size_t reports = 0;
    for (std::uint32_t p = 0; p < kPackets; ++p) {
        const std::vector<std::uint8_t> chunk(image.begin() + p * kPacket, image.begin() + (p + 1) * kPacket);
        BACNET_ATOMIC_FILE_DATA ack{};
        // Each packet is written at offset p * 400 with a requested count of 0, since a stream
        // write takes its length from the data.
        ASSERT_TRUE(file_ack(file_request(SERVICE_CONFIRMED_ATOMIC_WRITE_FILE,
                                          file_data(OBJECT_FILE, 3, static_cast<std::int32_t>(p * kPacket), 0, chunk)),
                             &ack))
            << "packet " << p + 1;
        // The write ack must echo the start offset of the packet.
        EXPECT_EQ(ack.fileStartPosition, static_cast<std::int32_t>(p * kPacket));
        std::string report;
        // Reports come after packets 1, 11 and 21 (offsets 0, 4000 and 8000) and a completion
        // report after packet 25. That makes the four reports counted below.
        if (p % 10 == 0 && p + 1 < kPackets)
            report = transfer + ": offset " + std::to_string(p * kPacket) + " di " + std::to_string(kSize) + " byte\n\r";
        else if (p + 1 == kPackets)
            report = transfer + " completato: " + std::to_string(kSize) + " byte\n\r";
        // Packets without a report are not waited on, so the loop only pauses where a report is
        // due.
        if (!report.empty()) {
            ++reports;
            EXPECT_TRUE(device_.proc.wait_for_output(report, 10s)) << "after packet " << p + 1 << "\n"
                                                                   << device_.proc.output();
        }
    }
    EXPECT_EQ(reports, 4u);

    // Read back in pieces; the last one is short and ends the file.
    std::vector<std::uint8_t> back;
    bool eof = false;
    // Reads of 1200 octets return 8 full pieces (9600 bytes) and a ninth piece of 400 that ends
    // the file. The guard of 20 bounds the loop if end-of-file never comes.
    for (int guard = 0; guard < 20 && !eof; ++guard) {
        BACNET_ATOMIC_FILE_DATA ack{};
        const auto start = static_cast<std::int32_t>(back.size());
        ASSERT_TRUE(file_ack(file_request(SERVICE_CONFIRMED_ATOMIC_READ_FILE, file(OBJECT_FILE, 3, start, 1200)), &ack));
        // Each piece must start where the previous one ended.
        ASSERT_EQ(ack.fileStartPosition, start);
        back.insert(back.end(), ack.fileData.value, ack.fileData.value + ack.fileData.length);
        eof = ack.endOfFile;
        // End-of-file must be set exactly on the short piece; a full piece with end-of-file set,
        // or a short one without, fails here.
        EXPECT_EQ(eof, ack.fileData.length < 1200u) << "at " << start;
    }
    EXPECT_TRUE(eof);
    EXPECT_EQ(back, image);
    // The file size read afterward must equal the size set before the transfer.
    EXPECT_EQ(text_of(client_.read_property(OBJECT_FILE, 3, PROP_FILE_SIZE)), std::to_string(kSize));
    // Exactly the four reports, and the process is still serving.
    const std::string out = device_.proc.output();
    std::size_t lines = 0;
    // Counts every occurrence of "Trasferimento " in the whole console output. A fifth report
    // anywhere, or a missing one, changes the count.
    for (std::size_t pos = out.find("Trasferimento "); pos != std::string::npos; pos = out.find("Trasferimento ", pos + 1))
        ++lines;
    EXPECT_EQ(lines, 4u) << out;

    // A description written by a client names the transfer; its control
    // characters do not reach the console.
    BacBytes text;
    // The description contains an ESC character. The expected console line shows it replaced by
    // "?" while the rest of the text stays.
    ASSERT_TRUE(bacnet_parse_value("t:fw\x1b[2J.bin", &text));
    ASSERT_EQ(client_.write_property(OBJECT_FILE, 1, PROP_DESCRIPTION, text).kind, BacReply::SimpleAck);
    const BacBytes ten(b, b + encode_application_unsigned(b, 10));
    // A size of 10 followed by a 10-byte write completes the transfer of file 1 in a single
    // packet.
    ASSERT_EQ(client_.write_property(OBJECT_FILE, 1, PROP_FILE_SIZE, ten).kind, BacReply::SimpleAck);
    BACNET_ATOMIC_FILE_DATA ack{};
    EXPECT_TRUE(file_ack(file_request(SERVICE_CONFIRMED_ATOMIC_WRITE_FILE, file(OBJECT_FILE, 1, 0, 0, 10)), &ack));
    // The report names the transfer by the client-written description and the file instance, and
    // gives the completed size.
    EXPECT_TRUE(device_.proc.wait_for_output("Trasferimento fw?[2J.bin (tipo 1) completato: 10 byte\n\r", 10s))
        << device_.proc.output();
}

}  // namespace
