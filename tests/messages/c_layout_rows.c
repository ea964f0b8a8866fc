/* The layout of every message structure as a C compiler sees it through the public header. */
#include "layout_rows.h"
#include "messages/message_members.h"
#include "pelkqelta.h"

#define MESSAGE_ROW(Type) {#Type, 0, sizeof(Type)},
#define MEMBER_ROW(Type, member)                                                                   \
    {#Type "." #member, offsetof(Type, member), sizeof(((Type*)0)->member)},

const LayoutRow c_layout_rows[] = {PELK_MESSAGE_LIST(MESSAGE_ROW)
                                       PELK_MEMBER_LIST(MEMBER_ROW, MEMBER_ROW)};
const size_t c_layout_row_count = sizeof c_layout_rows / sizeof c_layout_rows[0];
