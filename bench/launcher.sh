#!/usr/bin/env bash
# The privileged launcher's cost beside baselines measured in the same run: starting a registered
# program through quorvane-secure against starting it directly (a process start), and copying
# 64 MiB of its output to a reading caller against the program writing straight into the same
# pipe. Prints the best of several runs of each. Run by hand as root, with the directory of a
# release build's programs:
#   bench/launcher.sh build/release/bin
# The launcher runs a program only below directories that are root's and writable by nobody
# else, so the installation root is made in /run, not in the world-writable /tmp.
set -euo pipefail
bin=$(realpath "$1")
work=$(mktemp -d -p /run quorvane-bench.XXXXXX)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
export QUORVANE_ROOT=$work
mkdir -p "$work/usr/share/quorvane/bin"
cp "$bin/quorvane-secure" "$work/usr/share/quorvane/bin/"
# A registered program that writes as many bytes as its argument says.
program=$work/usr/share/quorvane/bin/check-service.sh
printf '#!/bin/sh\nexec /usr/bin/head -c "$1" /dev/zero\n' > "$program"
chmod 755 "$program"
launcher=$work/usr/share/quorvane/bin/quorvane-secure

# Best wall time in microseconds of `runs` runs of the shell command.
best() {
  local runs=$1 command=$2 best=
  for ((i = 0; i < runs; i++)); do
    local start end
    start=$(date +%s%N)
    bash -c "$command" > /dev/null 2>&1 || true
    end=$(date +%s%N)
    local us=$(( (end - start) / 1000 ))
    if [ -z "$best" ] || [ "$us" -lt "$best" ]; then best=$us; fi
  done
  echo "$best"
}

echo "start: quorvane-secure $(best 30 "'$launcher' /usr/share/quorvane/bin/check-service.sh 0") us," \
  "process start $(best 30 "'$program' 0") us"
size=$((64 << 20))
echo "64 MiB to a reading caller: quorvane-secure" \
  "$(best 5 "'$launcher' /usr/share/quorvane/bin/check-service.sh $size | cat > /dev/null") us," \
  "the program into the same pipe $(best 5 "'$program' $size | cat > /dev/null") us"
