#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian package DEB with apt (so that its dependencies resolve), checks that
# its files are where they belong and that its programs start, on virtual boards, and
# purges it again, leaving the machine as it was. Needs root: skipped otherwise.
# Usage: deb_check.sh DEB SOURCE_DIR
set -euo pipefail
deb=$(realpath "$1")
source=$2

if [ "$(id -u)" -ne 0 ]; then
  echo "deb check skipped: installing a package needs root"
  exit 0
fi
package=$(dpkg-deb -f "$deb" Package)
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed'; then
  echo "deb check: $package is installed already; remove it first, it is not touched"
  exit 1
fi

work=$(mktemp -d)
cleanup() {
  dpkg --purge "$package" > "$work/purge.log" 2>&1 || cat "$work/purge.log"
  rm -rf "$work"
}
trap cleanup EXIT

DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$deb" \
  > "$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }

fail() { echo "deb check: $*"; exit 1; }
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for file in /usr/bin/orbflash /lib/udev/rules.d/60-orbflash.rules \
  /usr/share/applications/io.github.orbflash.Orbflash.desktop \
  /usr/share/metainfo/io.github.orbflash.Orbflash.metainfo.xml \
  /usr/share/icons/hicolor/scalable/apps/io.github.orbflash.Orbflash.svg \
  /usr/share/icons/hicolor/128x128/apps/io.github.orbflash.Orbflash.png \
  /usr/share/man/man1/orbflash.1.gz /usr/share/orbflash/examples/teensylc_idle.hex \
  /usr/include/libkel/libkel.h /usr/include/liborb/board.h \
  "/usr/lib/$multiarch/pkgconfig/libkel.pc" "/usr/lib/$multiarch/pkgconfig/liborb.pc" \
  "/usr/lib/$multiarch/cmake/Orbkit/OrbkitConfig.cmake"; do
  [ -e "$file" ] || fail "$file is missing"
done
# Nothing outside the system's own places (no /usr/local, no build paths).
stray=$(dpkg -L "$package" | grep -Ev '^/(\.|usr|usr/(bin|include|lib|share)(/.*)?|lib|lib/udev(/.*)?)$' || true)
[ -z "$stray" ] || fail "files outside /usr and /lib/udev: $stray"
# Shared libraries the package puts in the library folder are known to the dynamic loader by
# their SONAME (the simulator's library, in a folder of its own, is found by its module).
for lib in $(dpkg -L "$package" | grep -E "^/usr/lib/$multiarch/lib[a-z]+\.so\.[0-9]+\$" || true); do
  ldconfig -p | grep -q "$(basename "$lib")" || fail "$lib is not in the loader's cache"
done
# The man pages read.
for page in $(dpkg -L "$package" | grep -E '^/usr/share/man/man[0-9]/.*\.gz$'); do
  zcat "$page" | grep -q '^\.TH' || fail "$page is not a man page"
done

# The window starts offscreen, uploads an example firmware to a virtual board in its
# bootloader and quits.
cd "$work"
export HOME=$work XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work
QT_QPA_PLATFORM=offscreen ORBFLASH_AUTOCLOSE_DIALOGS=1 \
  ORBKIT_VIRTUAL_BOARDS="teensylc,shape=bootloader,serial=7654320" \
  ORBFLASH_TEST_UPLOAD=/usr/share/orbflash/examples/teensylc_idle.hex \
  ORBFLASH_TEST_TIMEOUT=60000 timeout 120 /usr/bin/orbflash > "$work/orbflash.log" 2>&1 ||
  { cat "$work/orbflash.log"; fail "orbflash did not upload and quit"; }

# orb, when the package has it, lists a virtual board.
if [ -x /usr/bin/orb ]; then
  ORBKIT_VIRTUAL_BOARDS="teensy3.2,serial=1234560" timeout 60 /usr/bin/orb list \
    > "$work/orb.out" 2> "$work/orb.err" || { cat "$work/orb.err"; fail "orb list failed"; }
  grep -q 1234560 "$work/orb.out" || { cat "$work/orb.out"; fail "orb list shows no board"; }
fi

# A program of its own builds against the installed libraries and runs.
# shellcheck disable=SC2046
cc -std=c11 -Wall -Werror -o "$work/list_devices" "$source/examples/list_devices.c" \
  $(pkg-config --cflags --libs libkel)
"$work/list_devices" > /dev/null 2>&1 || fail "list_devices against the package failed"

trap - EXIT
cleanup
for file in /usr/bin/orbflash /lib/udev/rules.d/60-orbflash.rules /usr/include/liborb; do
  [ ! -e "$file" ] || fail "$file is left after the purge"
done
dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' &&
  fail "$package is still installed"
echo "deb check ok: $(basename "$deb") installed, started and purged"
