# One static library per component directory. Sources are picked up from the
# directory itself, so adding a file needs no edit here.
#
#   rix_component(<name> [LIBS <extra link libraries>...])
#
# makes the static library rix_<name> from every .c/.cpp file of the calling
# directory. Headers are included from the project root ("cmn/cmn_stream.h").
define_property(GLOBAL PROPERTY RIX_COMPONENTS
  BRIEF_DOCS "component libraries" FULL_DOCS "component libraries")

function(rix_component name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT srcs)
    return()
  endif()
  add_library(rix_${name} STATIC ${srcs})
  target_include_directories(rix_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(rix_${name} PUBLIC ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY RIX_COMPONENTS rix_${name})
endfunction()

# rix_all: every component as one link group (the components call each other
# both ways, e.g. the common library logs through the platform layer and the
# platform layer formats through the common library).
function(rix_make_all_target)
  get_property(components GLOBAL PROPERTY RIX_COMPONENTS)
  list(JOIN components "," joined)
  add_library(rix_all INTERFACE)
  target_include_directories(rix_all INTERFACE ${PROJECT_SOURCE_DIR})
  target_link_libraries(rix_all INTERFACE
    "$<LINK_GROUP:RESCAN,${joined}>"
    OpenSSL::Crypto jpeg_static Threads::Threads ${CMAKE_DL_LIBS})
endfunction()
