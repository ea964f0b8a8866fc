target_sources(pelkqelta_objects PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/deadlines.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resolve_host.cpp
  ${CMAKE_CURRENT_LIST_DIR}/standard_output.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wsocket.cpp)
