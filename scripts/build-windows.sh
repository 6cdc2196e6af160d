#!/usr/bin/env bash
# Builds the Windows programs (orv-launcher.exe, orv-agent.exe, orv-proxy.exe)
# on Debian with the mingw-w64 cross compiler and lays out the Windows program
# folder as a zip:
#
#   BUILD/orvane-windows.zip
#     orv-launcher.exe          (windowed program, no console)
#     bin/orv-agent.exe         (console program, started hidden)
#     profile/                  (template: user.js, extensions/, orv-bookmarks.html)
#     hysteria.yaml             (seed)
#
# orv-proxy.exe is deployed by hand on its own, so it lies beside the zip in
# BUILD/programs/bin/.
#
# usage: scripts/build-windows.sh [BUILD]      (BUILD defaults to build-win)
#   ORV_WINDOWS_TESTS=1  also builds the test suites and their helper programs
#                        (scripts/test-windows.sh runs them under Wine);
#                        ORV_WINDOWS_TEST_TARGETS limits them to the targets named
#   ORV_HYSTERIA_EXE     a Windows Hysteria client to ship as bin/hysteria.exe
#
# Steps, each skipped when its result is already there:
#   1. apt: the cross compiler, Wine, the Windows zlib, dpkg-dev
#   2. BUILD/deps: the libraries built statically for Windows from Debian's
#      own source packages (fmt, c-ares, libcurl with Schannel, libzip with
#      Windows crypto, libsodium, GoogleTest, httplib.h) plus the header-only libraries
#      as installed (Boost, nlohmann-json). The source packages come
#      through a deb-src list kept in BUILD/apt; the machine's own apt
#      sources are never changed.
#   3. BUILD/programs: the project, cross-built with cmake/mingw-w64.cmake
#   4. the program folder and the zip; every .exe is checked to import
#      system DLLs only.
set -euo pipefail
cd "$(dirname "$0")/.."
src_root="$(pwd -P)"

build="${1:-build-win}"
mkdir -p "$build"
build="$(cd "$build" && pwd -P)"
prefix="$build/deps"
apt_dir="$build/apt"
pkg_src="$build/deps-src"
programs="$build/programs"
jobs="$(nproc)"
triplet=x86_64-w64-mingw32
toolchain="$src_root/cmake/mingw-w64.cmake"
with_tests="${ORV_WINDOWS_TESTS:-0}"
# Ninja, and ccache where present.
. "$src_root/cmake/build-tools.sh"

step_start=0
step() { step_start=$SECONDS; echo "build-windows: $*"; }
step_done() { echo "build-windows: ... $((SECONDS - step_start)) s"; }

# --- 1. packages ---------------------------------------------------------
PACKAGES=(g++-mingw-w64-x86-64-posix wine wine64 libz-mingw-w64-dev dpkg-dev cmake pkg-config
  libboost-dev nlohmann-json3-dev xvfb autoconf automake libtool)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
if [ "${#missing[@]}" -gt 0 ]; then
  step "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  step_done
fi

# --- 2. libraries ----------------------------------------------------------
# Debian source package, and the file whose presence in the prefix says it
# is built.
LIBS=(fmtlib c-ares curl libzip libsodium googletest cpp-httplib)
declare -A LIB_MARK=(
  [fmtlib]=lib/libfmt.a [c-ares]=lib/libcares.a [curl]=bin/curl.exe [libzip]=lib/libzip.a [libsodium]=lib/libsodium.a
  [googletest]=lib/libgtest.a [cpp-httplib]=include/httplib.h
)

