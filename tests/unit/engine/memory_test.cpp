#include <gtest/gtest.h>

#include "engine/memory.h"

TEST(Memory, Placeholder) { EXPECT_EQ(IO_ReadMemByte(MAX_MEMSPACE), 255); }
