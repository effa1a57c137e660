#!/bin/sh
# The module's dynamic symbol table holds the engine's two entry points and
# nothing else of its own.
set -eu
so=${1:?path to the module}
got=$(nm -D --defined-only "$so" | awk '{print $3}' | sort | tr '\n' ' ')
want="extension_version_info get_module "
if [ "$got" != "$want" ]; then
  echo "exported: $got"
  echo "expected: $want"
  exit 1
fi
