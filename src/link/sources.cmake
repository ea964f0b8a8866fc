target_sources(pelkqelta_objects PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/command_handlers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crc5.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diagnostic_lines.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_channel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_format.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handler_tables.cpp)
