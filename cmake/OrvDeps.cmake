if(MINGW)
  # The Windows programs link everything statically: static archives
  # (libz.a), never import libraries (libz.dll.a) that would need a DLL
  # beside the program.
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
endif()
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
# SHA-256 and the tests' TLS peers; the Windows build hashes with BCrypt.
if(NOT WIN32)
  find_package(OpenSSL REQUIRED)
endif()
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# Ed25519 and BLAKE2b for update signatures, the same library on both systems.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
if(WIN32)
  # The Windows build links these libraries statically (scripts/build-windows.sh
  # builds them): their headers must not declare the functions dllimport.
  set_property(TARGET PkgConfig::CURL APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
  set_property(TARGET PkgConfig::CARES APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CARES_STATICLIB)
  set_property(TARGET PkgConfig::LIBZIP APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS ZIP_STATIC)
  set_property(TARGET PkgConfig::SODIUM APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)
  # httplib.h includes <windows.h> and winsock2 itself.
  set_property(TARGET PkgConfig::HTTPLIB APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS
    _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
endif()
# Boost.Asio (header-only), the one Asio of the code base: orv-proxy's event
# loops, the agent's HTTP server (through Beast), and the tests' and benches'
# own servers and clients.
find_path(BOOST_ASIO_INCLUDE_DIR boost/asio.hpp REQUIRED)
add_library(orv_boost_asio INTERFACE)
target_include_directories(orv_boost_asio SYSTEM INTERFACE ${BOOST_ASIO_INCLUDE_DIR})
# BOOST_ASIO_DISABLE_STD_ALIGNED_ALLOC: Asio picks aligned_alloc or operator
# new depending on which standard headers a file included first, so two files
# can disagree and free with the wrong function; one choice everywhere.
target_compile_definitions(orv_boost_asio INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_STD_ALIGNED_ALLOC)
# Boost 1.74 looks for clang's coroutines in <experimental/coroutine>, which
# libstdc++ does not have; clang's C++20 coroutines with <coroutine> work.
target_compile_definitions(orv_boost_asio INTERFACE $<$<CXX_COMPILER_ID:Clang>:BOOST_ASIO_HAS_CO_AWAIT=1>)
# GCC 12 mistakes the frame allocator of Asio's awaitables for a mismatched
# new/delete pair.
target_compile_options(orv_boost_asio INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
target_link_libraries(orv_boost_asio INTERFACE Threads::Threads)
if(WIN32)
  # Windows 10 and later; AcceptEx and friends live in mswsock.
  # BOOST_SYSTEM_USE_UTF8: the system's error texts in UTF-8, as every other
  # text of the programs, never in the user's code page.
  target_compile_definitions(orv_boost_asio INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX
                                                      BOOST_SYSTEM_USE_UTF8)
  target_link_libraries(orv_boost_asio INTERFACE ws2_32 mswsock)
endif()
# Boost.Beast (header-only) for the agent's HTTP server, on Boost.Asio.
find_path(BOOST_BEAST_INCLUDE_DIR boost/beast.hpp REQUIRED)
add_library(orv_beast INTERFACE)
target_include_directories(orv_beast SYSTEM INTERFACE ${BOOST_BEAST_INCLUDE_DIR})
target_compile_definitions(orv_beast INTERFACE BOOST_BEAST_USE_STD_STRING_VIEW)
target_link_libraries(orv_beast INTERFACE orv_boost_asio)
if(ORV_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  if(CMAKE_CROSSCOMPILING)
    # Test programs built for another system list their cases when ctest
    # runs (under the emulator, Wine), not while they are built.
    set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
  endif()
endif()
