// A sanitizer report printed by a child process fails the test that started it,
// even when the child answered everything and was killed at the end.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

#include "support/process_runner.h"

namespace {

using klxtest::Process;
using klxtest::TempDir;
using namespace std::chrono_literals;

// The child is still running when the Process goes: it is killed, as at the end
// of most tests, after its line reached standard error.
void run_child_printing(const TempDir& dir, const std::string& line)
{
    Process p;
    ASSERT_TRUE(p.start("/bin/sh", {"-c", "echo '" + line + "' >&2; exec sleep 30"}, dir.path()));
    for (int i = 0; i < 500 && p.errors().empty(); ++i)
        std::this_thread::sleep_for(10ms);
}

TEST(ChildSanitizerReport, FailsTheTest)
{
    TempDir dir;
    for (const char* line : {"WARNING: ThreadSanitizer: data race (pid=4242)",
                             "==4242==ERROR: AddressSanitizer: heap-use-after-free",
                             "src/net/npdu.cpp:10:5: runtime error: shift exponent 40"}) {
        SCOPED_TRACE(line);
        EXPECT_NONFATAL_FAILURE(run_child_printing(dir, line), "sanitizer report from /bin/sh");
    }
}

TEST(ChildSanitizerReport, OtherErrorOutputIsNoFailure)
{
    TempDir dir;
    run_child_printing(dir, "Errore: file di configurazione non valido");
}

} // namespace
