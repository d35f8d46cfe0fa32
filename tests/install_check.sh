#!/usr/bin/env bash
# Installs the framework into a temporary prefix, builds a small C
# application against it through pkg-config alone, and runs it.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
test -f "$work/prefix/include/cave/cave.h"

cat > "$work/app.c" <<'C'
#include <cave/cave.h>
static char *defaults[] = {"walls", 0};
int main(int argc, char **argv)
{
    CAVEConfigure(&argc, argv, defaults);
    CAVEInit();
    CAVEDisplaySync();
    CAVEPrintf("wall 1 is %s\n", CAVEWallName(1));
    CAVEExit();
    return 1;
}
C
export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
cc -std=c11 -Wall -Werror "$work/app.c" -o "$work/app" $(pkg-config --cflags --libs cave)
mkdir "$work/home"
out=$(cd "$work/home" && HOME="$work/home" CAVE_HOME="$work/home" "$work/app" 2>&1)
grep -q "CAVE Initialization successful" <<<"$out"
grep -q "wall 1 is front" <<<"$out"
echo "installed header and library build and run a C application"
