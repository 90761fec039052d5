#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a staging directory, then builds C programs against the installed
# headers and libraries: a small tool through pkg-config and through the CMake package, and
# the examples through pkg-config, which it runs on virtual boards. Private headers must not
# be installed; shared libraries must carry their SONAME and be the ones the programs use.
# Usage: install_check.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

# DESTDIR keeps every file below the stage, also those installed to absolute paths (the udev
# rules with the /usr prefix).
DESTDIR="$stage" cmake --install "$build" > "$stage/install.log"
pcdir=$(find "$stage" -name liborb.pc -printf '%h\n' | head -n 1)
test -n "$pcdir" || { echo "liborb.pc was not installed"; exit 1; }
libdir=$(dirname "$pcdir")
prefix=$stage$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
export PKG_CONFIG_PATH=$pcdir
# The programs find the installed shared libraries (and libkel its modules beside them) here.
export LD_LIBRARY_PATH=$libdir

for private in array.h htable.h device_priv.h hid_priv.h platform_priv.h backend_priv.h; do
  if [ -e "$prefix/include/libkel/$private" ]; then
    echo "private header $private was installed"
    exit 1
  fi
done
static=--static
if [ -e "$libdir/liborb.so" ]; then
  static=
  for lib in libkel liborb; do
    soname=$(objdump -p "$libdir/$lib.so" | awk '$1 == "SONAME" { print $2 }')
    [ "$soname" = "$lib.so.0" ] || { echo "$lib.so has SONAME '$soname'"; exit 1; }
  done
  test -e "$libdir/orbkit/modules/kelsim.so" || { echo "the simulator module is missing"; exit 1; }
fi

cat > "$stage/tool.c" <<'C'
#include <libkel/libkel.h>
#include <liborb/board.h>
#include <stdio.h>
#include <string.h>

int main(void)
{
    kel_match_spec spec;
    if (kel_match_parse("16c0:0478/hid", &spec) < 0 || spec.vid != 0x16c0 || spec.pid != 0x0478)
        return 1;
    if (strcmp(kel_version_string(), "0.9.0") != 0)
        return 2;
    if (!orb_version_string() || orb_models_find("Teensy 3.2") <= 0)
        return 3;
    printf("ok %s\n", orb_version_string());
    return 0;
}
C

# Under pipefail a `grep -q` at the end of a pipeline may stop before the writer, whose
# SIGPIPE then fails the pipeline: the greps below read their whole input.
build_c() { # OUTPUT SOURCE PKG
  # shellcheck disable=SC2046,SC2086
  cc -std=c11 -Wall -Wextra -Werror -o "$1" "$2" $(pkg-config $static --cflags --libs "$3")
  if [ -z "$static" ] && ! ldd "$1" | grep "lib${3#lib}.so.0 => $libdir/" > /dev/null; then
    echo "$1 does not use the installed $3"
    exit 1
  fi
}

build_c "$stage/tool-pc" "$stage/tool.c" liborb
"$stage/tool-pc"

mkdir -p "$stage/cmake-src"
cp "$stage/tool.c" "$stage/cmake-src/"
cat > "$stage/cmake-src/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.20)
project(tool C CXX)
find_package(Orbkit REQUIRED)
add_executable(tool tool.c)
target_link_libraries(tool PRIVATE Orbkit::liborb)
CM
cmake -S "$stage/cmake-src" -B "$stage/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" > "$stage/cmake.log"
cmake --build "$stage/cmake-build" > "$stage/cmake-build.log"
"$stage/cmake-build/tool"

# Programs on the shared libraries need no udev development files: with pkg-config seeing
# only the installed package descriptions (no libudev.pc), both ways still build the tool.
if [ -z "$static" ]; then
  # shellcheck disable=SC2046
  cc -std=c11 -o "$stage/tool-no-udev" "$stage/tool.c" \
    $(PKG_CONFIG_LIBDIR=$pcdir pkg-config --cflags --libs liborb)
  "$stage/tool-no-udev" > /dev/null
  PKG_CONFIG_LIBDIR=$pcdir cmake -S "$stage/cmake-src" -B "$stage/cmake-no-udev" \
    -DCMAKE_PREFIX_PATH="$prefix" > "$stage/cmake-no-udev.log"
  cmake --build "$stage/cmake-no-udev" > "$stage/cmake-no-udev-build.log"
fi

# The examples, each built against its own library only.
build_c "$stage/list_devices" "$source/examples/list_devices.c" libkel
build_c "$stage/list_boards" "$source/examples/list_boards.c" liborb

