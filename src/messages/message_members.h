/* Every member of every message structure, as a list of macro calls, so one list drives both the
 * compile-time comparison with the generated types and the C-versus-C++ layout test.
 *
 * PELK_MESSAGE(Type)            a message structure
 * PELK_MEMBER(Type, path)       a member, compared by place and by type (a nested message by
 *                               its generated counterpart)
 * PELK_UNION_MEMBER(Type, path) a oneof union, compared by place only, since it has no named
 *                               type; its members are listed with PELK_MEMBER
 *
 * Plain C, so that a C translation unit can include it too.
 */
#ifndef PELK_MESSAGE_MEMBERS_H
#define PELK_MESSAGE_MEMBERS_H

/* Each name must exist both as a public structure and, with the prefix pelkwire_, as a generated
   type with a _msg description: Config needs pelkwire_Config and pelkwire_Config_msg. A type left
   out keeps the general Wire template, which has no fields, so encoding or decoding it does not
   compile; a type listed twice defines its Wire specialization twice, which does not compile
   either. Rows have no separators, so the macro passed in must supply its own semicolons. Keep
   line comments out of the rows: the trailing backslash would join the following rows to the
   comment and drop them. */
#define PELK_MESSAGE_LIST(PELK_MESSAGE)                                                            \
    PELK_MESSAGE(Config)                                                                           \
    PELK_MESSAGE(DspEntry)                                                                         \
    PELK_MESSAGE(DspParameters)                                                                    \
    PELK_MESSAGE(FilterBlock)                                                                      \
    PELK_MESSAGE(FilterblockSettings)                                                              \
    PELK_MESSAGE(ChannelEntry)                                                                     \
    PELK_MESSAGE(ChannelSelection)                                                                 \
    PELK_MESSAGE(SensorControlF4)                                                                  \
    PELK_MESSAGE(SensorControlF5)                                                                  \
    PELK_MESSAGE(SensorControl)                                                                    \
    PELK_MESSAGE(LossStats)                                                                        \
    PELK_MESSAGE(SensorEntryF3)                                                                    \
    PELK_MESSAGE(SensorEntryF4F1F3)                                                                \
    PELK_MESSAGE(SensorEntryF4F1F8)                                                                \
    PELK_MESSAGE(SensorEntryF4F1)                                                                  \
    PELK_MESSAGE(SensorEntryF4)                                                                    \
    PELK_MESSAGE(SensorEntryF5F4)                                                                  \
    PELK_MESSAGE(SensorEntryF5F5)                                                                  \
    PELK_MESSAGE(SensorEntryF5)                                                                    \
    PELK_MESSAGE(SensorEntry)                                                                      \
    PELK_MESSAGE(SensorInfo)

/* A member missing here goes unnoticed unless it changes the size or alignment of its structure,
   so add a row with every new member. The has_, which_ and _count members need rows too, because
   nanopb reads them to learn whether a submessage is present, which union member is set and how
   many elements are used. A path may contain a dot: choice.f2 is pasted unchanged into offsetof
   and into a member access, so it is measured from the start of SensorControl, not of the union. A
   nested message matches only if its own type is in PELK_MESSAGE_LIST, since otherwise its
   counterpart would be itself. */
