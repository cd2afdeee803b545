/*
 * Tests for the program loader, which reads a text image (a star header with an eight-digit hex
 * signature, an optional check line, then one "0x" plus two hex digits line per byte) into program
 * memory. Each test writes its image into a fresh working directory through ScopedWorkDir and
 * loads it with ExtProgLoad, or runs ProgImageParser directly to see the reason a damaged image is
 * refused. The checks cover where bytes land, what a refused or missing file leaves behind, the
 * bounds of the program-memory accessors, writing the erased program to flash.bin, and random
 * input that must never exceed the parser's capacity.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "engine/ext_prog.h"
#include "engine/memory.h"
#include "engine_test_dir.h"

namespace {

// The ScopedWorkDir member is built before SetUp runs, so every file a test writes or loads lies
// in its own empty temporary directory.
class LoaderTest : public ::testing::Test {
protected:
    ScopedWorkDir dir;
    void SetUp() override {
        auto mem = IO_progMemory();
        // Filling with 0x11 lets a test tell memory the loader never touched from the fill value
        // 53 that a load leaves after the last byte.
        std::fill(mem.begin(), mem.end(), 0x11);  // anything but the fill byte
    }
    // The image is written to prog.hex in the current directory and loaded from there; the
    // returned value is 1 on success and 0 on refusal.
    static std::uint32_t load(std::string_view content, std::uint32_t* firma = nullptr) {
        ScopedWorkDir::write("prog.hex", content);
        return ExtProgLoad("prog.hex", firma);
    }
};

TEST_F(LoaderTest, LoadsBytesAndSignatureAndFillsTheRest) {
    std::uint32_t firma = 0;
    // The two data lines give 0x36 = 54 at address 0 and 0x35 = 53 at address 1; every later
    // address then reads 53.
    EXPECT_EQ(load("*0000ABCD\r\n0x36\r\n0x35\r\n", &firma), 1u);
    EXPECT_EQ(firma, 0xABCDu);
    EXPECT_EQ(IO_extProgRead(0), 54);
    EXPECT_EQ(IO_extProgRead(1), 53);
    const auto mem = IO_progMemory();
    EXPECT_TRUE(std::all_of(mem.begin() + 2, mem.end(), [](std::uint8_t b) { return b == 53; }));
}

TEST_F(LoaderTest, HeaderRules) {
    struct Case {
        std::string_view image;
        std::uint32_t result;
        std::uint32_t firma;
    };
    // The signature takes exactly eight hex digits in either case, optionally followed by four
    // more that are skipped. Nine, ten, eleven or seven digits, a non-hex digit, a trailing blank
    // or a missing star are all refused. "*0000000a" still stores 0xA as the signature but returns
    // 0, because no program byte follows.
    const Case cases[] = {
        {"*12345678\r\n0x01\r\n", 1, 0x12345678},
        {"*abcdef01ffff\r\n0x01\r\n", 1, 0xABCDEF01},  // revision read and ignored
        {"*0000000a", 0, 0xA},                          // end of file ends the header; no program byte
        {"*123456789\r\n", 0, 0},
        {"*1234567890\r\n", 0, 0},
        {"*12345678901\r\n", 0, 0},
        {"*1234567\r\n", 0, 0},
        {"*1234567G\r\n", 0, 0},
        {"*12345678 \r\n", 0, 0},
        {"12345678\r\n", 0, 0},
        {"", 0, 0},
    };
    for (const auto& c : cases) {
        std::uint32_t firma = 0;
        EXPECT_EQ(load(c.image, &firma), c.result) << c.image;
        EXPECT_EQ(firma, c.firma) << c.image;
    }
}

TEST_F(LoaderTest, LineRecogniserKeepsOnlyExactLines) {
    // Only "0x" + 2 digits + line end counts; bad lines do not shift addresses.
    ASSERT_EQ(load("*00000000\r\n"
                   "0x1\r\n"      // one digit
                   "0xa1\r\n"     // -> 0
                   "0XB2\r\n"     // upper-case X
                   "0x123\r\n"    // three digits
                   " 0x44\r\n"    // a leading blank is just skipped
                   "0xC3\n"       // LF alone
                   "0xd4\r"       // CR alone
                   "0xg5\r\n"),  // not a digit
              1u);
    // The two-digit lines land at consecutive addresses from 0, whether they end in CR LF, LF
    // alone or CR alone; the rejected lines take no address.
    const std::array<std::uint8_t, 4> expect{0xA1, 0x44, 0xC3, 0xD4};
    for (std::size_t i = 0; i < expect.size(); ++i) EXPECT_EQ(IO_extProgRead(i), expect[i]) << i;
    EXPECT_EQ(IO_extProgRead(4), 53);
}

// What the assembler writes: header, check line, one line per byte.
std::string checked_image(const std::vector<std::uint8_t>& bytes) {
    std::string text = "*51A70001\r\n" + ProgImageParser::check_line(bytes) + "\r\n";
    char line[8];
    for (const std::uint8_t b : bytes) {
        std::snprintf(line, sizeof line, "0x%02X\r\n", b);
        text += line;
    }
    return text;
}

TEST_F(LoaderTest, DamagedImagesAreRefusedAndLeaveNoProgram) {
    const std::vector<std::uint8_t> program{0x36, 0x01, 0x02, 0x03, 0x35};
    const std::string good = checked_image(program);
    ASSERT_EQ(load(good), 1u);
    EXPECT_EQ(IO_extProgRead(4), 0x35);
    // Older images without a check line still load.
    ASSERT_EQ(load("*51A70001\r\n0x36\r\n0x01\r\n"), 1u);

    std::string flipped_crc = good;
    // The header is 11 characters long, so offset 16 into the check line is its last CRC digit;
    // flipping its low bit changes that digit.
    flipped_crc[11 + 16] ^= 1;  // last CRC digit
    std::string flipped_byte = good;
    // This changes a digit of the last data line, so the bytes no longer match the check line.
    flipped_byte[good.size() - 4] = '4';  // 0x35 -> 0x34
    std::string flipped_size = good;
    // Offset 8 into the check line holds the byte count, so the line now claims 4 bytes against
    // the 5 that follow.
    flipped_size[11 + 8] = '4';  // count 5 -> 4
    struct Case {
        const char* what;
        std::string image;
        ProgImageParser::Status why;
    };
    const Case cases[] = {
        {"zero length", "", ProgImageParser::Status::BadHeader},
        {"bad signature", "*51A7000G\r\n" + good.substr(11), ProgImageParser::Status::BadHeader},
        {"no header", good.substr(11), ProgImageParser::Status::BadHeader},
        {"header only", good.substr(0, 11), ProgImageParser::Status::Empty},
        {"cut inside the check line", good.substr(0, 20), ProgImageParser::Status::Truncated},
        {"cut inside a data line", good.substr(0, good.size() - 3), ProgImageParser::Status::Truncated},
        {"cut at a line end", good.substr(0, good.size() - 6), ProgImageParser::Status::Truncated},
        {"legacy image cut inside its last line", "*51A70001\r\n0x36\r\n0x0", ProgImageParser::Status::Truncated},
        {"flipped checksum digit", flipped_crc, ProgImageParser::Status::Damaged},
        {"flipped program byte", flipped_byte, ProgImageParser::Status::Damaged},
        {"wrong byte count", flipped_size, ProgImageParser::Status::Damaged},
        {"a byte too many", good + "0x00\r\n", ProgImageParser::Status::Damaged},
        {"malformed check line", "*51A70001\r\n=0000 5\r\n0x36\r\n", ProgImageParser::Status::Damaged},
    };
    for (const auto& c : cases) {
        // With no sink the parser only reports a status; finish is called only when feed has not
        // already refused the input.
        ProgImageParser parser(nullptr, nullptr, MAX_PRGSPACE);
        auto status = parser.feed(std::span(reinterpret_cast<const std::uint8_t*>(c.image.data()), c.image.size()));
        if (status == ProgImageParser::Status::Ok) status = parser.finish();
        EXPECT_EQ(status, c.why) << c.what;
        ASSERT_EQ(load(good), 1u);
        // Loading the good image first puts 54 at address 0, so reading 53 afterwards shows the
        // refused load did not keep the earlier program either.
        EXPECT_EQ(load(c.image), 0u) << c.what;
        // Nothing of the refused image stays in program memory.
        EXPECT_EQ(IO_extProgRead(0), 53) << c.what;
    }
}

TEST_F(LoaderTest, BareLfAfterHeaderSwallowsNextCharacter) {
    // After a header ended by LF alone, the next character is consumed, so "x01" is not recognised
    // and 0x02 becomes the first byte.
    ASSERT_EQ(load("*00000000\n0x01\r\n0x02\r\n"), 1u);
    EXPECT_EQ(IO_extProgRead(0), 2);
    EXPECT_EQ(IO_extProgRead(1), 53);
}

TEST_F(LoaderTest, ImageLargerThanProgramMemoryFails) {
    std::string image = "*00000000\r\n";
    // Each data line is six characters; reserving for one extra line covers the image after the
    // second append.
    image.reserve(image.size() + (MAX_PRGSPACE + 1) * 6);
    for (std::uint64_t i = 0; i < MAX_PRGSPACE; ++i) image += "0x00\r\n";
    EXPECT_EQ(load(image), 1u);  // exactly full still loads
    image += "0x00\r\n";
    EXPECT_EQ(load(image), 0u);
}

TEST_F(LoaderTest, MissingAndUnopenableFiles) {
    // A missing file returns 0 and leaves the fixture's 0x11 in place, unlike a refused image,
    // which leaves the fill value.
    EXPECT_EQ(ExtProgLoad("missing.hex", nullptr), 0u);
    EXPECT_EQ(IO_extProgRead(0), 0x11);  // untouched
    EXPECT_EQ(ExtProgLoad(nullptr, nullptr), 0u);
    std::filesystem::create_directory("adir");
    EXPECT_EQ(ExtProgLoad("adir", nullptr), 0u);
}

TEST_F(LoaderTest, AccessorsAreBounded) {
    std::array<std::uint8_t, 10> buf{};
    IO_progMemory()[MAX_PRGSPACE - 2] = 7;
    IO_progMemory()[MAX_PRGSPACE - 1] = 8;
    // A block starting two bytes before the end returns 1 but copies only those two bytes;
    // starting at the end returns 0.
    EXPECT_EQ(IO_extProgReadBlock(MAX_PRGSPACE - 2, buf.data(), 10), 1);
    EXPECT_EQ(buf[0], 7);
    EXPECT_EQ(buf[1], 8);
    EXPECT_EQ(buf[2], 0);  // nothing copied past the end
    EXPECT_EQ(IO_extProgReadBlock(MAX_PRGSPACE, buf.data(), 1), 0);
    EXPECT_EQ(IO_extProgRead(MAX_PRGSPACE), 255);
    EXPECT_EQ(IO_extProgWrite(MAX_PRGSPACE, 1), 0);
    EXPECT_EQ(IO_extProgWrite(MAX_PRGSPACE - 1, 9), 1);
    EXPECT_EQ(IO_extProgRead(MAX_PRGSPACE - 1), 9);
}

TEST_F(LoaderTest, DeleteWritesErasedProgramToFlashFile) {
    // ExtProgDelete returns 0 on success, leaves 54 then the fill value 53 in memory, and writes a
    // full MAX_PRGSPACE-byte flash.bin without leaving the temporary file behind.
    EXPECT_EQ(ExtProgDelete(), 0);
    EXPECT_EQ(IO_extProgRead(0), 54);
    EXPECT_EQ(IO_extProgRead(1), 53);
    EXPECT_EQ(std::filesystem::file_size("flash.bin"), MAX_PRGSPACE);
    EXPECT_FALSE(std::filesystem::exists("flash.bin.tmp"));

    // bsp_programSave returns 0 when the target directory does not exist.
    EXPECT_EQ(bsp_programSave("nodir/flash.bin"), 0);
    // "flash.bin" cannot be replaced: the failure is reported inverted.
    std::filesystem::remove("flash.bin");
    std::filesystem::create_directory("flash.bin");
    EXPECT_EQ(ExtProgDelete(), 1);
    EXPECT_FALSE(std::filesystem::exists("flash.bin.tmp"));
}

TEST(ProgImageParserTest, RandomInputStaysWithinCapacity) {
    // Header plus noise rich in the recogniser's own characters.
    static constexpr char alphabet[] = "0x0X1fF\r\n \x00*zx";
    // The fixed seed makes every run feed the same 300 images.
    std::mt19937 rng(2097152);
    struct Sink {
        // Capacity is 0 to 7 bytes, so the noise regularly produces more lines than the parser may
        // store.
        std::uint64_t capacity, stored = 0;
        bool out_of_order = false;
    };
    for (int round = 0; round < 300; ++round) {
        Sink sink{rng() % 8};
        ProgImageParser parser(
            [](void* c, std::uint64_t address, std::uint8_t) {
                auto* s = static_cast<Sink*>(c);
                // Bytes must arrive at addresses 0, 1, 2 and so on, each below the capacity.
                if (address != s->stored || address >= s->capacity) s->out_of_order = true;
                ++s->stored;
            },
            &sink, sink.capacity);
        // Every third round has no header, so the parser also sees input that fails at the start.
        std::string text = round % 3 == 0 ? "" : "*00000000\r\n";
        for (int i = 0; i < 200; ++i) text += alphabet[rng() % (sizeof alphabet - 1)];
        auto status = parser.feed(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        if (status == ProgImageParser::Status::Ok) status = parser.finish();
        EXPECT_FALSE(sink.out_of_order);
        EXPECT_LE(sink.stored, sink.capacity);
        EXPECT_EQ(parser.size(), sink.stored);
    }
}

}  // namespace
