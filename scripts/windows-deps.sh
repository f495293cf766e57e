#!/usr/bin/env bash
# Cross-builds, for 64-bit Windows with Debian's mingw-w64, the libraries Velmora links that Debian
# ships no mingw package of: libsndfile (WAV, and MP3 through mpg123 and lame), SDL2 (audio only),
# libzip, expat, libxlsxwriter and RtMidi (WinMM), and GoogleTest for the test suite. zlib is
# Debian's libz-mingw-w64-dev; the prefix also carries Debian's header-only nlohmann-json.
#
# Each library is built from Debian bookworm's own source package (with Debian's patches), at the
# version the archive has, as a static library: nothing but Windows' own DLLs has to ship beside
# the program. The result is a prefix with include/, lib/, lib/pkgconfig/, lib/cmake/ and bin/ in
# a cache outside the work tree, named by a hash of those versions, the mingw-w64 and other
# Debian packages it uses, this script and the toolchain file; a second run finds it and only
# checks it. SOURCES there lists the source versions built. A build goes into a staging folder
# that becomes the cache entry only when every library built, so a broken or stopped run leaves
# nothing half-filled behind.
#
#   scripts/windows-deps.sh [--check] [FILE]
#
# Prints the prefix on its last line of standard output (progress goes to standard error), and
# with FILE also writes "VELMORA_WINDOWS_DEPS=PREFIX" there. cmake/mingw-w64-toolchain.cmake reads
# VELMORA_WINDOWS_DEPS, or else the cache's "current" link this script keeps pointing at the
# prefix it last built or checked. --check then cross-builds tests/windows/deps_smoke.cc against
# the prefix and runs it under wine with CTest.
#
#   VELMORA_WINDOWS_DEPS_CACHE  cache folder (default ~/.cache/velmora/windows-deps)
#
# Runs as root (CI) or with sudo available: the first run adds deb-src entries to apt's sources.
# The build tools come from scripts/setup-debian.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
self=$root/scripts/windows-deps.sh

say() { echo "windows-deps: $*" >&2; }
die() { say "$*"; exit 1; }

check=false
out_file=""
for arg in "$@"; do
  case $arg in
    --check) check=true ;;
    -h | --help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$self"; exit 0 ;;
    -*) die "unknown option $arg (see --help)" ;;
    *) out_file=$arg ;;
  esac
done

triplet=x86_64-w64-mingw32
sysroot=/usr/$triplet
toolchain=$root/cmake/mingw-w64-toolchain.cmake
jobs=$(nproc)
cache=${VELMORA_WINDOWS_DEPS_CACHE:-$HOME/.cache/velmora/windows-deps}
# Debian source packages, in the order their versions go into the cache key.
sources=(mpg123 lame libsndfile libsdl2 expat libzip libxlsxwriter rtmidi)
# What Velmora's CMake asks pkg-config for.
modules=(sndfile sdl2 libzip expat xlsxwriter rtmidi)

for tool in $triplet-gcc-posix $triplet-g++-posix $triplet-windres cmake ninja pkg-config dpkg-source \
            autoreconf make patch apt-get; do
  command -v "$tool" >/dev/null || die "$tool not found (scripts/setup-debian.sh installs it)"
done
[ -f "$sysroot/lib/libz.a" ] || die "$sysroot/lib/libz.a not found (Debian package libz-mingw-w64-dev)"
[ -f /usr/share/cmake/nlohmann_json/nlohmann_jsonConfig.cmake ] || die "nlohmann-json not found (Debian package nlohmann-json3-dev)"
[ -f /usr/src/googletest/CMakeLists.txt ] || die "/usr/src/googletest not found (Debian package googletest)"

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# apt-get source needs deb-src entries; this machine's sources list only binary packages. Add
# the same archives as sources, once.
deb_src=/etc/apt/sources.list.d/velmora-deb-src.sources
if [ ! -f "$deb_src" ]; then
  [ -f /etc/apt/sources.list.d/debian.sources ] ||
    die "/etc/apt/sources.list.d/debian.sources not found: add deb-src entries for bookworm by hand"
  say "adding Debian's source archives as $deb_src"
  sed -n '/^Types:/,/^$/p' /etc/apt/sources.list.d/debian.sources | sed 's/^Types: .*/Types: deb-src/' |
    $sudo tee "$deb_src" >/dev/null
