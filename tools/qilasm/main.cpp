// qilasm: control-program assembler.
//   qilasm [-o image.hex] [-s signature] program.qil   assemble
//   qilasm -d [-o program.qil] image.hex               disassemble
// Errors and warnings go to standard error as file:line:column: ...
// `qilasm --help` explains every option (the manual page is made from it).

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "qilasm.h"
#include "qilasm_syntax.h"

#ifndef KLX_VERSION
// Fallback when the build supplies no version.
#define KLX_VERSION "unknown"
#endif

namespace {

constexpr const char* kHelp =
    "Usage: qilasm [-o IMAGE] [-s SIGNATURE] SOURCE.qil     assemble\n"
    "   or: qilasm -d [-o SOURCE.qil] IMAGE                 disassemble\n"
    "\n"
    "Assembles a control program written in the instruction-list text into the\n"
    "program image klx714 loads (the file named on its command line), or turns an\n"
    "image back into text that assembles to the very same bytes.\n"
    "\n"
    "Options:\n"
    "  -o FILE        write the image (or, with -d, the text) to FILE instead of\n"
    "                 standard output; \"-\" is standard output. The file is written\n"
    "                 whole or not at all: nothing is written when there are errors\n"
    "  -s SIGNATURE   the image header's 32-bit signature (decimal, 0x hex or 0b\n"
    "                 binary); overrides the source's .signature\n"
    "  -d             disassemble IMAGE: one instruction per line with its address,\n"
    "                 jump targets as labels (L_0040:), .string for the strings the\n"
    "                 program stores, .db for bytes that are no instruction\n"
    "  -h, --help     this text\n"
    "  -V, --version  the version\n"
    "\n"
    "Every error of the source is reported in one run, as file:line:column: error:\n"
    "message, with a guess when a name is close to a known one; warnings look the\n"
    "same and the image is still written. The syntax is in tools/qilasm/README.md.\n"
    "\n"
    "Exit status: 0 done (warnings allowed), 1 errors in the input or a file that\n"
    "cannot be read or written, 2 usage.\n";

// main returns this value as-is, giving exit status 2 for usage errors.
int usage_error(const std::string& what) {
    std::fprintf(stderr, "qilasm: %s\nTry 'qilasm --help'.\n", what.c_str());
    return 2;
}

// Binary mode keeps the CR LF of image files; false only when the file cannot be opened.
bool read_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

// Output through a temp file and rename: a failed run never leaves half an image.
bool write_file(const std::string& path, const std::string& data) {
    // Without -o, or with "-", output goes to stdout and succeeds only if every byte was written.
    if (path.empty() || path == "-") return std::fwrite(data.data(), 1, data.size(), stdout) == data.size();
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!(out << data) || !out.flush()) return false;
    }
    // path is replaced only after the write and flush have both succeeded.
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool disassemble = false;
    std::string output, input, signature;
    // A lone "-" is treated as a file name rather than an option; at most one input is accepted.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-d") disassemble = true;
        else if (a == "-o" || a == "-s") {
            // -o and -s take the following argument as their value.
            if (i + 1 >= argc) return usage_error("option '" + a + "' needs a value");
            (a == "-o" ? output : signature) = argv[++i];
        } else if (a == "-h" || a == "--help") {
            std::fputs(kHelp, stdout);
            return 0;
        } else if (a == "-V" || a == "--version") {
            std::printf("qilasm %s\n", KLX_VERSION);
            return 0;
        } else if (!a.empty() && a[0] == '-' && a != "-") return usage_error("unknown option '" + a + "'");
        else if (input.empty()) input = a;
        else return usage_error("one input file only, not '" + a + "' too");
    }
    if (input.empty()) return usage_error("no input file");
    if (disassemble && !signature.empty()) return usage_error("-s is for assembling, not with -d");
    std::uint32_t forced_signature = 0;
    if (!signature.empty()) {
        const auto v = qilasm_syntax::parse_uint(signature);
        // parse_uint accepts values up to INT64_MAX, so the 32-bit limit is checked here;
        // 0x100000000 is rejected.
        if (!v || *v > 0xFFFFFFFFll) return usage_error("bad signature '" + signature + "'");
        forced_signature = static_cast<std::uint32_t>(*v);
    }
    std::string text;
    if (!read_file(input, text)) {
        std::fprintf(stderr, "qilasm: cannot read %s: %s\n", input.c_str(), std::strerror(errno));
        return 1;
    }
    // Image to text: header and byte errors are reported like source errors, and nothing is
    // written.
    if (disassemble) {
        const QilProgram p = qilasm_parseImage(text);
        if (!p.ok()) {
            std::fputs(qilasm_formatErrors(p, input).c_str(), stderr);
            return 1;
        }
        if (!write_file(output, qilasm_disassemble(p))) {
            std::fprintf(stderr, "qilasm: cannot write %s\n", output.c_str());
            return 1;
        }
        return 0;
    }
    QilProgram p = qilasm_assemble(text);
    if (!p.ok()) {
        std::fputs(qilasm_formatErrors(p, input).c_str(), stderr);
        return 1;
    }
    // Warnings are printed, and the image is still written.
    std::fputs(qilasm_formatWarnings(p, input).c_str(), stderr);
    // Applied after assembly, so -s wins over any .signature in the source.
    if (!signature.empty()) p.signature = forced_signature;
    if (!write_file(output, qilasm_imageText(p))) {
        std::fprintf(stderr, "qilasm: cannot write %s\n", output.c_str());
        return 1;
    }
    return 0;
}
