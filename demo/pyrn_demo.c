/* Demonstration of what the SDK does so far. */
#include <stdio.h>

#include "pyrn_export.h"

const char *pyrn_library_build(void);

int main(void)
{
    printf("host library: %s\n", pyrn_library_build());
    printf("no driver, board or line operation is built yet\n");
    return 0;
}
