#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks what the simulator's shared objects export: the library only the interface of its
# headers (namespace kel_virtual, its entry point enable_from_environment() among it), the
# backend module only its entry point.
# Usage: kelsim_export_check.sh LIBKELSIM MODULE
set -euo pipefail
library=$1
module=$2

symbols=$(nm -DC --defined-only "$library" | cut -d' ' -f3-)
status=0
stray=$(grep -vE '^((typeinfo|typeinfo name|vtable) for )?kel_virtual::' <<<"$symbols" || true)
if [ -n "$stray" ]; then
  echo "Exported by $(basename "$library") outside the simulator's interface:"
  sed 's/^/  /' <<<"$stray"
  status=1
fi
if ! grep -qx 'kel_virtual::enable_from_environment()' <<<"$symbols"; then
  echo "$(basename "$library") does not export kel_virtual::enable_from_environment()"
  status=1
fi
module_symbols=$(nm -D --defined-only "$module" | cut -d' ' -f3-)
if [ "$module_symbols" != "kel_backend_module_init" ]; then
  echo "$(basename "$module") exports more or less than its entry point:"
  sed 's/^/  /' <<<"$module_symbols"
  status=1
fi
[ "$status" -ne 0 ] || echo "$(basename "$library"): $(wc -l <<<"$symbols") symbols, all kel_virtual"
exit "$status"