# Fetches and unpacks a source package into $pkg_src/NAME (the one folder
# dpkg-source makes), through this build's own apt lists.
fetch_source() {
  local name="$1"
  if [ ! -f "$apt_dir/updated" ]; then
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts"
    # The same mirrors and keys as the machine's binary packages.
    cat >"$apt_dir/sources.list" <<'EOF'
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm-updates main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security bookworm-security main
EOF
    apt-get "${APT_OPTS[@]}" update -qq
    touch "$apt_dir/updated"
  fi
  rm -rf "$pkg_src/$name.dl" && mkdir -p "$pkg_src/$name.dl"
  (cd "$pkg_src/$name.dl" && apt-get "${APT_OPTS[@]}" source -qq "$name" >/dev/null 2>&1) || {
    echo "build-windows: apt-get source $name failed" >&2
    return 1
  }
  local dir
  dir="$(find "$pkg_src/$name.dl" -mindepth 1 -maxdepth 1 -type d | head -n1)"
  rm -rf "$pkg_src/$name"
  mv "$dir" "$pkg_src/$name"
  rm -rf "$pkg_src/$name.dl"
}
APT_OPTS=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/parts"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
  -o "APT::Sandbox::User=root")

# A CMake build of one source folder for Windows, installed into the prefix.
cross_cmake() {
  local name="$1"
  shift
  local s="$pkg_src/$name"
  orv_build_tools "$s/_build"
  cmake -S "$s" -B "$s/_build" "${ORV_BUILD_TOOLS[@]}" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DORV_WIN_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=OFF "$@" >"$s/_build.log" 2>&1 ||
    { tail -n 40 "$s/_build.log" >&2; return 1; }
  cmake --build "$s/_build" -j"$jobs" >>"$s/_build.log" 2>&1 || { tail -n 40 "$s/_build.log" >&2; return 1; }
  cmake --install "$s/_build" >>"$s/_build.log" 2>&1 || { tail -n 40 "$s/_build.log" >&2; return 1; }
}

# Makes a .pc file fit a static link: the private libraries join the link
# line, and users get the define that keeps the library's declarations from
# being dllimport.
pc_static() {
  local pc="$prefix/lib/pkgconfig/$1" define="$2" priv
  priv="$(sed -n 's/^Libs.private: *//p' "$pc")"
  sed -i -E "/^Libs.private:/d; s|^(Libs:.*)$|\\1 ${priv}|" "$pc"
  sed -i -E "/^Cflags:/ { /${define}/! s/\$/ -D${define}/ }" "$pc"
}

zlib_a="/usr/$triplet/lib/libz.a"
zlib_inc="/usr/$triplet/include"

build_lib() {
  case "$1" in
    fmtlib)
      cross_cmake fmtlib -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_INSTALL=ON
      ;;
    c-ares)
      # 1.18's inet_net_pton.c uses INADDRSZ, which only the POSIX headers
      # it includes elsewhere define.
      cross_cmake c-ares -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF \
        -DCARES_STATIC_PIC=OFF -DCMAKE_C_FLAGS="-DINADDRSZ=4"
      pc_static libcares.pc CARES_STATICLIB
      ;;
    curl)
      # HTTP and HTTPS only; TLS through Windows (Schannel), no OpenSSL. The
      # curl program too: Windows has one in its system folder, which the
      # agent's exit lookups run; the test prefix gets this one there.
      cross_cmake curl -DBUILD_CURL_EXE=ON -DBUILD_TESTING=OFF -DHTTP_ONLY=ON \
        -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF \
        -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DENABLE_UNICODE=ON \
        -DCURL_ZLIB=ON -DZLIB_LIBRARY="$zlib_a" -DZLIB_INCLUDE_DIR="$zlib_inc" -DCURL_CA_BUNDLE=none \
        -DCURL_CA_PATH=none
      # One static link line with the Windows libraries libcurl needs, each
      # once: the compiler's own run-time libraries are left to the compiler,
      # and the POSIX thread library (libcurl uses Windows threads) goes so
      # that it never resolves to the winpthread DLL.
      local pc="$prefix/lib/pkgconfig/libcurl.pc" libs
      libs="$(sed -n 's/^Libs\(\.private\)\?: *//p' "$pc" | tr ' ' '\n' | sed 's|.*/libz\.a$|-lz|' |
        grep -E '^-l' | grep -vxE -- '-l(curl|pthread|mingw32|gcc|moldname|mingwex|kernel32)' | awk '!seen[$0]++' |
        tr '\n' ' ')"
      sed -i -E "/^Libs.private:/d; s|^Libs:.*$|Libs: -L\\\${libdir} -lcurl ${libs% }|" "$pc"
      sed -i -E "/^Cflags:/ { /CURL_STATICLIB/! s/\$/ -DCURL_STATICLIB/ }" "$pc"
      ;;
    libzip)
      cross_cmake libzip -DENABLE_OPENSSL=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_COMMONCRYPTO=OFF \
        -DENABLE_WINDOWS_CRYPTO=ON -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
        -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF \
        -DZLIB_LIBRARY="$zlib_a" -DZLIB_INCLUDE_DIR="$zlib_inc"
      pc_static libzip.pc ZIP_STATIC
      ;;
    libsodium)
      # An autotools build; the source package has no configure script yet.
      # --enable-minimal: what the programs use (Ed25519 signatures, BLAKE2b,
      # base64, random bytes) and not the rest; a quarter less CPU time.
      local s="$pkg_src/libsodium"
      (cd "$s" && autoreconf -fi >"$s/_build.log" 2>&1 &&
        ./configure --host="$triplet" --prefix="$prefix" --disable-shared --enable-static \
        --disable-pie --disable-ssp --enable-minimal --disable-dependency-tracking >>"$s/_build.log" 2>&1 &&
        make -j"$jobs" >>"$s/_build.log" 2>&1 &&
        make install >>"$s/_build.log" 2>&1) || { tail -n 40 "$s/_build.log" >&2; return 1; }
      pc_static libsodium.pc SODIUM_STATIC
      ;;
    googletest)
      cross_cmake googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_force_shared_crt=ON
      ;;
    cpp-httplib)
      # Debian's binary package holds the declarations of its shared
      # library; the source package has the whole header-only library.
      install -D -m 0644 "$pkg_src/cpp-httplib/httplib.h" "$prefix/include/httplib.h"
      mkdir -p "$prefix/lib/pkgconfig"
      cat >"$prefix/lib/pkgconfig/cpp-httplib.pc" <<EOF
