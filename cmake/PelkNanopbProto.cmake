# PELK_NANOPB_PROTO_DIR: the folder holding nanopb.proto, the options schema that .proto files
# using nanopb options import. It sits in the generator's own Python package `proto`, so the
# interpreter that runs the generator is asked where that package is; a generator next to its
# `proto` folder (as in nanopb's own tree) is found too.
get_filename_component(_pelk_generator_dir "${NANOPB_GENERATOR}" DIRECTORY)
file(STRINGS "${NANOPB_GENERATOR}" _pelk_shebang LIMIT_COUNT 1)
set(_pelk_proto_hint "")
if(_pelk_shebang MATCHES "^#![ ]*([^\r\n]+)")
  separate_arguments(_pelk_interpreter UNIX_COMMAND "${CMAKE_MATCH_1}")
  execute_process(
    COMMAND ${_pelk_interpreter} -c "import os, proto; print(os.path.dirname(proto.__file__))"
    OUTPUT_VARIABLE _pelk_proto_hint OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
find_path(PELK_NANOPB_PROTO_DIR nanopb.proto
          HINTS ${_pelk_proto_hint} ${_pelk_generator_dir}/proto ${_pelk_generator_dir}/generator/proto
          NO_DEFAULT_PATH REQUIRED)
