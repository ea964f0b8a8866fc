# Warnings are errors in the project's own code.
function(pelk_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wsign-compare -Wformat=2 -Wformat-security
    -Wcast-align -Wnull-dereference -Wimplicit-fallthrough -Werror
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual>)
endfunction()
