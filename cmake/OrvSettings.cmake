# Per-target settings: warnings always, sanitizers and -Werror by switch.
function(orv_target_settings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # GCC 12 reports std::function and std::regex internals as maybe-uninitialized under -O2 with sanitizers.
      target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
    endif()
    if(ORV_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
    if(NOT ORV_SANITIZE STREQUAL "off" AND NOT ORV_SANITIZE STREQUAL "")
      target_compile_options(${target} PRIVATE -fsanitize=${ORV_SANITIZE} -fno-omit-frame-pointer)
      target_link_options(${target} PRIVATE -fsanitize=${ORV_SANITIZE})
      if(ORV_SANITIZE MATCHES "undefined" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        # clang 14 cannot place the function-type check's data next to the
        # split parts of a coroutine ("Cannot represent a difference across
        # sections").
        target_compile_options(${target} PRIVATE -fno-sanitize=function)
      endif()
      if(ORV_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # GCC warns that TSan does not model the fences in Asio's handler
        # memory recycling; the locks and atomics around them it does model.
        target_compile_options(${target} PRIVATE -Wno-tsan)
      endif()
    endif()
  endif()
endfunction()

# Picks name_posix.cpp or name_win32.cpp for each platform concept.
function(orv_platform_sources out)
  set(files)
  foreach(name IN LISTS ARGN)
    if(WIN32)
      list(APPEND files ${name}_win32.cpp)
    else()
      list(APPEND files ${name}_posix.cpp)
    endif()
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# A program the user's machine runs (not the test programs, which must meet
# the system's ANSI code page to show that no narrow path text is left): on
# Windows it carries the application manifest with the UTF-8 code page.
function(orv_program_manifest target)
  if(WIN32)
    set(ORV_PROGRAM_MANIFEST "${PROJECT_SOURCE_DIR}/cmake/windows/program.manifest")
    configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/program.rc.in ${PROJECT_BINARY_DIR}/program-manifest.rc @ONLY)
    target_sources(${target} PRIVATE ${PROJECT_BINARY_DIR}/program-manifest.rc)
  endif()
endfunction()
