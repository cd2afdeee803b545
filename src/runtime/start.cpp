#include "runtime/start.h"

#include <cstdio>
#include <cstring>

int start(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%d.%d.%d\n", 1, 1, 0);
        return 0;
    }
    return 0;
}
