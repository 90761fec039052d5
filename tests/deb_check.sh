#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tries the Debian packages that scripts/build-deb.sh made, as root (skipped otherwise), and
# leaves the machine as it found it:
#  1. orb alone installs with its libraries, and nothing of Qt is in its dependencies;
#  2. everything installs; the files are where they belong; the installed orb lists a virtual
#     board and the window uploads to one offscreen; the examples build against the -dev
#     package with pkg-config and with CMake;
#  3. everything is purged and nothing is left;
#  4. an upgrade from the old single package (rebuilt from its control fields and file list
#     in tests/data/deb, with the new packages' contents) keeps every file and leaves no
#     trace of the old package.
# Usage: deb_check.sh PACKAGE_DIR SOURCE_DIR
set -euo pipefail
dir=$(realpath "$1")
source=$(realpath "$2")

if [ "$(id -u)" -ne 0 ]; then
  echo "deb check skipped: installing packages needs root"
  exit 0
fi
packages=(libkel0 liborb0 liborbkit-dev liborbkit-doc orbkit-simulator orb orbflash)
deb() { ls "$dir"/"$1"_*.deb; }
for package in "${packages[@]}" orbflash; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep 'ok installed' > /dev/null; then
    echo "deb check: $package is installed already; remove it first, it is not touched"
    exit 1
  fi
done

work=$(mktemp -d)
purge_all() {
  dpkg --purge "${packages[@]}" > "$work/purge.log" 2>&1 || cat "$work/purge.log"
}
cleanup() {
  purge_all
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "deb check: $*"; exit 1; }
install_debs() { # DEB...
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$@" \
    > "$work/install.log" 2>&1 || { cat "$work/install.log"; fail "apt-get install $*"; }
}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
export HOME=$work XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work
cd "$work"

# 1. orb alone: its dependency closure holds no Qt.
install_debs "$(deb orb)" "$(deb libkel0)" "$(deb liborb0)"
closure=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
  --no-replaces --no-enhances orb | grep -v '^ ' | sort -u)
if grep -qiE '^(libqt|qt)' <<< "$closure"; then fail "orb depends on Qt: $(grep -iE '^(libqt|qt)' <<< "$closure")"; fi
echo "deb check: orb's dependency closure: $(wc -l <<< "$closure") packages"
[ -e /lib/udev/rules.d/60-orbflash.rules ] || fail "orb brought no udev rules"
/usr/bin/orb --version > /dev/null || fail "the installed orb does not start"

# 2. Everything.
install_debs $(for package in "${packages[@]}"; do deb "$package"; done)
for file in /usr/bin/orb /usr/bin/orbflash /lib/udev/rules.d/60-orbflash.rules \
  /usr/share/applications/io.github.orbflash.Orbflash.desktop \
  /usr/share/metainfo/io.github.orbflash.Orbflash.metainfo.xml \
  /usr/share/metainfo/io.github.orbflash.orb.metainfo.xml \
  /usr/share/icons/hicolor/scalable/apps/io.github.orbflash.Orbflash.svg \
  /usr/share/icons/hicolor/16x16/apps/io.github.orbflash.Orbflash.png \
  /usr/share/icons/hicolor/128x128/apps/io.github.orbflash.Orbflash.png \
  /usr/share/man/man1/orb.1.gz /usr/share/man/man1/orbflash.1.gz \
  /usr/share/bash-completion/completions/orb /usr/share/zsh/vendor-completions/_orb \
  /usr/share/fish/vendor_completions.d/orb.fish \
  /usr/share/orbflash/examples/teensylc_idle.hex \
  /usr/share/doc/liborbkit-dev/html/index.html /usr/share/doc/liborbkit-dev/examples/list_boards.c \
  /usr/include/libkel/libkel.h /usr/include/liborb/board.h \
  "/usr/lib/$multiarch/libkel.so.0" "/usr/lib/$multiarch/liborb.so.0" \
  "/usr/lib/$multiarch/orbkit/modules/kelsim.so" \
  "/usr/lib/$multiarch/pkgconfig/libkel.pc" "/usr/lib/$multiarch/pkgconfig/liborb.pc" \
  "/usr/lib/$multiarch/cmake/Orbkit/OrbkitConfig.cmake"; do
  [ -e "$file" ] || fail "$file is missing"
done
for package in "${packages[@]}"; do
  [ -f "/usr/share/doc/$package/copyright" ] || fail "$package has no copyright file"
  stray=$(dpkg -L "$package" | grep -Ev '^/(\.|usr|usr/(bin|include|lib|share)(/.*)?|lib|lib/udev(/.*)?)$' || true)
  [ -z "$stray" ] || fail "$package has files outside /usr and /lib/udev: $stray"
done
for lib in libkel.so.0 liborb.so.0; do
  ldconfig -p | grep "$lib" > /dev/null || fail "$lib is not in the loader's cache"
