/*
 * Prints the interface version from the installed library, proving headers and linkage.
 */
#include <pelkqelta.h>
#include <stdio.h>

int main(void) {
    printf("interface version %d\n", qelta_getversion());
    return 0;
}
