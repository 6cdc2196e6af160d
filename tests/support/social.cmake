# Stands in for the browser of account environments: records its arguments
# and environment and stays alive until ended.
add_executable(orv-test-fake-browser ${CMAKE_CURRENT_LIST_DIR}/fake_browser.cpp)
target_link_libraries(orv-test-fake-browser PRIVATE orv_platform nlohmann_json::nlohmann_json)
orv_target_settings(orv-test-fake-browser)
