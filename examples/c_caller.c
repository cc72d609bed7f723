// A plain C program on the C interface: links the shared library, no Python in the process.
#include <stdio.h>
#include "quandralveth_dicore.h"
int main(void) {
    char v[32];
    if (qv_dicore_version((uint8_t*)v, sizeof v) != 1) return 1;
    printf("%s crc=%04x\n", v, qv_crc16_ccitt_pub((const uint8_t*)"123456789", 9, 0x1021, 0xFFFF));
    return 0;
}
