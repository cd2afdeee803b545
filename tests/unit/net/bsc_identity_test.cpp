// The SC node's VMAC and device UUID survive a restart, a refused VMAC is
// replaced and saved, and a damaged file gives a new identity instead of a
// reserved VMAC.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/bsc_identity.h"
#include "support/process_runner.h"

namespace {

TEST(BscIdentity, KeptAcrossRestartsAndReplacedWhenRefused)
{
    klxtest::TempDir dir;
    const std::string path = (dir / "identity").string();
    BSC_IDENTITY first{}, again{};
    ASSERT_EQ(bsc_identity_load(path.c_str(), &first), 0);
    EXPECT_TRUE(bvlc_sc_vmac_valid(first.vmac));
    EXPECT_EQ(first.vmac[0] & 0x0F, 0x02);
    EXPECT_EQ(first.uuid[6] >> 4, 4);   // a random UUID
    ASSERT_EQ(bsc_identity_load(path.c_str(), &again), 0);
    EXPECT_EQ(0, std::memcmp(&first, &again, sizeof first));

    ASSERT_EQ(bsc_identity_new_vmac(path.c_str(), &again), 0);
    EXPECT_NE(0, std::memcmp(first.vmac, again.vmac, BSC_VMAC_SIZE));
    EXPECT_EQ(0, std::memcmp(first.uuid, again.uuid, BSC_UUID_SIZE));   // the device stays the same
    BSC_IDENTITY reread{};
    ASSERT_EQ(bsc_identity_load(path.c_str(), &reread), 0);
    EXPECT_EQ(0, std::memcmp(&again, &reread, sizeof again));
}

TEST(BscIdentity, DamagedFileGivesANewValidIdentity)
{
    klxtest::TempDir dir;
    for (const char* text : {"", "uuid=zz\nvmac=12\n", "uuid=00112233445566778899aabbccddeeff\nvmac=ffffffffffff\n"}) {
        SCOPED_TRACE(text);
        dir.write("identity", text);
        BSC_IDENTITY id{};
        ASSERT_EQ(bsc_identity_load((dir / "identity").string().c_str(), &id), 0);
        EXPECT_TRUE(bvlc_sc_vmac_valid(id.vmac));
        EXPECT_NE(dir.read("identity"), text);
    }
}

}  // namespace
