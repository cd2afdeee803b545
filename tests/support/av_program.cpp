/*
 * Builds assembler source for a control program that creates analog values numbered 1 to count.
 * Each value gets its own 64-word block of D registers, starting at 10000: its name at the block's
 * start, a real value at +40, a unit of 62 at +44, and the object created at +48.
 */
#include "support/av_program.h"

namespace klxtest {

std::string analog_values_program(int count)
{
    std::string p;
    for (int i = 0; i < count; ++i) {
        // i = 1 gives base 10064, so its name goes to D[10064] and the object to D[10112].
        const int base = 10000 + 64 * i;
        const auto at = [&](int offset) { return "D[" + std::to_string(base + offset) + "]"; };
        p += "        .string " + at(0) + " \"Valore analogico " + std::to_string(i + 1) + "\"\n";
        // The value is "i.5", so value 1 holds 0.5, value 2 holds 1.5.
        p += "        .set real " + at(40) + " " + std::to_string(i) + ".5\n";
        p += "        .set u16 " + at(44) + " 62\n";
        p += "        .create AV " + at(48) + " name=" + at(0) + " instance=" + std::to_string(i + 1) +
             " pPresentValue=" + at(40) + " pUnit=" + at(44) + "\n";
    }
    // The objects are declared before an empty PROGRAM block.
    return p + "        PROGRAM\n        END_PROGRAM\n";
}

}  // namespace klxtest
