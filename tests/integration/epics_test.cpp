// `bacnet epics` against the demo: the description holds what the device
// answers, every object of its object list with its properties.

#include <gtest/gtest.h>

#include <string>

#include "demo_fixture.h"

using namespace std::chrono_literals;

namespace klxtest {
namespace {

std::size_t count_of(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST_F(Demo, EpicsDescribesEveryObjectFromTheDevicesAnswers)
{
    const ToolRun run = run_tool("bacnet", {"-p", std::to_string(port_), "-t", "5000", "epics", "714"}, dir_.path(), 60s);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string& e = run.out;
    EXPECT_EQ(e.rfind("PICS 0\n", 0), 0u);
    EXPECT_NE(e.find("Vendor Name: \"Tavrek Group S.r.l.\""), std::string::npos) << e.substr(0, 600);
    EXPECT_NE(e.find("Product Name: \"KLX 714\""), std::string::npos);
    EXPECT_NE(e.find("Max APDU Length Accepted: 1476"), std::string::npos);
    EXPECT_NE(e.find("    read-property  Execute\n"), std::string::npos);
    EXPECT_NE(e.find("    reinitialize-device  Execute\n"), std::string::npos);
    EXPECT_EQ(e.find("    read-range  Execute\n") == std::string::npos, false);   // trend logs are on in the demo
    EXPECT_NE(e.find("    analog-value\n"), std::string::npos);
    EXPECT_NE(e.find("\"segmented-both\""), std::string::npos);
    EXPECT_NE(e.find("End of BACnet Protocol Implementation Conformance Statement"), std::string::npos);

    // One block per object of the object list, each with its identifier and name.
    const auto list = values_of(client_.read_property(OBJECT_DEVICE, 714, PROP_OBJECT_LIST));
    ASSERT_GT(list.size(), 20u);
    EXPECT_EQ(count_of(e, "    object-identifier: ("), list.size());
    EXPECT_EQ(count_of(e, "    object-name: \""), list.size());
    EXPECT_NE(e.find("    object-identifier: (analog-value, 1)\n"), std::string::npos);
    EXPECT_NE(e.find("    present-value: "), std::string::npos);
}

}  // namespace
}  // namespace klxtest
