// Prints the library's version text.
#include <cstdio>

#include "quandralveth_dicore.h"

int main() {
    char buf[32];
    if (qv_dicore_version(reinterpret_cast<uint8_t*>(buf), sizeof buf) != 1) return 1;
    std::printf("%s\n", buf);
    return 0;
}