fi
if [ -z "$(apt-cache showsrc "${sources[0]}" 2>/dev/null)" ]; then
  say "apt-get update (for the source package lists)"
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
fi

# A package's source versions, newest first: the newest is what the archive ships now, older
# ones (e.g. bookworm's own before a security update) are fallbacks if a file is missing.
versions_of() {
  local v sorted=() out i inserted
  for v in $(apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -u); do
    out=() inserted=false
    for i in "${sorted[@]}"; do
      if ! $inserted && dpkg --compare-versions "$v" gt "$i"; then out+=("$v"); inserted=true; fi
      out+=("$i")
    done
    $inserted || out+=("$v")
    sorted=("${out[@]}")
  done
  printf '%s\n' "${sorted[@]}"
}

declare -A wanted
key_text="$(sha256sum "$self" "$toolchain" "$root/cmake/mingw-w64-static.cmake" | cut -d' ' -f1)"$'\n'
for package in "${sources[@]}"; do
  wanted[$package]=$(versions_of "$package" | sed -n 1p)
  [ -n "${wanted[$package]}" ] || die "apt knows no source package $package (is $deb_src there and apt-get update run?)"
  key_text+="$package ${wanted[$package]}"$'\n'
done
for package in gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev libz-mingw-w64-dev \
               nlohmann-json3-dev googletest; do
  key_text+="$package $(dpkg-query -W -f='${Version}' "$package" 2>/dev/null || echo none)"$'\n'
done
key=bookworm-$(printf '%s' "$key_text" | sha256sum | cut -c1-16)
prefix=$cache/$key

verify() {  # verify PREFIX: every module resolves and every library it names is there
  local dir=$1 lib
  [ -f "$dir/.complete" ] && [ -f "$dir/share/cmake/nlohmann_json/nlohmann_jsonConfig.cmake" ] || return 1
  PKG_CONFIG_LIBDIR=$dir/lib/pkgconfig PKG_CONFIG_PATH= pkg-config --exists "${modules[@]}" || return 1
  for lib in libsndfile libmpg123 libmp3lame libSDL2 libzip libexpat libxlsxwriter librtmidi libgtest libgtest_main; do
    [ -f "$dir/lib/$lib.a" ] || return 1
  done
}

