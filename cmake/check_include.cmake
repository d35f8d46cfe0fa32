# Compiles two one-line sources against an include path: one including
# ALLOWED must compile, one including FORBIDDEN must fail because that very
# header is not found.  The first proves the path and compiler work, so the
# second fails for the right reason.
#   cmake -DCOMPILER=c++ -DINCLUDES="dir|dir" -DALLOWED=a/x.h -DFORBIDDEN=b/y.h
#         -DWORK=dir -P check_include.cmake
string(REPLACE "|" ";" include_dirs "${INCLUDES}")
set(flags -std=c++17 -fsyntax-only)
foreach(dir ${include_dirs})
  list(APPEND flags -I${dir})
endforeach()
file(MAKE_DIRECTORY ${WORK})

function(compile header result_var output_var)
  file(WRITE ${WORK}/probe.cpp "#include \"${header}\"\n")
  execute_process(COMMAND ${COMPILER} ${flags} ${WORK}/probe.cpp
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${result_var} ${result} PARENT_SCOPE)
  set(${output_var} "${output}" PARENT_SCOPE)
endfunction()

compile(${ALLOWED} result output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${ALLOWED} does not compile against [${INCLUDES}]:\n${output}")
endif()
compile(${FORBIDDEN} result output)
if(result EQUAL 0)
  message(FATAL_ERROR "${FORBIDDEN} is reachable through [${INCLUDES}]")
endif()
# The forbidden header itself must be missing: one that is found but fails
# on a header it includes is reachable all the same.
string(FIND "${output}" "${FORBIDDEN}: No such file or directory" missing)
if(missing EQUAL -1)
  message(FATAL_ERROR "${FORBIDDEN} failed for another reason than being out of reach:\n${output}")
endif()
message(STATUS "${ALLOWED} compiles, ${FORBIDDEN} is out of reach")
