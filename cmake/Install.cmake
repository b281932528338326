# What `cmake --install build --prefix P` puts where:
#   P/lib/                  the kit's libraries and the outside libraries they load
#   P/lib/cvnkit/           the in-process components, registered into a store
#   P/bin/                  the tools, with what they read at run time
#   P/include/cvnkit/       the interface headers (include/cvnkit/ of the tree)
#   P/lib/cmake/cvnkit/     cvnkitConfig.cmake: imported targets cvnkit::<name>
#   P/lib/pkgconfig/        cvnkit.pc
# Every installed binary finds its libraries through a run path relative to
# its own folder, so the tree works wherever it is put (and moved).
#
# Included once at the end of the top-level list, when every target exists.

include(CMakePackageConfigHelpers)

set(CVN_INSTALL_LIBDIR lib)
set(CVN_INSTALL_COMPONENTDIR lib/cvnkit)
set(CVN_INSTALL_BINDIR bin)
set(CVN_INSTALL_INCLUDEDIR include)
set(CVN_INSTALL_CMAKEDIR lib/cmake/cvnkit)

# The libraries: "target|name of its imported target" (no name: installed for
# the components and tools that load it, but not offered to hosts). Each has
# a versioned soname (libcvncom.so.0, the file libcvncom.so.0.1) with the
# unversioned link for building against it in the dev part, so two
# versions of the kit can be installed side by side. Not the libraries the
# kit loads by name at run time (CVN_LOADED_BY_NAME): their file name is how
# they are found, as a component's is.
set(CVN_INSTALL_LIBRARIES
  "cvnplatform|platform" "cvnx11|x11" "cvncom|com"
  "Wirrel|wirrel" "Ulmar|ulmar" "Tarnel|tarnel" "Snedra|snedra" "Lumeral|lumeral" "Trovik|trovik"
  "Quillon|quillon"
  "Brevik|" "Kalvor|" "Oskel|" "Dunmar|" "Selvik|" "Wendal|" "Rodane|" "Fennick|" "Jorvel|" "Orlith|"
  "Tamsek|" "Tessel|" "SdlAudio|" "pelcosoap_client|")
set(CVN_LOADED_BY_NAME Oskel Orlith)
set(CVN_INSTALL_COMPONENTS Sorbin Brisel Vexal Pavesk Dornet)
set(CVN_INSTALL_TOOLS cvncontainer cvnregsvr sorbin-view tessel-record Halvin kalvor-decode)

# The interface headers are include/cvnkit/ (the platform types in its
# platform/); the other headers of include/ are helpers the libraries
# share inside the kit.

# ------------------------------------------------------------------ files

