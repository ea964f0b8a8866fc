/* One row per message structure and per member: the structure's size (offset 0), or a member's
 * offset and size, as one compiler sees them. Plain C so a C translation unit can fill a table. */
#ifndef PELK_LAYOUT_ROWS_H
#define PELK_LAYOUT_ROWS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LayoutRow {
    const char* name;
    size_t offset;
    size_t size;
} LayoutRow;

/* Filled by a C11 translation unit that includes the public header. */
extern const LayoutRow c_layout_rows[];
extern const size_t c_layout_row_count;

#ifdef __cplusplus
}
#endif

#endif /* PELK_LAYOUT_ROWS_H */
