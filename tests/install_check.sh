#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds a C program against the installed
# headers and libraries twice: through pkg-config and through the CMake package.
# Usage: install_check.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" > "$prefix/install.log"
libdir=$(find "$prefix" -name liborb.pc -printf '%h\n' | head -n 1)
test -n "$libdir" || { echo "liborb.pc was not installed"; exit 1; }

cat > "$prefix/tool.c" <<'C'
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

export PKG_CONFIG_PATH=$libdir
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror -o "$prefix/tool-pc" "$prefix/tool.c" $(pkg-config --cflags --libs liborb)
"$prefix/tool-pc"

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
"$prefix/cmake-build/tool"
