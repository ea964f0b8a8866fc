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
endfunction()
