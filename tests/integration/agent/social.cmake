orv_add_test(social_integration_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/social_api_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/social_launch_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/social_transfer_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/social_archive_test.cpp
  LIBS orv_agent PkgConfig::HTTPLIB PkgConfig::LIBZIP)
add_dependencies(social_integration_test orv-test-sleeper orv-test-fake-browser)
orv_add_test(social_status_browser_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/social_status_browser_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/social_archive_firefox_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/social_accounts_page_browser_test.cpp
  LIBS orv_agent PkgConfig::HTTPLIB)
add_dependencies(social_status_browser_test orv-test-sleeper orv-test-fake-browser)
# Its child agents run their tunnels under the common name "hysteria", which
# every main agent started with the default tunnel program (the launcher's
# tests) ends on start: never at the same time as those.
orv_add_test(social_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/social_e2e_test.cpp
  LIBS orv_agent orv_agent_test_support
  LOCK orv_agent_address_1081)
add_dependencies(social_e2e_test orv-agent orv-test-fake-tunnel orv-test-fake-browser)
