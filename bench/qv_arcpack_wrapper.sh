#!/usr/bin/env bash
# Packs and unpacks one generated tree with qv_arcpack_wrapper and, as the baseline, with tar on
# the same tree; prints the best of five runs of each. Run by hand, as root or the service
# account, with the program's path (a release build) as the argument:
#   bench/qv_arcpack_wrapper.sh build/release/bin/qv_arcpack_wrapper [files]
# Started by root, the program works as the service account, so root's run hands the work tree to
# that account (the program's path must be one it can run).
set -euo pipefail
program=$(realpath "$1")
files=${2:-2000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Gives the paths to the service account when running as root.
own() { if [ "$(id -u)" -eq 0 ]; then chown -R quorvane: "$@"; fi; }
own "$work"

# A tree like a configuration directory: many small files and a few large ones, in 20 folders.
mkdir "$work/src"
for ((i = 0; i < files; i++)); do
  dir="$work/src/d$((i % 20))"
  mkdir -p "$dir"
  head -c $(( (i % 50 == 0) ? 262144 : (i * 37 % 4000) )) /dev/urandom > "$dir/file $i"
done
own "$work/src"
echo "tree: $files files, $(du -sk "$work/src" | cut -f1) KiB"

# Best wall time in milliseconds of five runs of the command.
best() {
  local best=
  for _ in 1 2 3 4 5; do
    rm -rf "$work/dst" && mkdir "$work/dst" && own "$work/dst"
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
prepare='cp "$work/a.arc" "$work/b.arc" && own "$work/b.arc"'
unpack_ours=$(best "$program" -u -d "$work/dst" -f "$work/b.arc")
prepare=
echo "unpack: qv_arcpack_wrapper $unpack_ours ms, tar $(best tar -xf "$work/a.tar" -C "$work/dst") ms"

# An archive in an order the packer never writes but another producer may: empty files taking
# turns between a directory 60 levels deep and the top (8 times as many as the tree above has).
# The baseline is tar extracting the same entries in the same order.
alt=$((files * 8))
{
  printf -- '--.\t%032x\tD\t-\t0\n' 0
  for ((level = 1; level <= 60; level++)); do
    printf -- '--d%d\t%032x\tD\t%032x\t0\n' "$level" "$level" $((level - 1))
  done
  for ((i = 0; i < alt; i++)); do
    printf -- '--f%d\t%032x\tF\t%032x\t0\n\n' "$i" $((100 + i)) $((i % 2 ? 0 : 60))
  done
} > "$work/alt.arc"
mkdir -p "$work/alt"
deep=$(printf 'd%d/' $(seq 1 60))
mkdir -p "$work/alt/$deep"
for ((i = 0; i < alt; i++)); do
  if ((i % 2)); then echo "f$i"; else echo "${deep}f$i"; fi
done > "$work/alt.list"
(cd "$work/alt" && xargs -a "$work/alt.list" -d '\n' touch)
tar -cf "$work/alt.tar" -C "$work/alt" --no-recursion -T "$work/alt.list"
prepare='cp "$work/alt.arc" "$work/c.arc" && own "$work/c.arc"'
unpack_ours=$(best "$program" -u -d "$work/dst" -f "$work/c.arc")
prepare=
echo "unpack, $alt files taking turns between 60 levels down and the top:" \
  "qv_arcpack_wrapper $unpack_ours ms, tar $(best tar -xf "$work/alt.tar" -C "$work/dst") ms"
