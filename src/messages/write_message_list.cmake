# Writes the list of the schema's messages as a C macro, since nanopb's generator writes a field
# list per message but no list of the messages: PELK_EACH_MESSAGE_(X, ctx) calls X(Type, ctx) for
# each top-level message, in the order the schema declares them (leaves before the messages that
# hold them).
# Usage: cmake -DINPUT=hub_messages.proto -DOUTPUT=hub_message_list.h -P write_message_list.cmake
file(STRINGS ${INPUT} declarations REGEX "^message [A-Za-z_][A-Za-z0-9_]*")
set(calls "")
foreach(declaration IN LISTS declarations)
  string(REGEX REPLACE "^message ([A-Za-z_][A-Za-z0-9_]*).*" "\\1" name "${declaration}")
  string(APPEND calls " \\\n    X(${name}, ctx)")
endforeach()
file(WRITE ${OUTPUT}
  "/* Generated from hub_messages.proto by write_message_list.cmake. */\n"
  "#ifndef PELK_HUB_MESSAGE_LIST_H\n#define PELK_HUB_MESSAGE_LIST_H\n"
  "#define PELK_EACH_MESSAGE_(X, ctx)${calls}\n"
  "#endif\n")
