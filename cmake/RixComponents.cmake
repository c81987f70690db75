# One static library per component directory. Sources are picked up from the
# directory itself, so adding a file needs no edit here.
#
#   rix_component(<name> [LIBS <libraries it uses>...])
#
# makes the static library rix_<name> from every .c/.cpp file of the calling
# directory, linked to what it uses: the components below it whose headers
# and functions it uses (rix_<name>) and outside libraries. Headers are
# included from the project root ("cmn/cmn_stream.h").
#
# The components stand in the order of RIX_COMPONENT_DIRS, bottom first, and
# a program links them in that order, with no group that the linker scans
# again. Two checks hold the order:
# - a component may use only components made before it, those below it in
#   the list (the one pair that calls each other, RVLogging and RVUtils,
#   links its upward half in the upper one's CMakeLists.txt);
# - with RIX_USES_CHECK, rix_<name>_uses links the component's archive whole
#   into a shared object over only the libraries it names, where no symbol
#   may stay undefined: code that calls a component it does not name fails
#   to link there.
#   The fuzz tree has no such check: clang links its sanitizer runtimes into
#   programs only, so none of its shared objects links without undefined
#   symbols.
option(RIX_USES_CHECK "Link every component over only what it names" ON)

define_property(GLOBAL PROPERTY RIX_COMPONENTS
  BRIEF_DOCS "component libraries" FULL_DOCS "component libraries")

file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/rix_uses_check.cpp
  CONTENT "// Empty: a component's uses check links only its archive.\n")

function(rix_component name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT srcs)
    return()
  endif()
  foreach(lib IN LISTS ARG_LIBS)
    if(lib MATCHES "^rix_" AND NOT TARGET ${lib})
      message(FATAL_ERROR "rix_${name} uses ${lib}, which does not stand below it "
                          "in RIX_COMPONENT_DIRS")
    endif()
  endforeach()
  add_library(rix_${name} STATIC ${srcs})
  target_include_directories(rix_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(rix_${name} PUBLIC ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY RIX_COMPONENTS rix_${name})

  if(RIX_USES_CHECK AND NOT RIX_FUZZ)
    add_library(rix_${name}_uses SHARED ${CMAKE_BINARY_DIR}/rix_uses_check.cpp)
    target_link_libraries(rix_${name}_uses PRIVATE
      -Wl,--whole-archive $<TARGET_FILE:rix_${name}> -Wl,--no-whole-archive
      ${ARG_LIBS})
    # Bound as the module binds, so outside archives (libjpeg.a) link the same.
    target_link_options(rix_${name}_uses PRIVATE -Wl,--no-undefined -Wl,-Bsymbolic-functions)
    add_dependencies(rix_${name}_uses rix_${name})
  endif()
endfunction()
