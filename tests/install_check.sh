#!/usr/bin/env bash
# Installs the framework into a temporary prefix and checks what an outside
# application gets: the header, an archive that exports only the interface's
# names, a pkg-config file naming each library once, a CMake package, the
# tracker daemon, the relay server and no example programs.  A small C application is built
# both ways and run.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "install check: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
test -f "$prefix/include/cave/cave.h" || fail "no cave/cave.h"
[ -z "$(ls "$prefix/bin" | grep -v -e '^kavrel$' -e '^kavrel-trackd$' -e '^kavrel-skew$' -e '^kavrel-relay$')" ] ||
  fail "programs other than the viewer, the tracker daemon, the skew tool and the relay installed: $(ls "$prefix/bin" | tr '\n' ' ')"
test -x "$prefix/bin/kavrel-trackd" || fail "no kavrel-trackd"
test -x "$prefix/bin/kavrel-skew" || fail "no kavrel-skew"
test -x "$prefix/bin/kavrel-relay" || fail "no kavrel-relay"

# Every global name the archive defines belongs to the interface's prefix,
# but for the standard library's own (instantiations it makes unique in the
# whole program, which an application cannot define differently).
archive=$(find "$prefix" -name libcave.a)
foreign=$(nm -g --defined-only "$archive" | awk 'NF == 3 && $3 !~ /^CAVE/ {print $3}' | c++filt | grep -v '^std::' || true)
[ -z "$foreign" ] || fail "the archive exports names outside its prefix: $(echo $foreign | head -c 300)"

export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
libs=$(pkg-config --libs --static cave)
repeated=$(tr ' ' '\n' <<<"$libs" | grep '^-l' | sort | uniq -d)
[ -z "$repeated" ] || fail "pkg-config names libraries twice: $libs"

cat > "$work/app.c" <<'C'
#include <cave/cave.h>
static char *defaults[] = {"walls", 0};
/* Names the framework uses internally, defined again by the application. */
int forkPID = 1;
char *NextToken(char **cursor) { return *cursor; }
const char *wallname_table = "mine";
int main(int argc, char **argv)
{
    CAVEConfigure(&argc, argv, defaults);
    CAVEInit();
    CAVEDisplaySync();
    CAVEPrintf("wall 1 is %s\n", CAVEWallName(1));
    CAVEExit();
    return forkPID + (NextToken(argv) == 0) + (wallname_table == 0);
}
C

run_app() {
    mkdir -p "$work/home"
    out=$(cd "$work/home" && HOME="$work/home" CAVE_HOME="$work/home" "$1" 2>&1) || true
    grep -q "CAVE Initialization successful" <<<"$out" || fail "$1 did not start: $out"
    grep -q "wall 1 is front" <<<"$out" || fail "$1 did not run: $out"
}

cc -std=c11 -Wall -Werror "$work/app.c" -o "$work/app-pc" $(pkg-config --cflags --libs cave)
run_app "$work/app-pc"

mkdir "$work/cmake-app"
cat > "$work/cmake-app/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.18)
project(outside C)
find_package(cave 0.1 REQUIRED)
add_executable(app $work/app.c)
target_link_libraries(app PRIVATE cave::cave)
CMAKE
cmake -S "$work/cmake-app" -B "$work/cmake-app/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null ||
  fail "find_package(cave) failed"
cmake --build "$work/cmake-app/build" >/dev/null || fail "the CMake package does not build an application"
run_app "$work/cmake-app/build/app"

echo "installed header, archive, pkg-config file and CMake package build and run a C application"
