# The nanopb descriptions are generated from the schema at build time.
set(PELK_PROTO ${CMAKE_CURRENT_LIST_DIR}/hub_messages.proto)
set(PELK_PB_DIR ${CMAKE_CURRENT_BINARY_DIR}/messages/generated)
set(PELK_PB_C ${PELK_PB_DIR}/hub_messages.pb.c)
set(PELK_PB_H ${PELK_PB_DIR}/hub_messages.pb.h)
set(PELK_MESSAGE_LIST_H ${PELK_PB_DIR}/hub_message_list.h)
add_custom_command(
  OUTPUT ${PELK_PB_C} ${PELK_PB_H} ${PELK_MESSAGE_LIST_H}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PELK_PB_DIR}
  COMMAND ${NANOPB_GENERATOR} -q -D ${PELK_PB_DIR} -I ${CMAKE_CURRENT_LIST_DIR} ${PELK_PROTO}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${PELK_PROTO} -DOUTPUT=${PELK_MESSAGE_LIST_H}
          -P ${CMAKE_CURRENT_LIST_DIR}/write_message_list.cmake
  DEPENDS ${PELK_PROTO} ${CMAKE_CURRENT_LIST_DIR}/write_message_list.cmake
  COMMENT "Generating the nanopb descriptions of hub_messages.proto")
target_sources(pelkqelta_objects PRIVATE ${PELK_PB_C} ${PELK_PB_H} ${PELK_MESSAGE_LIST_H})
target_include_directories(pelkqelta_objects PUBLIC ${PELK_PB_DIR})
# Generated code is not held to the project's warning flags.
set_source_files_properties(${PELK_PB_C} PROPERTIES COMPILE_OPTIONS "-w")
target_sources(pelkqelta_objects PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/get_responses.cpp
  ${CMAKE_CURRENT_LIST_DIR}/message_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/send_encoded.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sensor_entries.cpp)

# The generated field lists with the headers that walk them, for code above the library that
# treats every member of every message alike (the JSON and Python member table, tests). Headers
# only: nothing of the library is linked.
add_custom_target(pelkqelta_generated_messages DEPENDS ${PELK_PB_H} ${PELK_MESSAGE_LIST_H})
add_library(pelkqelta_message_fields INTERFACE)
target_include_directories(pelkqelta_message_fields INTERFACE
  ${PELK_PB_DIR} ${CMAKE_CURRENT_LIST_DIR}/..
  $<TARGET_PROPERTY:nanopb::protobuf-nanopb-static,INTERFACE_INCLUDE_DIRECTORIES>)
add_dependencies(pelkqelta_message_fields pelkqelta_generated_messages)