prefix=$prefix
includedir=\${prefix}/include

Name: cpp-httplib
Description: A C++ HTTP/HTTPS server and client library (header-only)
Version: $(sed -n 's/^#define CPPHTTPLIB_VERSION "\(.*\)"/\1/p' "$pkg_src/cpp-httplib/httplib.h")
Cflags: -I\${includedir}
Libs: -lws2_32
EOF
      ;;
  esac
}

# The header-only libraries, as installed on this machine (plain headers
# with no Linux-only parts), linked into the prefix.
link_headers() {
  mkdir -p "$prefix/include" "$prefix/share/cmake"
  local h
  for h in boost nlohmann; do
    [ -e "/usr/include/$h" ] || { echo "build-windows: /usr/include/$h missing" >&2; return 1; }
    ln -sfn "/usr/include/$h" "$prefix/include/$h"
  done
  # nlohmann-json's package files find the headers relative to themselves.
  rm -rf "$prefix/share/cmake/nlohmann_json"
  cp -R /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
}

libs_start=$SECONDS
mkdir -p "$prefix" "$pkg_src"
todo=()
for lib in "${LIBS[@]}"; do
  [ -e "$prefix/${LIB_MARK[$lib]}" ] && continue
  [ -d "$pkg_src/$lib" ] || fetch_source "$lib"
  todo+=("$lib")
done
# The libraries build side by side: their configure steps run one small
# compiler check after another, so one build alone leaves a core idle.
lib_pids=()
trap '[ "${#lib_pids[@]}" -eq 0 ] || kill "${lib_pids[@]}" 2>/dev/null || true' EXIT
for lib in "${todo[@]}"; do
  (
    t0=$SECONDS
    rm -rf "$pkg_src/$lib/_build"
    build_lib "$lib"
    echo "build-windows: library $lib $((SECONDS - t0)) s"
  ) &
  lib_pids+=($!)
done
failed=0
for pid in "${lib_pids[@]}"; do wait "$pid" || failed=1; done
lib_pids=()
[ "$failed" -eq 0 ] || { echo "build-windows: a library did not build (logs: $pkg_src/*/_build.log)" >&2; exit 1; }
link_headers
echo "build-windows: libraries ready in $prefix ($((SECONDS - libs_start)) s)"

