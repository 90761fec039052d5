#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds a C program against the installed
# headers and libraries twice, through pkg-config and through the CMake package, and runs it.
# With shared libraries the program must use the installed ones (libkel.so.0, liborb.so.0)
# and find the installed simulator module: ORBKIT_VIRTUAL_BOARDS gives it virtual boards.
# Usage: install_check.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" > "$prefix/install.log"
libdir=$(find "$prefix" -name liborb.pc -printf '%h\n' | head -n 1)
test -n "$libdir" || { echo "liborb.pc was not installed"; exit 1; }
libdir=$(dirname "$libdir")
for private in array.h htable.h device_priv.h hid_priv.h platform_priv.h backend_priv.h; do
  if [ -e "$prefix/include/libkel/$private" ]; then
    echo "private header $private was installed"
    exit 1
  fi
done

shared=false
if [ -e "$libdir/liborb.so.0" ]; then
  shared=true
  for lib in libkel liborb; do
    soname=$(objdump -p "$libdir/$lib.so" | awk '$1 == "SONAME" { print $2 }')
    [ "$soname" = "$lib.so.0" ] || { echo "$lib.so has SONAME '$soname'"; exit 1; }
  done
  test -e "$libdir/orbkit/modules/kelsim.so" || { echo "the simulator module is missing"; exit 1; }
fi

cat > "$prefix/tool.c" <<'C'
#include <libkel/libkel.h>
#include <liborb/board.h>
#include <stdio.h>
#include <string.h>

static int count(kel_device *dev, void *udata)
{
    (void)dev;
    ++*(int *)udata;
    return 0;
}

int main(void)
{
    kel_match_spec spec;
    if (kel_match_parse("16c0:0478/hid", &spec) < 0 || spec.vid != 0x16c0 || spec.pid != 0x0478)
        return 1;
    if (strcmp(kel_version_string(), "0.9.0") != 0)
        return 2;
    if (!orb_version_string() || orb_models_find("Teensy 3.2") <= 0)
        return 3;
    int devices = 0;
    if (kel_enumerate(NULL, 0, count, &devices) < 0)
        return 4;
    printf("ok %s %d\n", orb_version_string(), devices);
    return 0;
}
C

# Runs the program on two virtual boards (one running with a serial interface, one in its
# bootloader) when the simulator module is there to give them, else just runs it.
run_tool() {
  if $shared; then
    local out
    out=$(ORBKIT_VIRTUAL_BOARDS="teensy3.2;teensylc,shape=bootloader" "$1")
    echo "$out"
    [ "${out##* }" = 2 ] || { echo "expected the 2 virtual boards"; exit 1; }
    ldd "$1" | grep -q "liborb.so.0 => $libdir/" || { echo "$1 does not use $libdir"; exit 1; }
  else
    "$1"
  fi
}

export PKG_CONFIG_PATH=$libdir/pkgconfig
static=
$shared || static=--static
# shellcheck disable=SC2086,SC2046
cc -std=c11 -Wall -Wextra -Werror -o "$prefix/tool-pc" "$prefix/tool.c" \
  $(pkg-config $static --cflags --libs liborb) -Wl,-rpath,"$libdir"
run_tool "$prefix/tool-pc"

mkdir -p "$prefix/cmake-src"
cp "$prefix/tool.c" "$prefix/cmake-src/"
cat > "$prefix/cmake-src/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.20)
project(tool C CXX)
find_package(Orbkit REQUIRED)
add_executable(tool tool.c)
target_link_libraries(tool PRIVATE Orbkit::liborb)
CM
cmake -S "$prefix/cmake-src" -B "$prefix/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" > "$prefix/cmake.log"
cmake --build "$prefix/cmake-build" > "$prefix/cmake-build.log"
run_tool "$prefix/cmake-build/tool"