build_all() {  # build_all STAGE WORK: fetches the sources into WORK and installs into STAGE
  local stage=$1 work=$2
  mkdir -p "$stage"/{include,lib/pkgconfig,bin,share/licenses} "$work"/{src,build,logs}

  # Sources: all newest versions in one apt-get run; where a file of one is missing from the
  # archive, the next older version of that package. A missing upstream signature (.asc) is not
  # needed and does not count.
  say "fetching Debian source packages"
  local package version fetched
  local -a asked=()
  for package in "${sources[@]}"; do asked+=("$package=${wanted[$package]}"); done
  (cd "$work/src" && apt-get source --download-only -qq "${asked[@]}" >"$work/logs/apt-source.log" 2>&1) || true
  for package in "${sources[@]}"; do
    fetched=false
    for version in $(versions_of "$package"); do
      if [ "$version" != "${wanted[$package]}" ]; then
        say "$package ${wanted[$package]} is incomplete in the archive; trying $version"
        (cd "$work/src" && apt-get source --download-only -qq "$package=$version" >>"$work/logs/apt-source.log" 2>&1) || true
      fi
      # dpkg-source applies Debian's patches. apt-get has checked each file against the signed
      # archive index already; --no-check spares dpkg-source its own check, which fails on an
      # upstream signature (.asc) the .dsc names and the archive lacks.
      if (cd "$work/src" && dpkg-source --no-check -x "${package}_${version#*:}.dsc" "$package" >>"$work/logs/dpkg-source.log" 2>&1); then
        echo "$package $version" >>"$stage/SOURCES"
        mkdir -p "$stage/share/licenses/$package"
        cp "$work/src/$package/debian/copyright" "$stage/share/licenses/$package/"
        fetched=true
        break
      fi
      rm -rf "${work:?}/src/$package"
    done
    $fetched || { tail -n 20 "$work/logs/apt-source.log" "$work/logs/dpkg-source.log" >&2; die "could not fetch and unpack $package"; }
  done
  # GoogleTest's source comes as Debian's googletest package; it is built out of its tree.
  ln -s /usr/src/googletest "$work/src/googletest"
  mkdir -p "$stage/share/licenses/googletest"
  cp /usr/share/doc/googletest/copyright "$stage/share/licenses/googletest/"

  local -a cmake_common=(
    -G Ninja -Wno-dev
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DVELMORA_WINDOWS_DEPS="$stage"
    -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_INSTALL_LIBDIR=lib
    # -O2 as Debian builds them (Release would be -O3, slower to compile and no gain here).
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
    -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF
    # Debian's zlib for Windows, its static library (the toolchain file makes find_library()
    # prefer static ones in any case).
    -DZLIB_LIBRARY="$sysroot/lib/libz.a" -DZLIB_INCLUDE_DIR="$sysroot/include"
  )
  cmake_build() {  # cmake_build NAME SOURCE-SUBDIR OPTIONS...
    local name=$1 dir=$2
    shift 2
    cmake -S "$work/src/$dir" -B "$work/build/$name" "${cmake_common[@]}" "$@"
    # Expat's security patches test "#if XML_DTD == 1", as in the config.h of Debian's autotools
    # build; CMake's header defines XML_DTD empty (later expat releases define it as 1 there too).
    if [ "$name" = expat ]; then sed -i 's/^#define XML_DTD$/#define XML_DTD 1/' "$work/build/$name/expat_config.h"; fi
    ninja -C "$work/build/$name" -j "$jobs" install
  }

  build_mpg123() {  # only libmpg123 (and the small libsyn123 it comes with), no programs
    cmake_build mpg123 mpg123/ports/cmake -DBUILD_PROGRAMS=OFF -DBUILD_LIBOUT123=OFF
  }
  build_lame() {  # only libmp3lame: no frontend, no mp3 decoder of its own (mpg123 decodes)
    # Debian's patches change configure.in and Makefile.am (its pkg-config file, -msse), so
    # regenerate as Debian's build does.
    (cd "$work/src/lame" && autoreconf -fi)
    mkdir -p "$work/build/lame"
    (cd "$work/build/lame" && "$work/src/lame/configure" --host=$triplet CC=$triplet-gcc-posix CFLAGS=-O2 \
      --prefix="$stage" --disable-shared --enable-static --disable-frontend --disable-decoder \
      --disable-analyzer-hooks --disable-gtktest --disable-dependency-tracking)
    make -C "$work/build/lame/libmp3lame" -j "$jobs" install
    make -C "$work/build/lame/include" install
  }
  build_libsndfile() {  # WAV and the like, MP3 through mpg123 and lame; no FLAC/Ogg/Opus
    cmake_build libsndfile libsndfile -DENABLE_EXTERNAL_LIBS=OFF -DENABLE_MPEG=ON -DBUILD_PROGRAMS=OFF \
      -DBUILD_EXAMPLES=OFF -DBUILD_REGTEST=OFF -DENABLE_CPACK=OFF -DENABLE_PACKAGE_CONFIG=OFF \
      -DINSTALL_MANPAGES=OFF -DINSTALL_PKGCONFIG_MODULE=ON
  }
  build_libsdl2() {  # the audio subsystem and what it stands on; SDL_main stays the program's own
    # Video stays on, without renderers or OpenGL: SDL's dynamic API table names functions of
    # its Windows video driver, which an SDL built without video then lacks at link time.
    cmake_build libsdl2 libsdl2 -DSDL_SHARED=OFF -DSDL_STATIC=ON -DSDL_TEST=OFF -DSDL_TESTS=OFF \
      -DSDL2_DISABLE_SDL2MAIN=ON -DSDL2_DISABLE_UNINSTALL=ON \
      -DSDL_VIDEO=ON -DSDL_DUMMYVIDEO=OFF -DSDL_OFFSCREEN=OFF -DSDL_RENDER=OFF -DSDL_JOYSTICK=OFF -DSDL_HAPTIC=OFF -DSDL_HIDAPI=OFF \
      -DSDL_SENSOR=OFF -DSDL_POWER=OFF -DSDL_LOCALE=OFF -DSDL_MISC=OFF -DSDL_FILESYSTEM=OFF \
      -DSDL_RENDER_D3D=OFF -DSDL_XINPUT=OFF -DSDL_OPENGL=OFF -DSDL_OPENGLES=OFF -DSDL_VULKAN=OFF \
      -DSDL_VIRTUAL_JOYSTICK=OFF -DSDL_HIDAPI_JOYSTICK=OFF
  }
  build_expat() {
    cmake_build expat expat/expat -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF \
      -DEXPAT_BUILD_DOCS=OFF -DEXPAT_BUILD_FUZZERS=OFF -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_PKGCONFIG=ON
  }
  build_libzip() {  # zlib only: no bzip2, lzma or encryption
    cmake_build libzip libzip -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
      -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF \
      -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
  }
  build_libxlsxwriter() {  # with the minizip and MD5 code its source carries: Windows has neither
    cmake_build libxlsxwriter libxlsxwriter -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF -DUSE_SYSTEM_MINIZIP=OFF
  }
  build_rtmidi() {
    cmake_build rtmidi rtmidi -DRTMIDI_API_WINMM=ON -DRTMIDI_API_JACK=OFF -DRTMIDI_BUILD_TESTING=OFF
  }

  build_googletest() {  # for the test suite under wine; Debian's googletest package is its source
    cmake_build googletest googletest -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON
  }

  # Three lanes of builds at once: each lane's configure steps run on one core, and the other
  # lanes' compilers fill the rest. SDL2 takes about as long as the rest of the libraries in
  # either other lane. libsndfile needs mpg123 (another lane) and lame (built before it in its
  # own lane). After a failure the lanes start nothing new.
  mkdir -p "$work/done"
  lane() {  # lane LIBRARY...
    local name began
    for name in "$@"; do
      if [ "$name" = libsndfile ]; then
        until [ -e "$work/done/mpg123" ] || [ -e "$work/failed" ]; do sleep 1; done
      fi
      [ ! -e "$work/failed" ] || return 0
      began=$SECONDS
      # In the background and waited for, so that set -e holds inside the build function.
      "build_$name" >"$work/logs/$name.log" 2>&1 &
      if wait $!; then
        touch "$work/done/$name"
        say "built $name ($((SECONDS - began)) s)"
      else
        echo "$name" >>"$work/failed"
      fi
    done
  }
  local -a lanes=()
  lane libsdl2 & lanes+=($!)
  lane lame libsndfile rtmidi & lanes+=($!)
  lane mpg123 expat libzip libxlsxwriter googletest & lanes+=($!)
  wait "${lanes[@]}"
  if [ -e "$work/failed" ]; then
    local name
    while read -r name; do tail -n 40 "$work/logs/$name.log" >&2; done <"$work/failed"
    die "building $(paste -sd' ' "$work/failed") failed (log above; sources and builds kept in $work)"
  fi

  fix_pkgconfig "$stage"
  # nlohmann-json is header-only and Debian's package serves any target; the toolchain file lets
  # CMake find packages only in the Windows prefixes, and pointing it at /usr would hand the
  # cross compiler the build machine's C headers too. So the prefix carries a copy.
  cp -r /usr/include/nlohmann "$stage/include/"
  mkdir -p "$stage/share/cmake"
  cp -r /usr/share/cmake/nlohmann_json "$stage/share/cmake/"
  # Only what a Windows build links: no programs, manuals or autotools macros.
  rm -rf "$stage/share/doc" "$stage/share/man" "$stage/share/aclocal" "$stage/share/rtmidi" \
    "$stage/bin/sdl2-config"
  find "$stage/lib" -name '*.la' -delete
}