#define PELK_MEMBER_LIST(PELK_MEMBER, PELK_UNION_MEMBER)                                           \
    PELK_MEMBER(Config, f1)                                                                        \
    PELK_MEMBER(Config, f2)                                                                        \
    PELK_MEMBER(Config, f3)                                                                        \
    PELK_MEMBER(Config, f4)                                                                        \
    PELK_MEMBER(Config, f5)                                                                        \
    PELK_MEMBER(Config, f6)                                                                        \
    PELK_MEMBER(DspEntry, f1)                                                                      \
    PELK_MEMBER(DspEntry, f2)                                                                      \
    PELK_MEMBER(DspEntry, f3)                                                                      \
    PELK_MEMBER(DspEntry, f4)                                                                      \
    PELK_MEMBER(DspParameters, entries_count)                                                      \
    PELK_MEMBER(DspParameters, entries)                                                            \
    PELK_MEMBER(FilterBlock, f1)                                                                   \
    PELK_MEMBER(FilterBlock, f2)                                                                   \
    PELK_MEMBER(FilterBlock, f3)                                                                   \
    PELK_MEMBER(FilterBlock, f4)                                                                   \
    PELK_MEMBER(FilterBlock, f5)                                                                   \
    PELK_MEMBER(FilterBlock, f6)                                                                   \
    PELK_MEMBER(FilterBlock, f7)                                                                   \
    PELK_MEMBER(FilterblockSettings, entries_count)                                                \
    PELK_MEMBER(FilterblockSettings, entries)                                                      \
    PELK_MEMBER(ChannelEntry, f1)                                                                  \
    PELK_MEMBER(ChannelEntry, f2)                                                                  \
    PELK_MEMBER(ChannelEntry, f3)                                                                  \
    PELK_MEMBER(ChannelSelection, entries_count)                                                   \
    PELK_MEMBER(ChannelSelection, entries)                                                         \
    PELK_MEMBER(SensorControlF4, f1)                                                               \
    PELK_MEMBER(SensorControlF4, f2)                                                               \
    PELK_MEMBER(SensorControlF4, f3)                                                               \
    PELK_MEMBER(SensorControlF4, f4)                                                               \
    PELK_MEMBER(SensorControlF5, f1)                                                               \
    PELK_MEMBER(SensorControl, f1)                                                                 \
    PELK_MEMBER(SensorControl, which_choice)                                                       \
    PELK_UNION_MEMBER(SensorControl, choice)                                                       \
    PELK_MEMBER(SensorControl, choice.f2)                                                          \
    PELK_MEMBER(SensorControl, choice.f3)                                                          \
    PELK_MEMBER(SensorControl, choice.f4)                                                          \
    PELK_MEMBER(SensorControl, choice.f5)                                                          \
    PELK_MEMBER(LossStats, f1)                                                                     \
    PELK_MEMBER(LossStats, f2)                                                                     \
    PELK_MEMBER(LossStats, f3)                                                                     \
    PELK_MEMBER(SensorEntryF3, f1)                                                                 \
    PELK_MEMBER(SensorEntryF3, f2)                                                                 \
    PELK_MEMBER(SensorEntryF3, f3)                                                                 \
    PELK_MEMBER(SensorEntryF4F1F3, f1)                                                             \
    PELK_MEMBER(SensorEntryF4F1F3, f2)                                                             \
    PELK_MEMBER(SensorEntryF4F1F3, f3)                                                             \
    PELK_MEMBER(SensorEntryF4F1F8, f8)                                                             \
    PELK_MEMBER(SensorEntryF4F1F8, f10)                                                            \
    PELK_MEMBER(SensorEntryF4F1, f1)                                                               \
    PELK_MEMBER(SensorEntryF4F1, f2)                                                               \
    PELK_MEMBER(SensorEntryF4F1, has_f3)                                                           \
    PELK_MEMBER(SensorEntryF4F1, f3)                                                               \
    PELK_MEMBER(SensorEntryF4F1, has_f4)                                                           \
    PELK_MEMBER(SensorEntryF4F1, f4)                                                               \
    PELK_MEMBER(SensorEntryF4F1, f5)                                                               \
    PELK_MEMBER(SensorEntryF4F1, f6)                                                               \
    PELK_MEMBER(SensorEntryF4F1, f7)                                                               \
    PELK_MEMBER(SensorEntryF4F1, has_f8)                                                           \
    PELK_MEMBER(SensorEntryF4F1, f8)                                                               \
    PELK_MEMBER(SensorEntryF4F1, has_f9)                                                           \
    PELK_MEMBER(SensorEntryF4F1, f9)                                                               \
    PELK_MEMBER(SensorEntryF4F1, f10)                                                              \
    PELK_MEMBER(SensorEntryF4, which_choice)                                                       \
    PELK_UNION_MEMBER(SensorEntryF4, choice)                                                       \
    PELK_MEMBER(SensorEntryF4, choice.f1)                                                          \
    PELK_MEMBER(SensorEntryF5F4, f1)                                                               \
    PELK_MEMBER(SensorEntryF5F5, f1)                                                               \
    PELK_MEMBER(SensorEntryF5F5, f2)                                                               \
    PELK_MEMBER(SensorEntryF5F5, f3)                                                               \
    PELK_MEMBER(SensorEntryF5F5, f4)                                                               \
    PELK_MEMBER(SensorEntryF5F5, f5)                                                               \
    PELK_MEMBER(SensorEntryF5, f1)                                                                 \
    PELK_MEMBER(SensorEntryF5, f2)                                                                 \
    PELK_MEMBER(SensorEntryF5, f3)                                                                 \
    PELK_MEMBER(SensorEntryF5, which_choice)                                                       \
    PELK_UNION_MEMBER(SensorEntryF5, choice)                                                       \
    PELK_MEMBER(SensorEntryF5, choice.f4)                                                          \
    PELK_MEMBER(SensorEntryF5, choice.f5)                                                          \
    PELK_MEMBER(SensorEntry, f1)                                                                   \
    PELK_MEMBER(SensorEntry, f2)                                                                   \
    PELK_MEMBER(SensorEntry, has_f3)                                                               \
    PELK_MEMBER(SensorEntry, f3)                                                                   \
    PELK_MEMBER(SensorEntry, has_f4)                                                               \
    PELK_MEMBER(SensorEntry, f4)                                                                   \
    PELK_MEMBER(SensorEntry, has_f5)                                                               \
    PELK_MEMBER(SensorEntry, f5)                                                                   \
    PELK_MEMBER(SensorInfo, entries_count)                                                         \
    PELK_MEMBER(SensorInfo, entries)

#endif /* PELK_MESSAGE_MEMBERS_H */
