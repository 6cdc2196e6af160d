# Sourced by the build and test scripts: the build tools a new build folder
# is configured with.
#
#   orv_build_tools DIR   sets ORV_BUILD_TOOLS (arguments for cmake -S -B DIR):
#     Ninja where it is installed (it starts the next compile the moment one
#     ends and does not re-read makefiles per folder), and ccache as the
#     compilers' launcher where that is installed: a speed-up only, for
#     rebuilds of what was compiled before (ORV_CCACHE=0 leaves it out;
#     CMAKE_CXX_COMPILER_LAUNCHER in the environment takes precedence).
#     A folder configured before keeps its generator (CMake refuses
#     another).
#   orv_keep_going DIR    the build tool's "keep going after a failure"
#     arguments for cmake --build DIR -- ...
orv_build_tools() {
  local dir="$1"
  ORV_BUILD_TOOLS=()
  if [ ! -f "$dir/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
    ORV_BUILD_TOOLS+=(-G Ninja)
  fi
  if [ "${ORV_CCACHE:-1}" = 1 ] && [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null 2>&1; then
    ORV_BUILD_TOOLS+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
}

orv_keep_going() {
  if grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$1/CMakeCache.txt" 2>/dev/null; then
    echo "-k 0"
  else
    echo "-k"
  fi
}