# Makes the prefix's .pc files fit a static, relocatable prefix: paths relative to the .pc file
# (the prefix is built in a staging folder and moved), private dependencies public (every library
# is static, so what it needs must be on every link line, also for CMake's IMPORTED_TARGET, which
# reads pkg-config --libs without --static), and Windows-specific additions.
fix_pkgconfig() {
  local stage=$1 pc
  for pc in "$stage"/lib/pkgconfig/*.pc; do
    sed -i -e "s|$stage|\${prefix}|g" -e 's|^prefix=.*|prefix=${pcfiledir}/../..|' "$pc"
    awk '
      /^Libs\.private:/ { sub(/^Libs\.private:[ \t]*/, ""); private_libs = private_libs " " $0; next }
      /^Requires\.private:/ { sub(/^Requires\.private:[ \t]*/, ""); private_requires = private_requires " " $0; next }
      { line[n++] = $0; if ($0 ~ /^Requires:/) has_requires = 1 }
      END {
        for (i = 0; i < n; i++) {
          if (line[i] ~ /^Libs:/) line[i] = line[i] private_libs
          if (line[i] ~ /^Requires:/) line[i] = line[i] private_requires
          print line[i]
        }
        if (!has_requires && private_requires ~ /[^ ]/) print "Requires:" private_requires
      }' "$pc" >"$pc.new"
    mv "$pc.new" "$pc"
  done
  local dir=$stage/lib/pkgconfig
  # SDL's own: -mwindows would make every program a GUI one without a console, and -lmingw32 is
  # linked anyway. SDL_MAIN_HANDLED keeps SDL.h from renaming main(): Velmora has its own.
  sed -i -e 's/ -lmingw32//g' -e 's/ -mwindows//g' -e '/^Cflags:/s/$/ -DSDL_MAIN_HANDLED/' "$dir/sdl2.pc"
  # Without these, zip.h and expat.h would declare the functions as imported from a DLL.
  sed -i '/^Cflags:/s/$/ -DZIP_STATIC/' "$dir/libzip.pc"
  sed -i '/^Cflags:/s/$/ -DXML_STATIC/' "$dir/expat.pc"
  # Their CMake builds link these system libraries only into themselves.
  sed -i '/^Libs:/s/$/ -lwinmm/' "$dir/rtmidi.pc"   # the WinMM MIDI backend
  sed -i '/^Libs:/s/$/ -lshlwapi/' "$dir/libmpg123.pc"  # path functions for its wide-character open
}

