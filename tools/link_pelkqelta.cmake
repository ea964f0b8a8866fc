# Links <target> to the shared object the way an application does: by name (-lpelkqelta).
# The shared object records no soname, so linking it by path, as CMake does for a target, would
# write that path ("src/libpelkqelta.so") into the program, which then only starts from the
# build directory.
function(link_pelkqelta_by_name target)
  add_dependencies(${target} pelkqelta)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_link_directories(${target} PRIVATE $<TARGET_FILE_DIR:pelkqelta>)
  target_link_libraries(${target} PRIVATE -lpelkqelta)
  set_target_properties(${target} PROPERTIES BUILD_RPATH $<TARGET_FILE_DIR:pelkqelta>)
endfunction()
