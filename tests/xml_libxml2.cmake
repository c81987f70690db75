# The XML reader compared with libxml2's SAX2 parser. libxml2 serves this
# test only; nothing of the module links it. Include from tests/CMakeLists.txt
# (after rix_test_support is defined):  include(xml_libxml2.cmake)
pkg_check_modules(RIX_LIBXML2 IMPORTED_TARGET libxml-2.0)
if(RIX_LIBXML2_FOUND)
  add_executable(xml_libxml2_test ${CMAKE_CURRENT_LIST_DIR}/xml_libxml2_compare.cpp
                 ${CMAKE_CURRENT_LIST_DIR}/xml_libxml2_writer.cpp
                 ${CMAKE_CURRENT_LIST_DIR}/xml_libxml2_sax.cpp)
  target_include_directories(xml_libxml2_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(xml_libxml2_test PRIVATE rix_test_support GTest::gmock_main
                        PkgConfig::RIX_LIBXML2)
  add_dependencies(xml_libxml2_test rix)
  add_test(NAME xml_libxml2_test COMMAND xml_libxml2_test --gtest_brief=1)
  set_tests_properties(xml_libxml2_test PROPERTIES TIMEOUT 600
    ENVIRONMENT "RIX_WINROOT=${CMAKE_CURRENT_BINARY_DIR}/winroot-xml_libxml2_test")
else()
  message(STATUS "libxml2 (libxml2-dev:i386) not found: xml_libxml2_test is not built")
endif()