check_prefix() {  # cross-builds tests/windows and runs it under wine
  local dir=$1 build
  command -v wine >/dev/null || die "wine not found (Debian packages wine and wine64; scripts/setup-debian.sh)"
  command -v sox >/dev/null && command -v lame >/dev/null || die "sox and lame are needed for the test audio"
  build=$(mktemp -d "${TMPDIR:-/tmp}/velmora-deps-smoke-XXXXXX")
  # A wine prefix of its own, without the Mono and Gecko installers' dialogs.
  export WINEPREFIX=$build/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  say "cross-building tests/windows"
  cmake -S "$root/tests/windows" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DVELMORA_WINDOWS_DEPS="$dir" -DCMAKE_BUILD_TYPE=Release >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log" >&2; die "configuring tests/windows failed"; }
  cmake --build "$build" >&2
  say "starting wine"
  wineboot -i >/dev/null 2>&1
  (cd "$build" && ctest --output-on-failure -V) >&2 || die "the smoke test failed under wine (kept in $build)"
  wineserver -k 2>/dev/null || true
  rm -rf "$build"
}

publish() {  # publish PREFIX: tell the caller and the toolchain file where the prefix is
  ln -sfn "$(basename "$1")" "$cache/current"
  [ -z "$out_file" ] || echo "VELMORA_WINDOWS_DEPS=$1" >"$out_file"
  if $check; then check_prefix "$1"; fi
  echo "$1"
}

mkdir -p "$cache"
if verify "$prefix"; then
  say "up to date: $prefix"
  publish "$prefix"
  exit 0
fi

[ ! -e "$prefix" ] || { say "removing the incomplete $prefix"; rm -rf "$prefix"; }
start_time=$SECONDS
stage=$(mktemp -d "$cache/.staging-$key-XXXXXX")
work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-windows-deps-XXXXXX")
# The sources and build folders go on success; after a failure they stay for a look.
trap 'rm -rf "$stage"; [ -z "${built:-}" ] || rm -rf "$work"' EXIT
say "building into $prefix ($jobs jobs; logs in $work/logs)"
build_all "$stage" "$work"
printf '%s' "$key_text" >"$stage/KEY"
chmod 755 "$stage"  # mktemp made it private
touch "$stage/.complete"
verify "$stage" || die "the built prefix is incomplete"
# Another run may have finished the same key meanwhile: keep that one.
mv -T "$stage" "$prefix" 2>/dev/null || verify "$prefix" || die "could not move the build to $prefix"
built=yes
say "built in $((SECONDS - start_time)) s"
publish "$prefix"