done
for page in /usr/share/man/man1/orb.1.gz /usr/share/man/man1/orbflash.1.gz; do
  zcat "$page" | grep '^\.TH' > /dev/null || fail "$page is not a man page"
done
ORBKIT_VIRTUAL_BOARDS="teensy3.2,serial=1234560" timeout 60 /usr/bin/orb list \
  > "$work/orb.out" 2> "$work/orb.err" || { cat "$work/orb.err"; fail "orb list failed"; }
grep -q 1234560 "$work/orb.out" || { cat "$work/orb.out"; fail "orb list shows no board"; }
QT_QPA_PLATFORM=offscreen ORBFLASH_AUTOCLOSE_DIALOGS=1 \
  ORBKIT_VIRTUAL_BOARDS="teensylc,shape=bootloader,serial=7654320" \
  ORBFLASH_TEST_UPLOAD=/usr/share/orbflash/examples/teensylc_idle.hex \
  ORBFLASH_TEST_TIMEOUT=60000 timeout 120 /usr/bin/orbflash > "$work/orbflash.log" 2>&1 ||
  { cat "$work/orbflash.log"; fail "orbflash did not upload and quit"; }

# The examples against the -dev package: pkg-config, then CMake.
for example in list_devices list_boards; do
  # shellcheck disable=SC2046
  cc -std=c11 -Wall -Werror -o "$work/$example" "/usr/share/doc/liborbkit-dev/examples/$example.c" \
    $(pkg-config --cflags --libs liborb)
  ORBKIT_VIRTUAL_BOARDS="teensy3.2" "$work/$example" > /dev/null || fail "$example (pkg-config) failed"
done
mkdir -p "$work/cmake-src"
cp /usr/share/doc/liborbkit-dev/examples/list_boards.c "$work/cmake-src/"
cat > "$work/cmake-src/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.20)
project(list_boards C)
find_package(Orbkit REQUIRED)
add_executable(list_boards list_boards.c)
target_link_libraries(list_boards PRIVATE Orbkit::liborb)
CM
cmake -S "$work/cmake-src" -B "$work/cmake-build" > "$work/cmake.log" 2>&1 &&
  cmake --build "$work/cmake-build" >> "$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log"; fail "the CMake package does not build list_boards"; }
ORBKIT_VIRTUAL_BOARDS="teensy3.2" "$work/cmake-build/list_boards" > /dev/null ||
  fail "list_boards (CMake) failed"

# 3. Purge: nothing is left.
files=$(for package in "${packages[@]}"; do dpkg -L "$package"; done | sort -u)
purge_all
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep 'ok installed' > /dev/null &&
    fail "$package is still installed"
done
left=$(while IFS= read -r file; do if [ -f "$file" ]; then echo "$file"; fi; done <<< "$files")
[ -z "$left" ] || fail "left after the purge: $left"

# 4. Upgrade from the old single package.
old=$work/old
mkdir -p "$old/root/DEBIAN" "$work/new"
for package in "${packages[@]}"; do dpkg-deb -x "$(deb "$package")" "$work/new"; done
sed "s/@ARCH@/$(dpkg --print-architecture)/" "$source/tests/data/deb/orbflash_0.9.0.control" \
  > "$old/root/DEBIAN/control"
while IFS= read -r file; do
  file=${file//@MULTIARCH@/$multiarch}
  mkdir -p "$old/root$(dirname "$file")"
  if [ -e "$work/new$file" ]; then
    cp -a "$work/new$file" "$old/root$file"
  else
    echo "a file of the old package" > "$old/root$file"
  fi
done < "$source/tests/data/deb/orbflash_0.9.0.files"
dpkg-deb --root-owner-group -b "$old/root" "$old/orbflash_0.9.0.deb" > /dev/null
install_debs "$old/orbflash_0.9.0.deb"
install_debs $(for package in "${packages[@]}"; do deb "$package"; done)
[ "$(dpkg-query -W -f='${Version}' orbflash)" != 0.9.0 ] || fail "orbflash was not upgraded"
dpkg --audit > "$work/audit.log" 2>&1 && [ ! -s "$work/audit.log" ] || { cat "$work/audit.log"; fail "dpkg --audit"; }
for package in "${packages[@]}"; do
  while IFS= read -r file; do
    [ -e "$file" ] || fail "$file of $package is missing after the upgrade"
  done < <(dpkg -L "$package")
done
# Every file of the old package that the new ones still ship is there; the others are gone.
while IFS= read -r file; do
  file=${file//@MULTIARCH@/$multiarch}
  if [ -e "$work/new$file" ]; then
    [ -e "$file" ] || fail "$file was lost in the upgrade"
  else
    [ ! -e "$file" ] || fail "$file of the old package is left after the upgrade"
  fi
done < "$source/tests/data/deb/orbflash_0.9.0.files"

trap - EXIT
cleanup
echo "deb check ok: $(cd "$dir" && for package in "${packages[@]}"; do basename "$(deb "$package")"; done | tr '\n' ' ')"
