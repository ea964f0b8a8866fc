# The project's warnings for its own code. PELK_WERROR turns them into errors; scripts/test and
# CI turn it on, so a new warning fails there, while a user's build with another compiler
# version still builds.
option(PELK_WERROR "Treat the project's warnings as errors" OFF)

function(pelk_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wsign-compare -Wformat=2 -Wformat-security
    -Wcast-align -Wnull-dereference -Wimplicit-fallthrough
    $<$<BOOL:${PELK_WERROR}>:-Werror>
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual>)
  # GCC before 12.3 reports an overlapping copy inside the standard library's std::string
  # concatenation at -O3 (a false alarm of its -Wrestrict analysis); with warnings as errors it
  # would stop Release builds of any file that concatenates a literal with a temporary string.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 12.3)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
  endif()
endfunction()
