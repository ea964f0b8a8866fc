target_sources(pelkqelta_objects PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/rtp_source_receiver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sample_callbacks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sample_routing.cpp)
