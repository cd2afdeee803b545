// qilasm: control-program assembler.
//   qilasm [-o image.hex] [-s signature] program.qil   assemble
//   qilasm -d [-o program.qil] image.hex               disassemble
// Errors and warnings go to standard error as file:line:column: ...

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "qilasm.h"
#include "qilasm_syntax.h"

namespace {

int usage() {
    std::fputs("usage: qilasm [-o <image>] [-s <signature>] <source.qil>\n"
               "       qilasm -d [-o <source.qil>] <image>\n",
               stderr);
    return 2;
}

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
    if (path.empty() || path == "-") return std::fwrite(data.data(), 1, data.size(), stdout) == data.size();
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!(out << data) || !out.flush()) return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool disassemble = false;
    std::string output, input, signature;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-d") disassemble = true;
        else if (a == "-o" && i + 1 < argc) output = argv[++i];
        else if (a == "-s" && i + 1 < argc) signature = argv[++i];
        else if (a == "-h" || a == "--help") return usage(), 0;
        else if (!a.empty() && a[0] == '-' && a != "-") return usage();
        else if (input.empty()) input = a;
        else return usage();
    }
    if (input.empty()) return usage();
    std::string text;
    if (!read_file(input, text)) {
        std::fprintf(stderr, "qilasm: cannot read %s: %s\n", input.c_str(), std::strerror(errno));
        return 1;
    }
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
    std::fputs(qilasm_formatWarnings(p, input).c_str(), stderr);
    if (!signature.empty()) {
        const auto v = qilasm_syntax::parse_uint(signature);
        if (!v || *v > 0xFFFFFFFFll) {
            std::fprintf(stderr, "qilasm: bad signature %s\n", signature.c_str());
            return 2;
        }
        p.signature = static_cast<std::uint32_t>(*v);
    }
    if (!write_file(output, qilasm_imageText(p))) {
        std::fprintf(stderr, "qilasm: cannot write %s\n", output.c_str());
        return 1;
    }
    return 0;
}
