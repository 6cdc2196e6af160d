orv_add_test(social_unit_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/social_store_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/social_profile_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/social_status_test.cpp
  LIBS orv_agent PkgConfig::HTTPLIB)
add_dependencies(social_unit_test orv-test-sleeper)
