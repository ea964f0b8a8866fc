# PELK_SANITIZE applies the named sanitizers to everything the build compiles and links.
if(PELK_SANITIZE)
  set(_pelk_sanitize_flags -fsanitize=${PELK_SANITIZE} -fno-omit-frame-pointer
      -fno-sanitize-recover=all)
  # gcc's check of a virtual call's dynamic type (part of "undefined") probes the object's memory
  # through a pipe, so in a process that has run out of descriptors, which the hub's tests bring
  # about on purpose, it reports every object as having no valid vptr. clang's check does not.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND PELK_SANITIZE MATCHES "undefined")
    list(APPEND _pelk_sanitize_flags -fno-sanitize=vptr)
  endif()
  add_compile_options(${_pelk_sanitize_flags})
  add_link_options(${_pelk_sanitize_flags})
endif()
