#!/usr/bin/env bash
# Makes the archive that is installed for applications from the framework's
# build archive: all of its objects linked into one, in which only the names
# of the public interface (those beginning with "CAVE") stay global.  The
# framework's other cross-file names (its value tables, its process table,
# its word reader) become local, so they cannot collide with an
# application's own names of the same spelling.
#   public_archive.sh BUILD_ARCHIVE OUTPUT_ARCHIVE
set -euo pipefail
input=$(realpath "$1")
output=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$work" && ar x "$input")
ld -r -o "$work/cave.o" "$work"/*.o
objcopy --wildcard --keep-global-symbol='CAVE*' "$work/cave.o"
rm -f "$output"
ar rcs "$output" "$work/cave.o"
