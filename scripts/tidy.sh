#!/usr/bin/env bash
# Runs clang-tidy with the root .clang-tidy over Velmora's own translation units (core, apps,
# tests, bench) listed in BUILD_DIR/compile_commands.json; generated files in the build folder
# are left out. Prints every finding and fails when there is one.
#
#   scripts/tidy.sh BUILD_DIR
#
# BUILD_DIR should come from a clang configure (CC=clang CXX=clang++): clang-tidy parses with
# clang and may not understand every GCC option.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -eq 1 ] || { echo "usage: scripts/tidy.sh BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
db=$build/compile_commands.json
[ -f "$db" ] || { echo "tidy: $db not found; configure with CMake first" >&2; exit 2; }
tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
[ -n "$tidy" ] || { echo "tidy: clang-tidy not found (Debian package clang-tidy)" >&2; exit 2; }

mapfile -t files < <(python3 - "$db" "$root" "$build" <<'PY'
import json, os, sys
db, root, build = sys.argv[1:]
seen = set()
for entry in json.load(open(db)):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if path.startswith(build + os.sep) or not path.startswith(root + os.sep):
        continue
    if os.path.relpath(path, root).split(os.sep)[0] not in ("core", "apps", "tests", "bench"):
        continue
    if path not in seen:
        seen.add(path)
        print(path)
PY
)
[ ${#files[@]} -gt 0 ] || { echo "tidy: no Velmora sources in $db" >&2; exit 2; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
start=$SECONDS
# One clang-tidy per file, as many at once as there are processors; each writes its own log so
# that findings are not interleaved.
printf '%s\n' "${files[@]}" | xargs -d '\n' -n 1 -P "$(nproc)" \
  sh -c 'log=$(mktemp "$2/XXXXXX.log"); "$0" -p "$1" --quiet "$3" >"$log" 2>&1 || echo "$3" >>"$2/failed"' \
  "$tidy" "$build" "$out"

for log in "$out"/*.log; do
  grep -v -E '^[0-9]+ (warning|error)s? (and [0-9]+ (warning|error)s? )?generated\.$' "$log" || true
done
elapsed=$((SECONDS - start))
if [ -f "$out/failed" ]; then
  echo "tidy: findings in $(wc -l <"$out/failed") of ${#files[@]} files (${elapsed}s)" >&2
  exit 1
fi
echo "tidy: ${#files[@]} files clean (${elapsed}s)"