expect() { # FILE PATTERN: the output holds a line that matches
  grep -Eq "$2" "$1" || { echo "no line matching '$2' in:"; cat "$1"; exit 1; }
}
if "$stage/list_devices" nonsense 2> "$stage/bad.err"; then
  echo "list_devices accepted a malformed match string"; exit 1
fi
expect "$stage/bad.err" "Malformed device match string 'nonsense'"

# The installed programs start without LD_LIBRARY_PATH. Below a system prefix (the Debian
# package) they and the libraries carry no RUNPATH; to see them start from a prefix of a
# user's own, the tree is configured again for one, built and installed there. DESTDIR
# keeps a relative RUNPATH working, so a build configured for such a prefix is run from
# its stage as it is.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
runpath_of() { objdump -p "$1" | awk '$1 == "RUNPATH" { print $2 }'; }
gui=$(cache_value ORBFLASH_BUILD_GUI)
programs=(orb)
[ "$gui" = ON ] && programs+=(orbflash)
case "$libdir" in
  "$stage"/usr/lib*|"$stage"/lib*)
    for file in "${programs[@]/#/$prefix/bin/}" "$libdir"/lib*.so.0; do
      [ -e "$file" ] || continue
      [ -z "$(runpath_of "$file")" ] || { echo "$file carries RUNPATH $(runpath_of "$file")"; exit 1; }
    done
    user_prefix=$stage/opt/orbflash
    cmake -S "$source" -B "$stage/prefix-build" -G Ninja -DCMAKE_INSTALL_PREFIX="$user_prefix" \
      -DCMAKE_BUILD_TYPE="$(cache_value CMAKE_BUILD_TYPE)" -DORBFLASH_BUILD_GUI="$gui" \
      -DORBFLASH_BUILD_TESTS=OFF -DBUILD_SHARED_LIBS="$(cache_value BUILD_SHARED_LIBS)" \
      -DCMAKE_C_COMPILER_LAUNCHER="$(cache_value CMAKE_C_COMPILER_LAUNCHER)" \
      -DCMAKE_CXX_COMPILER_LAUNCHER="$(cache_value CMAKE_CXX_COMPILER_LAUNCHER)" \
      > "$stage/prefix-cmake.log"
    cmake --build "$stage/prefix-build" -j 8 > "$stage/prefix-build.log"
    cmake --install "$stage/prefix-build" > "$stage/prefix-install.log"
    ;;
  *)
    user_prefix=$prefix
    ;;
esac
(
  unset LD_LIBRARY_PATH
  export ORBKIT_VIRTUAL_BOARDS="teensy3.2,serial=1234560"
  "$user_prefix/bin/orb" list > "$stage/prefix-list.out" 2>&1 || { cat "$stage/prefix-list.out"; exit 1; }
  expect "$stage/prefix-list.out" '^1234560-Teensy +Teensy +running'
  if [ "$gui" = ON ]; then
    # The window uploads one file to the board through its test hook, then quits.
    QT_QPA_PLATFORM=offscreen ORBFLASH_TEST_UPLOAD="$source/contrib/examples/teensy32_idle.hex" \
      "$user_prefix/bin/orbflash" > "$stage/prefix-window.out" 2>&1 ||
      { echo "orbflash from $user_prefix failed:"; cat "$stage/prefix-window.out"; exit 1; }
  fi
)
echo "programs start from $user_prefix without LD_LIBRARY_PATH"

# A program of its own reaches the virtual bus through the simulator module installed beside
# the libraries; a static build installs none.
if [ ! -d "$libdir/orbkit/modules" ]; then
  "$stage/list_devices" > /dev/null
  "$stage/list_boards" > /dev/null
  echo "examples ok (no backend modules installed: not run on virtual boards)"
  exit 0
fi

# A running Teensy 3.2 (a serial interface) and a Teensy LC in its bootloader (a HID one).
export ORBKIT_VIRTUAL_BOARDS="teensy3.2,serial=1234560;teensylc,shape=bootloader,serial=7654320"
"$stage/list_devices" > "$stage/devices.out"
expect "$stage/devices.out" '^serial +16c0:0483 .*usb-1-1 '
expect "$stage/devices.out" '^hid +16c0:0478 .*usb-1-2 '
"$stage/list_devices" 16c0:0478/hid > "$stage/hid.out"
test "$(wc -l < "$stage/hid.out")" -eq 1 || { cat "$stage/hid.out"; exit 1; }
expect "$stage/hid.out" '^hid '
"$stage/list_boards" > "$stage/boards.out"
expect "$stage/boards.out" '^present +1234560-Teensy +Teensy +usb-1-1 +.*reboot'
expect "$stage/boards.out" '^present +7654320-Teensy +Teensy LC +usb-1-2 +.*upload'
echo "examples ok"
