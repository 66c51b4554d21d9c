#!/usr/bin/env bash
# A large update (not part of the tests): an installation of more than 2 GB
# made of real npm packages (native executables of 10-150 MB and JavaScript
# trees of thousands of files, each in two consecutive releases) plus
# generated files cut from them, with 5,000 files changed, some of them over
# 100 MB. qup-make builds the partial package; the updater applies it to a
# copy of the old installation, and `tar -xjf` (the same compressor) unpacks
# the changed files of the new release over another copy, in the same run.
#
# Goals: the updater's peak memory <= the largest patched file + 64 MB; its
# time <= 1.5 x tar's. Everything but the npm downloads is removed at the end
# (LARGE_KEEP=1 keeps it). Needs about 12 GB of free disk.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=$root/build/bench
cache=$out/cache
work=$out/large
build=$out/release
changed_goal=${LARGE_CHANGED:-5000}
size_goal_mb=${LARGE_SIZE_MB:-2100}
mkdir -p "$cache"
rm -rf "$work" && mkdir -p "$work"
[ -n "${LARGE_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUP_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target qup-make qar updater >/dev/null
qupmake=$build/tools/qupmake/qup-make
qar=$build/tools/qar/qar
updater=$build/src/updater/updater
. bench/lib.sh

pairs=(
  "@next/swc-linux-x64-gnu 14.0.3 14.0.4"
  "next 14.0.3 14.0.4"
  "@swc/core-linux-x64-gnu 1.3.100 1.3.101"
  "typescript 5.3.2 5.3.3"
  "@esbuild/linux-x64 0.19.0 0.19.1"
  "turbo-linux-64 1.11.2 1.11.3"
  "@biomejs/cli-linux-x64 1.5.2 1.5.3"
  "@rollup/rollup-linux-x64-gnu 4.9.5 4.9.6"
  "lightningcss-linux-x64-gnu 1.22.0 1.22.1"
  "pdfjs-dist 4.0.269 4.0.379"
  "echarts 5.4.2 5.4.3"
  "@img/sharp-libvips-linux-x64 1.2.3 1.2.4"
)
old=$work/old
new=$work/new
for p in "${pairs[@]}"; do
  read -r name v1 v2 <<<"$p"
  mkdir -p "$old/node_modules/$name" "$new/node_modules/$name"
  cp -a "$(fetch "$name" "$v1")/." "$old/node_modules/$name/"
  cp -a "$(fetch "$name" "$v2")/." "$new/node_modules/$name/"
done

# How many files the npm releases change, and how much they weigh: the
# generated part makes up the rest of both goals.
read -r real_changed real_mb < <(python3 - "$old" "$new" <<'PY'
import filecmp, os, sys
old, new = sys.argv[1:3]
changed, size = 0, 0
for root, _, files in os.walk(new):
    for f in files:
        p = os.path.join(root, f)
        rel = os.path.relpath(p, new)
        size += os.path.getsize(p)
        o = os.path.join(old, rel)
        if not os.path.exists(o) or not filecmp.cmp(o, p, shallow=False):
            changed += 1
print(changed, size >> 20)
PY
)
big=(300 150)
gen_mb=$((size_goal_mb - real_mb - 450))
[ "$gen_mb" -gt 100 ] || gen_mb=100
gen_changed=$((changed_goal - real_changed - ${#big[@]}))
[ "$gen_changed" -ge 0 ] || gen_changed=0
python3 bench/gen_tree.py "$old/node_modules" "$old/game" "$new/game" 6000 "$gen_mb" \
  "$gen_changed" "${big[@]}"

echo "== qup-make (-j2)"
measure "$work/make.time" "$qupmake" --from "$old" --to "$new" -o "$work/update.qar" -j 2 -q

# The changed files of the new release (new ones included), for tar.
python3 - "$old" "$new" "$work/changed.list" <<'PY'
import filecmp, os, sys
old, new, listing = sys.argv[1:4]
with open(listing, "w") as out:
    for root, _, files in os.walk(new):
        for f in sorted(files):
            p = os.path.join(root, f)
            rel = os.path.relpath(p, new)
            o = os.path.join(old, rel)
            if not os.path.exists(o) or not filecmp.cmp(o, p, shallow=False):
                out.write(rel + "\n")
PY
tar -C "$new" -cjf "$work/changed.tar.bz2" -T "$work/changed.list"

cp -a "$old" "$work/install-tar"
sync
measure "$work/tar.time" tar -xjf "$work/changed.tar.bz2" -C "$work/install-tar"
rm -rf "$work/install-tar"

cp -a "$old" "$work/install"
mkdir -p "$work/update" && cp "$work/update.qar" "$work/update/update.qar"
sync
run_updater "$work/install" "$work/update" "$work/updater.time"
diff -r -q "$work/install" "$new" >/dev/null || { echo "bench: updater result differs" >&2; exit 1; }

read -r patched largest < <(python3 - "$work/update/update.manifest" "$old" "$new" <<'PY'
import os, re, sys
manifest, old, new = sys.argv[1:4]
n, largest = 0, 0
for line in open(manifest, encoding="utf-8", errors="replace"):
    m = re.match(r'patch(?:-if "[^"]*")? "[^"]*" "([^"]*)"', line)
    if m:
        n += 1
        largest = max(largest, os.path.getsize(os.path.join(old, m.group(1))),
                      os.path.getsize(os.path.join(new, m.group(1))))
print(n, largest)
PY
)
read -r ut um <"$work/updater.time"
read -r tt tm <"$work/tar.time"
read -r mt mm <"$work/make.time"
files=$(find "$new" -type f | wc -l)
printf '\ninstallation: %s files, %s MB (new release); %s changed (%s from npm), %s patched\n' \
  "$files" "$(du -sm "$new" | cut -f1)" "$(wc -l <"$work/changed.list")" "$real_changed" "$patched"
printf 'package %s MB (qup-make %s s, %s MB peak); changed files as tar.bz2 %s MB\n' \
  "$(($(stat -c %s "$work/update.qar") >> 20))" "$mt" "$((mm / 1024))" \
  "$(($(stat -c %s "$work/changed.tar.bz2") >> 20))"
printf '%-36s %10s %12s\n' "" "seconds" "peak MB"
printf '%-36s %10s %12s\n' "updater, partial package" "$ut" "$((um / 1024))"
printf '%-36s %10s %12s\n' "tar -xjf of the changed files" "$tt" "$((tm / 1024))"
printf 'time: updater / tar = %s (goal <= 1.5)\n' "$(ratio "$ut" "$tt")"
printf 'memory: updater peak %s MB; largest patched file %s MB + 64 MB = %s MB (goal: at most that)\n' \
  "$((um / 1024))" "$((largest >> 20))" "$(((largest >> 20) + 64))"