# --- 3. programs -----------------------------------------------------------
step "programs (tests: $with_tests)"
tests_flag=OFF
[ "$with_tests" = 1 ] && tests_flag=ON
# Optimised, without debugging information: it cost 40 % more compile time
# and objects nine times larger for every static link, and Windows' own
# debugging tools do not read it anyway.
orv_build_tools "$programs"
cmake -S . -B "$programs" "${ORV_BUILD_TOOLS[@]}" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DORV_WIN_PREFIX="$prefix" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DORV_BUILD_TESTS="$tests_flag" -DORV_BUILD_DEMO=OFF -DORV_WERROR=ON >/dev/null
targets=(orv-launcher orv-agent orv-proxy)
cmake --build "$programs" -j"$jobs" --target "${targets[@]}"
# A test program that does not build fails the run (exit status 3) but the
# others are built, so that their suites can still run.
tests_failed=0
if [ "$with_tests" = 1 ]; then
  test_targets=(all)
  [ -n "${ORV_WINDOWS_TEST_TARGETS:-}" ] && read -r -a test_targets <<<"$ORV_WINDOWS_TEST_TARGETS"
  read -r -a keep_going <<<"$(orv_keep_going "$programs")"
  cmake --build "$programs" -j"$jobs" --target "${test_targets[@]}" -- "${keep_going[@]}" || tests_failed=1
fi
step_done

# Each program imports system DLLs only (no libstdc++, libgcc, winpthread,
# libcurl... beside it); the launcher is a windowed program.
objdump="$triplet-objdump"
system_dll='^(kernel32|user32|advapi32|ws2_32|mswsock|bcrypt|crypt32|secur32|shell32|ole32|iphlpapi|msvcrt|ntdll|gdi32|userenv|normaliz|wldap32|dbghelp|shlwapi|api-ms-win-[a-z0-9-]+)\.dll$'
check_exe() {
  local exe="$1" want="$2" dll bad=0
  while read -r dll; do
    echo "$dll" | tr 'A-Z' 'a-z' | grep -Eq "$system_dll" || { echo "build-windows: $exe imports $dll" >&2; bad=1; }
  done < <("$objdump" -p "$exe" | sed -n 's/^\s*DLL Name: //p')
  local sub
  sub="$("$objdump" -p "$exe" | sed -n 's/^Subsystem\s*//p')"
  case "$sub" in
    *"$want"*) ;;
    *) echo "build-windows: $exe has subsystem \"$sub\", not $want" >&2; bad=1 ;;
  esac
  return "$bad"
}
bin="$programs/bin"
check_exe "$bin/orv-launcher.exe" "Windows GUI"
check_exe "$bin/orv-agent.exe" "Windows CUI"
check_exe "$bin/orv-proxy.exe" "Windows CUI"

# --- 4. program folder -----------------------------------------------------
step "program folder"
folder="$build/orvane-windows"
zip="$build/orvane-windows.zip"
tmp="$folder.new.$$"
rm -rf "$tmp"
mkdir -p "$tmp/bin" "$tmp/profile/extensions"
# Without symbols.
install -m 0755 -s --strip-program="$triplet-strip" "$bin/orv-launcher.exe" "$tmp/orv-launcher.exe"
install -m 0755 -s --strip-program="$triplet-strip" "$bin/orv-agent.exe" "$tmp/bin/orv-agent.exe"
if [ -n "${ORV_HYSTERIA_EXE:-}" ]; then
  install -m 0755 "$ORV_HYSTERIA_EXE" "$tmp/bin/hysteria.exe"
fi
install -m 0644 bundle/profile/user.js bundle/profile/orv-bookmarks.html "$tmp/profile/"
if [ -d bundle/profile/extensions ]; then
  cp -R bundle/profile/extensions/. "$tmp/profile/extensions/"
fi
install -m 0644 bundle/hysteria.yaml "$tmp/hysteria.yaml"
rm -rf "$folder"
mv "$tmp" "$folder"
rm -f "$zip"
(cd "$folder" && cmake -E tar cf "$zip" --format=zip -- *)
step_done
echo "build-windows: $zip"
if [ "$tests_failed" = 1 ]; then
  echo "build-windows: some test programs did not build" >&2
  exit 3
fi
