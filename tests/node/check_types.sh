#!/bin/sh
# Type-checks tests/node/types/usage.ts, a host's use of the binding, with
# tsc against the binding's index.d.ts as a host's project finds it:
#   check_types.sh NODE TSC PACKAGE TYPES WORK
# PACKAGE is the binding's folder (the repository's, or the one npm
# installed), TYPES a node_modules/@types folder with Node's types; WORK a
# scratch folder that becomes the host's project.
set -eu
node=$1 tsc=$2 package=$3 types=$4 work=$5
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work/node_modules"
ln -s "$package" "$work/node_modules/quarn"
ln -s "$types" "$work/node_modules/@types"
cp "$here/types/usage.ts" "$here/types/tsconfig.json" "$work/"
"$node" "$tsc" -p "$work"
echo "check_types: tsc accepts the host's use and refuses each misuse"
