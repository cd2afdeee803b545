#pragma once

// One reset for every table the firmware keeps in memory, and the check a
// fixture's teardown makes that a test left nothing behind.

#include <gtest/gtest.h>

#include <string>

namespace klx_test {

// Every hook unwired and every registered module's state (module_state.h)
// as at process start.
void ResetAll();

// What is still held: objects in the lists, registry entries, queued
// messages, open transactions, segmented replies in flight, subscriptions.
// Empty when nothing is.
std::string Leftovers();

// Fixture base: starts every test from a reset and fails one that leaves
// something behind. A subclass frees what it made before calling
// CleanStateTest::TearDown().
class CleanStateTest : public ::testing::Test {
protected:
    void SetUp() override { ResetAll(); }
    void TearDown() override
    {
        EXPECT_EQ(Leftovers(), "") << "left behind by this test";
        ResetAll();   // the next test starts clean even when this one failed
    }
};

}  // namespace klx_test
