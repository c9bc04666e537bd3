#!/usr/bin/env bash
# Packs and unpacks one generated tree with qv_arcpack_wrapper and, as the baseline, with tar on
# the same tree; prints the best of five runs of each. Run by hand, as root or the service
# account, with the program's path (a release build) as the argument:
#   bench/qv_arcpack_wrapper.sh build/release/bin/qv_arcpack_wrapper [files]
set -euo pipefail
program=$(realpath "$1")
files=${2:-2000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A tree like a configuration directory: many small files and a few large ones, in 20 folders.
mkdir "$work/src"
for ((i = 0; i < files; i++)); do
  dir="$work/src/d$((i % 20))"
  mkdir -p "$dir"
  head -c $(( (i % 50 == 0) ? 262144 : (i * 37 % 4000) )) /dev/urandom > "$dir/file $i"
done
echo "tree: $files files, $(du -sk "$work/src" | cut -f1) KiB"

# Best wall time in milliseconds of five runs of the command.
best() {
  local best=
  for _ in 1 2 3 4 5; do
    rm -rf "$work/dst" && mkdir "$work/dst"
    [ -n "${prepare:-}" ] && eval "$prepare"
    local start end
    start=$(date +%s%N)
    "$@" > /dev/null
    end=$(date +%s%N)
    local ms=$(( (end - start) / 1000000 ))
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  echo "$best"
}

prepare=
echo "pack:   qv_arcpack_wrapper $(best "$program" -p -d "$work/src" -f "$work/a.arc") ms," \
  "tar $(best tar -cf "$work/a.tar" -C "$work/src" .) ms"
"$program" -p -d "$work/src" -f "$work/a.arc"
prepare='cp "$work/a.arc" "$work/b.arc"'
unpack_ours=$(best "$program" -u -d "$work/dst" -f "$work/b.arc")
prepare=
echo "unpack: qv_arcpack_wrapper $unpack_ours ms, tar $(best tar -xf "$work/a.tar" -C "$work/dst") ms"
