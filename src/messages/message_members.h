/* Every member of every message structure, read from the field lists that nanopb's generator
 * writes from the schema (hub_messages.proto), so the schema is the one place a member is
 * described: the compile-time comparison with the public structures, the layout tests, the JSON
 * and Python member table and the tests' converters all walk these lists.
 *
 * PELK_MESSAGE_LIST(MESSAGE)          MESSAGE(Type) for each message structure, leaves before the
 *                                     structures that hold them, in the schema's order
 * PELK_FIELD_LIST(Type, FIELD, ctx)   FIELD(ctx, Type, how, group, name, tag) for each field of
 *                                     Type's schema, in structure order, where `how` is
 *                                       plain        a number, flag, text, nested message or
 *                                                    fixed array, the member `name`
 *                                       optional     a nested message with its flag has_<name>
 *                                       entries      a repeated message with its count
 *                                                    <name>_count
 *                                       alternative  a member of the union `group`, with the
 *                                                    selector which_<group>
 *                                     and `group` is `name` for the first three
 * PELK_MEMBER_LIST(MEMBER, UNION_MEMBER)
 *                                     MEMBER(Type, path) for each C member, flags, counts and
 *                                     selectors included, and UNION_MEMBER(Type, path) for each
 *                                     union (once per alternative); a union's members are
 *                                     MEMBERs with their paths (`choice.f2`)
 *
 * Plain C, so that a C translation unit can include it too.
 */
#ifndef PELK_MESSAGE_MEMBERS_H
#define PELK_MESSAGE_MEMBERS_H

#include "hub_messages.pb.h"

/* PELK_EACH_MESSAGE_(X, ctx): X(Type, ctx) for each message of the schema, leaves first; written
 * from the schema at build time, since the generator writes no list of its messages.
 * PELK_MESSAGE_LIST and PELK_MEMBER_LIST are made from it. */
#include "hub_message_list.h"

#define PELK_MESSAGE_ONLY_(Type, MESSAGE) MESSAGE(Type)
#define PELK_MESSAGE_LIST(MESSAGE) PELK_EACH_MESSAGE_(PELK_MESSAGE_ONLY_, MESSAGE)

/* The generator's list calls X(a, allocation, how, wire kind, name, tag) per field, with `a` the
 * argument given to the list; here `a` carries (Type, FIELD, ctx) and `how` picks the row kind.
 * A oneof member's name comes as (union, member, union.member). */
#define PELK_FIELD_LIST(Type, FIELD, ctx)                                                          \
    pelkwire_##Type##_FIELDLIST(PELK_FIELD_ROW_, (Type, FIELD, ctx))
#define PELK_FIELD_ROW_(carried, allocation, how, kind, name, tag)                                 \
    PELK_FIELD_ROW_##how##_(PELK_CARRIED_TYPE_ carried, PELK_CARRIED_FIELD_ carried,               \
                            PELK_CARRIED_CTX_ carried, name, tag)
#define PELK_CARRIED_TYPE_(Type, FIELD, ctx) Type
#define PELK_CARRIED_FIELD_(Type, FIELD, ctx) FIELD
#define PELK_CARRIED_CTX_(Type, FIELD, ctx) ctx
#define PELK_FIELD_ROW_SINGULAR_(Type, FIELD, ctx, name, tag)                                      \
    FIELD(ctx, Type, plain, name, name, tag)
#define PELK_FIELD_ROW_REQUIRED_(Type, FIELD, ctx, name, tag)                                      \
    FIELD(ctx, Type, plain, name, name, tag)
#define PELK_FIELD_ROW_FIXARRAY_(Type, FIELD, ctx, name, tag)                                      \
    FIELD(ctx, Type, plain, name, name, tag)
#define PELK_FIELD_ROW_OPTIONAL_(Type, FIELD, ctx, name, tag)                                      \
    FIELD(ctx, Type, optional, name, name, tag)
#define PELK_FIELD_ROW_REPEATED_(Type, FIELD, ctx, name, tag)                                      \
    FIELD(ctx, Type, entries, name, name, tag)
#define PELK_FIELD_ROW_ONEOF_(Type, FIELD, ctx, names, tag)                                        \
    PELK_CALL_FIELD_(FIELD, ctx, Type, alternative, PELK_ONEOF_UNION_ names,                       \
                     PELK_ONEOF_MEMBER_ names, tag)
#define PELK_ONEOF_UNION_(group, name, path) group
#define PELK_ONEOF_MEMBER_(group, name, path) name
/* One more step, so FIELD sees the union's and the member's names already taken apart. */
#define PELK_CALL_FIELD_(FIELD, ctx, Type, how, group, name, tag)                                  \
    FIELD(ctx, Type, how, group, name, tag)

#define PELK_MEMBERS_OF_(Type, callbacks) PELK_FIELD_LIST(Type, PELK_MEMBER_ROW_, callbacks)
#define PELK_MEMBER_ROW_(callbacks, Type, how, group, name, tag)                                   \
    PELK_MEMBER_ROW_##how##_(PELK_FIRST_CALLBACK_ callbacks, PELK_SECOND_CALLBACK_ callbacks,      \
                             Type, group, name)
#define PELK_FIRST_CALLBACK_(MEMBER, UNION_MEMBER) MEMBER
#define PELK_SECOND_CALLBACK_(MEMBER, UNION_MEMBER) UNION_MEMBER
#define PELK_MEMBER_ROW_plain_(MEMBER, UNION_MEMBER, Type, group, name) MEMBER(Type, name)
#define PELK_MEMBER_ROW_optional_(MEMBER, UNION_MEMBER, Type, group, name)                         \
    MEMBER(Type, has_##name) MEMBER(Type, name)
#define PELK_MEMBER_ROW_entries_(MEMBER, UNION_MEMBER, Type, group, name)                          \
    MEMBER(Type, name##_count) MEMBER(Type, name)
#define PELK_MEMBER_ROW_alternative_(MEMBER, UNION_MEMBER, Type, group, name)                      \
    MEMBER(Type, which_##group) UNION_MEMBER(Type, group) MEMBER(Type, group.name)

#define PELK_MEMBER_LIST(MEMBER, UNION_MEMBER)                                                     \
    PELK_EACH_MESSAGE_(PELK_MEMBERS_OF_, (MEMBER, UNION_MEMBER))

#endif /* PELK_MESSAGE_MEMBERS_H */
