// Serial port driver over a pseudo-terminal: baud rates, line settings, the
// receive ring, and a line that goes away and comes back.
#include <gtest/gtest.h>

#include <termios.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "net/serial.h"
#include "net/uart.h"
#include "support/mstp_bus.h"

namespace {

using namespace std::chrono_literals;

// Polls pred every 2 ms until it is true or the deadline passes, returning false on timeout. The
// receiver thread delivers bytes and disconnects asynchronously, so checks on them must wait.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds deadline = 2000ms)
{
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class SerialPort : public ::testing::Test {
protected:
    // Each test starts with UART index 1 open on the pseudo-terminal. If creation does not return
    // 1, the test stops here, and TearDown still destroys index 1.
    void SetUp() override { ASSERT_EQ(UartCreate(1, bus_.device_path().c_str(), 0), 1); }
    // clean-up
    void TearDown() override { (void)UartDestroy(1); }
    klxtest::MstpBus bus_;
};

TEST_F(SerialPort, BaudRatesOutsideTheListAreRefused)
{
    // A separate serial_t on the same device, used directly and not through the UART index table.
    serial_t* port = serial_create(bus_.device_path().c_str());
    ASSERT_NE(port, nullptr);
    // 76800 has no termios constant but is a standard MS/TP rate the settings accept.
    for (int baud : {9600, 19200, 38400, 57600, 76800, 115200})
        EXPECT_EQ(serial_connect(port, baud, 0, 1, 8), 0) << baud;
    for (int baud : {4800, 0, -1}) {
        testing::internal::CaptureStdout();
        // A refused rate returns -1 and prints exactly this line, ending in a carriage return.
        EXPECT_EQ(serial_connect(port, baud, 0, 1, 8), -1) << baud;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: Baud rate not recognized.\r");
    }
    serial_destroy(port);

    serial_t* missing = serial_create("/nonexistent/tty");
    testing::internal::CaptureStderr();
    // A device that cannot be opened returns -2, which distinguishes it from a refused rate's -1.
    // Its stderr output is captured and discarded.
    EXPECT_EQ(serial_connect(missing, 38400, 0, 1, 8), -2);
    testing::internal::GetCapturedStderr();
    serial_destroy(missing);
}

// A pty keeps speed, stop bits and the raw-mode flags; it forces 8 data bits
// without parity whatever is asked, so those two are not observable here.
TEST_F(SerialPort, LineSettingsAreApplied)
{
    struct Case {
        int baud, stop_bits;
        speed_t speed;
        bool cstopb;
    };
    // Only 2 sets CSTOPB; 1 and 3 both leave it clear.
    const Case cases[] = {
        {115200, 1, B115200, false},
        {9600, 2, B9600, true},
        {38400, 3, B38400, false},   // anything but 2 is one stop bit
    };
    for (const Case& c : cases) {
        ASSERT_EQ(UartInit(1, c.baud, 0, c.stop_bits, 8), 0);
        termios tty{};
        // The settings are read back through the bus's slave descriptor, after UartInit has
        // configured the device path.
        ASSERT_EQ(tcgetattr(bus_.slave_fd(), &tty), 0);
        EXPECT_EQ(cfgetispeed(&tty), c.speed);
        EXPECT_EQ(cfgetospeed(&tty), c.speed);
        EXPECT_EQ((tty.c_cflag & CSTOPB) != 0, c.cstopb);
        // Raw mode: no hardware flow control, no canonical input, echo or signals, no XON or CR
        // translation, and no output processing.
        EXPECT_EQ(tty.c_cflag & CRTSCTS, 0u);
        EXPECT_EQ(tty.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(tty.c_iflag & (IXON | ICRNL), 0u);
        EXPECT_EQ(tty.c_oflag & OPOST, 0u);
    }
}

TEST_F(SerialPort, RingHoldsAtMost2047BytesAndEmptiesWhenOverrun)
{
    serial_t* port = serial_create("unused");
    uint8_t byte = 0xAA;
    // When the ring is empty, buffer_get returns 0 and stores 0 in byte, and serial_get also
    // returns 0.
    EXPECT_EQ(buffer_get(port, &byte), 0);
    EXPECT_EQ(byte, 0);
    EXPECT_EQ(serial_get(port), 0);
    // 2047 puts succeed. Two gets free two slots, which two more puts fill again, so the next put
    // overruns. It returns -1, prints the message, and empties the whole ring, leaving 0
    // available.
    for (int i = 0; i < 2047; ++i) ASSERT_EQ(buffer_put(port, static_cast<uint8_t>(i)), 0);
    EXPECT_EQ(buffer_available(port), 2047);
    EXPECT_EQ(serial_get(port), 0);
    EXPECT_EQ(serial_get(port), 1);
    EXPECT_EQ(buffer_put(port, 1), 0);
    EXPECT_EQ(buffer_put(port, 2), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(buffer_put(port, 3), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "* Debug Uart * Buffer FULL");
    EXPECT_EQ(buffer_available(port), 0);
    serial_destroy(port);
}

TEST_F(SerialPort, BytesFlowBothWaysAndIndexesAboveTwoDoNothing)
{
    ASSERT_EQ(UartInit(1, 38400, 0, 1, 8), 0);
    const klxtest::MstpBytes out = {1, 2, 3, 0x55, 0xFF};
    // UartSendBuffer returns the number of bytes it sent.
    EXPECT_EQ(UartSendBuffer(1, out.data(), static_cast<int>(out.size())), 5);
    bus_.write_raw({9, 8, 7});
    // Bytes written at the other end reach the ring through the receiver thread, so the test waits
    // for them.
    ASSERT_TRUE(eventually([] { return UartAvailable(1) == 3; }));
    uint8_t b = 0;
    for (uint8_t want : {9, 8, 7}) {
        ASSERT_EQ(UartGetData(1, &b), 1);
        EXPECT_EQ(b, want);
    }
    EXPECT_EQ(UartGetData(1, &b), 0);
    // Index 3 is outside the table: create returns 0 and send returns 0. UartInit returns 0 here
    // just as it does on success, so only the send result shows that nothing happened.
    EXPECT_EQ(UartCreate(3, "x", 0), 0);
    EXPECT_EQ(UartInit(3, 38400, 0, 1, 8), 0);
    EXPECT_EQ(UartSendBuffer(3, out.data(), 5), 0);
    EXPECT_EQ(UartWaitEOT(1), 1);
}

TEST_F(SerialPort, UnpluggedLineIsReportedAndReconnects)
{
    ASSERT_EQ(UartInit(1, 38400, 0, 1, 8), 0);
    testing::internal::CaptureStdout();
    // Unplugging is noticed by the receiver, which prints the disconnect and clears the connected
    // flag. After that, UartSendBuffer returns -1.
    bus_.unplug();
    ASSERT_TRUE(eventually([] { return UartIsConnected(1) == 0; }));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Error: Serial [" + bus_.device_path() + "] disconnect"),
              std::string::npos);
    const uint8_t out[] = {1};
    EXPECT_EQ(UartSendBuffer(1, out, 1), -1);

    bus_.replug();
    // After a replug, a fresh UartInit on the same index reconnects the line without a new
    // UartCreate.
    ASSERT_EQ(UartInit(1, 38400, 0, 1, 8), 0);
    bus_.write_raw({42});
    ASSERT_TRUE(eventually([] { return UartAvailable(1) == 1; }));
    uint8_t b = 0;
    EXPECT_EQ(UartGetData(1, &b), 1);
    EXPECT_EQ(b, 42);
}

// The MS/TP thread sleeps until the receiver calls it: after the bytes are in
// the ring (never before), and when the line goes. Kept across a new port object.
std::atomic<int> notified{0};
// Holds -1 until the first notification, then the number of bytes waiting in the ring at that
// moment.
std::atomic<int> waiting_when_notified{-1};
// Runs on the receiver thread, which is why both counters are atomic.
void count_notification()
{
    waiting_when_notified = UartAvailable(1);
    ++notified;
}

TEST_F(SerialPort, ReceiverNotifiesBytesAndALostLine)
{
    ASSERT_EQ(UartSetRxNotify(1, count_notification), 1);
    // Index 3 cannot take a callback and returns 0.
    EXPECT_EQ(UartSetRxNotify(3, count_notification), 0);
    ASSERT_EQ(UartInit(1, 38400, 0, 1, 8), 0);
    // Initialising the port notifies nothing; only received bytes do.
    EXPECT_EQ(notified, 0);
    bus_.write_raw({1, 2, 3});
    ASSERT_TRUE(eventually([] { return notified > 0; }));
    // A count above zero shows the bytes were already in the ring when the notification came.
    EXPECT_GT(waiting_when_notified, 0);

    (void)UartDestroy(1);   // reopened below
    // The callback is not set again after this re-creation, so a notification on the lost line
    // below proves it survived the new port object.
    ASSERT_EQ(UartCreate(1, bus_.device_path().c_str(), 0), 1);
    ASSERT_EQ(UartInit(1, 38400, 0, 1, 8), 0);
    // Notifications from the earlier bytes are counted in before, so the later check only counts
    // notifications caused by the unplug.
    const int before = notified;
    testing::internal::CaptureStdout();
    bus_.unplug();
    ASSERT_TRUE(eventually([] { return UartIsConnected(1) == 0; }));
    testing::internal::GetCapturedStdout();
    EXPECT_GT(notified, before);
    (void)UartSetRxNotify(1, nullptr);   // clean-up
}

}  // namespace
