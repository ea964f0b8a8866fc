target_sources(pelkqelta_objects PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/sample_callbacks.cpp)