set(cvn_imported)
foreach(row ${CVN_INSTALL_LIBRARIES})
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 target)
  list(LENGTH row fields)
  set(name "")
  if(fields GREATER 1)
    list(GET row 1 name)
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "install: no library target ${target}")
  endif()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  if(NOT target IN_LIST CVN_LOADED_BY_NAME)
    set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION ${CVN_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
  if(name)
    list(APPEND cvn_imported "${target}|${name}")
  endif()
endforeach()

foreach(target ${CVN_INSTALL_COMPONENTS})
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/..")
  install(TARGETS ${target} LIBRARY DESTINATION ${CVN_INSTALL_COMPONENTDIR})
endforeach()
# The query component's ONVIF back end loads the ONVIF client from the
# component's own folder: a link to the one copy in lib/.
install(CODE "
  set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CVN_INSTALL_COMPONENTDIR}/libOskel.so\")
  message(STATUS \"Installing: \${link} -> ../libOskel.so\")
  file(CREATE_LINK ../libOskel.so \"\${link}\" SYMBOLIC)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${CMAKE_INSTALL_PREFIX}/${CVN_INSTALL_COMPONENTDIR}/libOskel.so\")
")

foreach(target ${CVN_INSTALL_TOOLS})
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CVN_INSTALL_LIBDIR}")
  install(TARGETS ${target} RUNTIME DESTINATION ${CVN_INSTALL_BINDIR})
endforeach()
# The player's language texts, which it reads beside the program.
install(FILES ${PROJECT_SOURCE_DIR}/player/texts/Yorel.txt DESTINATION ${CVN_INSTALL_BINDIR})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/cvnkit DESTINATION ${CVN_INSTALL_INCLUDEDIR}
  COMPONENT dev FILES_MATCHING PATTERN "*.h")

# ------------------------------------------------------------------ package files

# cvnkitConfig.cmake: one imported target per library, with the interface
# headers and the imported targets of the libraries its headers need (its
# public link libraries among them).
set(config [=[
# cvnkit: the video-surveillance client kit. find_package(cvnkit) defines an
# imported target cvnkit::<name> per library (platform, x11, com, wirrel,
# ulmar, tarnel, snedra, lumeral, trovik, quillon), each with the interface
# headers (include, as #include <cvnkit/...>) and the targets its headers need. A program that
# hosts the components links cvnkit::com. Also set:
#   cvnkit_INCLUDE_DIR    the interface headers
#   cvnkit_COMPONENT_DIR  the component libraries (lib/cvnkit)
#   cvnkit_REGSVR         the registration tool (bin/cvnregsvr)
include(CMakeFindDependencyMacro)
find_dependency(Threads)
get_filename_component(_cvnkit_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(cvnkit_INCLUDE_DIR "${_cvnkit_prefix}/@CVN_INSTALL_INCLUDEDIR@")
set(cvnkit_COMPONENT_DIR "${_cvnkit_prefix}/@CVN_INSTALL_COMPONENTDIR@")
set(cvnkit_REGSVR "${_cvnkit_prefix}/@CVN_INSTALL_BINDIR@/cvnregsvr")
]=])
string(CONFIGURE "${config}" config @ONLY)
set(pc_libs)
foreach(row ${cvn_imported})
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 target)
  list(GET row 1 name)
  # Its public link libraries that are libraries of the kit, as imported targets.
  get_target_property(uses ${target} INTERFACE_LINK_LIBRARIES)
  set(deps)
  foreach(use ${uses})
    if(use STREQUAL "Threads::Threads")
      list(APPEND deps Threads::Threads)
    endif()
    foreach(other ${cvn_imported})
      string(REPLACE "|" ";" other "${other}")
      list(GET other 0 other_target)
      list(GET other 1 other_name)
      if(use STREQUAL other_target)
        list(APPEND deps cvnkit::${other_name})
      endif()
    endforeach()
  endforeach()
  string(APPEND config "
if(NOT TARGET cvnkit::${name})
  add_library(cvnkit::${name} SHARED IMPORTED)
  set_target_properties(cvnkit::${name} PROPERTIES
    IMPORTED_LOCATION \"\${_cvnkit_prefix}/${CVN_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:${target}>\"
    IMPORTED_SONAME \"$<TARGET_SONAME_FILE_NAME:${target}>\"
    INTERFACE_INCLUDE_DIRECTORIES \"\${cvnkit_INCLUDE_DIR}\"
    INTERFACE_COMPILE_FEATURES cxx_std_20
    INTERFACE_LINK_LIBRARIES \"${deps}\")
endif()
")
endforeach()
string(APPEND config "unset(_cvnkit_prefix)\n")
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/package/cvnkitConfig.cmake CONTENT "${config}")
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/cvnkitConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/cvnkitConfig.cmake ${PROJECT_BINARY_DIR}/package/cvnkitConfigVersion.cmake
  DESTINATION ${CVN_INSTALL_CMAKEDIR})

# cvnkit.pc: the component runtime (what a host of the components links);
# the kit's other libraries are at -l<name> in the same folder. Paths are
# found from the file's own place, so a moved tree still answers.
file(WRITE ${PROJECT_BINARY_DIR}/package/cvnkit.pc "prefix=\${pcfiledir}/../..
libdir=\${prefix}/${CVN_INSTALL_LIBDIR}
includedir=\${prefix}/${CVN_INSTALL_INCLUDEDIR}
componentdir=\${prefix}/${CVN_INSTALL_COMPONENTDIR}

Name: cvnkit
Description: Video-surveillance client kit: component runtime and libraries (C++20)
Version: ${PROJECT_VERSION}
Libs: -L\${libdir} -Wl,-rpath,\${libdir} -lcvncom -lcvnx11 -lcvnplatform
Cflags: -I\${includedir}
")
install(FILES ${PROJECT_BINARY_DIR}/package/cvnkit.pc DESTINATION ${CVN_INSTALL_LIBDIR}/pkgconfig)

# ------------------------------------------------------------------ registration

# Last: the installed components go into the store named by CVN_REGISTRY at
# install time (default $XDG_CONFIG_HOME/cvnkit/registry) with their
# installed paths; the install prints how to remove them again.
set(cvn_component_files)
foreach(target ${CVN_INSTALL_COMPONENTS})
  list(APPEND cvn_component_files "${CVN_INSTALL_COMPONENTDIR}/$<TARGET_FILE_NAME:${target}>")
endforeach()
install(CODE "set(CVN_INSTALLED_COMPONENTS \"${cvn_component_files}\")
set(CVN_INSTALLED_REGSVR \"${CVN_INSTALL_BINDIR}/cvnregsvr\")")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/RegisterComponents.cmake)
