# Run by `cmake --install` after the files are in place (see Install.cmake,
# which sets CVN_INSTALLED_COMPONENTS and CVN_INSTALLED_REGSVR, both relative
# to the prefix): registers the installed components with the installed
# cvnregsvr into the store named by CVN_REGISTRY, or the default store, and
# prints the command that removes them again.
#
# A staged install (DESTDIR, as packagers make) registers nothing: its paths
# are not the ones the files will have. It prints the command to run once
# the files are in their place.

set(prefix "${CMAKE_INSTALL_PREFIX}")
set(regsvr "${prefix}/${CVN_INSTALLED_REGSVR}")
set(libraries)
foreach(file ${CVN_INSTALLED_COMPONENTS})
  list(APPEND libraries "${prefix}/${file}")
endforeach()
list(JOIN libraries " " library_words)

if(NOT "$ENV{CVN_REGISTRY}" STREQUAL "")
  set(store "$ENV{CVN_REGISTRY}")
elseif("$ENV{XDG_CONFIG_HOME}" MATCHES "^/")
  set(store "$ENV{XDG_CONFIG_HOME}/cvnkit/registry")
else()
  set(store "$ENV{HOME}/.config/cvnkit/registry")
endif()

if(NOT "$ENV{DESTDIR}" STREQUAL "")
  message(STATUS "Staged in DESTDIR: the components are not registered. Once the files are in place:\n"
                 "  ${regsvr} ${library_words}")
  return()
endif()

execute_process(COMMAND "${regsvr}" /s ${libraries}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "The files are installed, but registering the components in ${store} failed:\n${out}"
                      "Run again by hand: CVN_REGISTRY=${store} ${regsvr} ${library_words}")
endif()
message(STATUS "Registered the components in ${store}. To remove them again, before removing the files:\n"
               "  CVN_REGISTRY=${store} ${regsvr} /u ${library_words}")
