# abi_describe(<shared object> <headers dir> <source dir> <output file>): writes the ABI of the
# shared object as abidw sees it, limited to what the public headers declare (the exports, the
# structures they take, the callback type; the handle stays opaque), without the build
# machine's paths, so that descriptions of two builds compare with abidiff and a committed one
# stays the same from checkout to checkout.
function(abi_describe shared_object headers_dir source_dir output)
  find_program(PELK_ABIDW abidw REQUIRED)
  execute_process(
    COMMAND ${PELK_ABIDW} --headers-dir ${headers_dir} --drop-private-types
            --exported-interfaces-only --no-corpus-path --no-comp-dir-path --no-show-locs
            --no-elf-needed --type-id-style hash ${shared_object}
    RESULT_VARIABLE result OUTPUT_VARIABLE description ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "abidw ${shared_object} failed (${result}): ${errors}")
  endif()
  # Each translation unit is named by its source path; keep the part inside the tree.
  string(REGEX REPLACE "path='[^']*/(src|tests|build[^/']*)/" "path='\\1/" description
         "${description}")
  string(REPLACE "${source_dir}/" "" description "${description}")
  file(WRITE ${output} "${description}")
endfunction()

# abi_compare(<baseline> <description> <result variable> <report variable>): abidiff's exit
# status (0: same ABI) and its report.
function(abi_compare baseline description result_var report_var)
  find_program(PELK_ABIDIFF abidiff REQUIRED)
  execute_process(COMMAND ${PELK_ABIDIFF} ${baseline} ${description}
                  RESULT_VARIABLE result OUTPUT_VARIABLE report ERROR_VARIABLE report)
  set(${result_var} ${result} PARENT_SCOPE)
  set(${report_var} "${report}" PARENT_SCOPE)
endfunction()

# abi_require_definitions(<baseline> <description>): fails unless the description holds the full
# definition of every structure the baseline defines. A build without debug information, or a
# compiler that leaves out types it only sees behind pointers, describes them as declarations,
# which abidiff accepts as unchanged whatever they hold.
function(abi_require_definitions baseline description)
  file(READ ${baseline} baseline_text)
  file(READ ${description} description_text)
  string(REGEX MATCHALL "<class-decl name='[^']+' size-in-bits" wanted "${baseline_text}")
  foreach(definition ${wanted})
    string(FIND "${description_text}" "${definition}" at)
    if(at EQUAL -1)
      string(REGEX REPLACE "<class-decl name='([^']+)'.*" "\\1" name "${definition}")
      message(FATAL_ERROR "${description} does not define struct ${name}; "
                          "the library must be built with debug information")
    endif()
  endforeach()
endfunction()
