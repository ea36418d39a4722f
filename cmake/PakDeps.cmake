# pak_existing_libs(<out-var> <lib>...): the subset of the given library targets that exist, so a
# test or benchmark folder can name every library it may use while subsystems are still arriving.
function(pak_existing_libs out)
  set(found "")
  foreach(lib ${ARGN})
    if(TARGET ${lib})
      list(APPEND found ${lib})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
