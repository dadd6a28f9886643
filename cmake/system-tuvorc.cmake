# Where the system startup file lives for an install prefix: a system install
# (/usr) keeps its configuration in /etc, any other prefix in PREFIX/etc.
#
#   include(cmake/system-tuvorc.cmake)         defines tuvo_system_tuvorc()
#   cmake -DPREFIX=/usr -P system-tuvorc.cmake  prints the file for PREFIX
function(tuvo_system_tuvorc prefix out)
  string(REGEX REPLACE "/+$" "" prefix "${prefix}")
  if(prefix STREQUAL "" OR prefix STREQUAL "/usr")
    set(${out} /etc/tuvorc PARENT_SCOPE)
  else()
    set(${out} ${prefix}/etc/tuvorc PARENT_SCOPE)
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  tuvo_system_tuvorc("${PREFIX}" file)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${file}")
endif()
