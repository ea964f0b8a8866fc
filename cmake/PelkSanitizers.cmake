# PELK_SANITIZE applies the named sanitizers to everything the build compiles and links.
if(PELK_SANITIZE)
  set(_pelk_sanitize_flags -fsanitize=${PELK_SANITIZE} -fno-omit-frame-pointer
      -fno-sanitize-recover=all)
  add_compile_options(${_pelk_sanitize_flags})
  add_link_options(${_pelk_sanitize_flags})
endif()
