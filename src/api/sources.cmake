target_sources(pelkqelta_objects PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/device_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exports_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exports_lifecycle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exports_messages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exports_streaming.cpp
  ${CMAKE_CURRENT_LIST_DIR}/last_error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request_cycle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tavro_client.cpp)
