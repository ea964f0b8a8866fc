/*
 * Exits with 0 only if the library, called from plain C, reports version 1 and an empty error
 * text.
 */
#include <pelkqelta.h>
#include <stdio.h>

int main(void) {
    const int version = qelta_getversion();
    printf("version %d\n", version);
    return version == 1 && qelta_getlasterror()[0] == '\0' ? 0 : 1;
}
