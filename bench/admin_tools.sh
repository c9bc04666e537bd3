#!/usr/bin/env bash
# Runs of the block-list check, the list manager and the settings migration beside baselines
# measured in the same run on the same files: a process start (/bin/true), grep on the list the
# manager edits, and tar with bzip2 on the configuration the migration carries. Prints the best
# of several runs of each. Run by hand as root, with the directory of a release build's programs:
#   bench/admin_tools.sh build/release/bin [list lines]
set -euo pipefail
bin=$(realpath "$1")
lines=${2:-10000}
work=$(mktemp -d)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
export QUORVANE_ROOT=$work ASAN_OPTIONS=detect_leaks=0
# The installed tree, as on a server.
"$(dirname "$0")/../scripts/layout"

# Best wall time in microseconds of `runs` runs of the command; $prepare runs before each.
best() {
  local runs=$1
  shift
  local best=
  for ((i = 0; i < runs; i++)); do
    [ -n "${prepare:-}" ] && eval "$prepare"
    local start end
    start=$(date +%s%N)
    "$@" > /dev/null 2>&1 || true
    end=$(date +%s%N)
    local us=$(( (end - start) / 1000 ))
    if [ -z "$best" ] || [ "$us" -lt "$best" ]; then best=$us; fi
  done
  echo "$best"
}

# Block maps: the twelve default lists, each listing 192.0.2.0/24 through all three levels.
python3 - "$work/var/cache/qbl" <<'EOF'
import struct, sys
top = [0] * 256; top[192] = 1024
mid = [0] * 256; mid[0] = 2048
bitmap = bytearray(8192); bitmap[2 * 32:3 * 32] = b"\xff" * 32
data = struct.pack("<256I", *top) + struct.pack("<256I", *mid) + bytes(bitmap)
for name in (4, 5, 23, 35, 36, 37, 38, 40, 41, 42, 43, 44):
    open(f"{sys.argv[1]}/{name}", "wb").write(data)
EOF
prepare=
echo "block-list check, 12 lists: quorvane-qbl-check $(best 50 "$bin/quorvane-qbl-check" -i 192.0.2.10) us," \
  "process start $(best 50 /bin/true) us"

# The administrator's configuration: every file the migration carries, lists of $lines lines.
etc=$work/etc/quorvane
mkdir -p "$work/upload" "$work/bin" "$work/usr/bin"
ln -s "$bin/qv_arcpack_wrapper" "$work/usr/share/quorvane/bin/qv_arcpack_wrapper"
ln -s /bin/bzip2 "$work/bin/bzip2"
ln -s /usr/bin/md5sum "$work/usr/bin/md5sum"
for f in to_whitelist.lst from_whitelist.lst from_blacklist.lst ip_whitelist.lst ip_blacklist.lst \
  hostname_blacklist.lst helo_blacklist.lst rl_whitelist.lst user_auth_whitelist.lst \
  ip_auth_whitelist.lst country_blacklist.lst attachment_extensions_blacklist.lst \
  subject_header_blacklist.lst ra_whitelist.lst rbl.available rbl.enabled; do
  seq -f "user%g@example.com" 1 "$lines" > "$etc/$f"
done
for f in rl_count_limit rl_block_timeout logdays admin_email qbl.enabled rules.enabled \
  ra_count_limit qsubject connect_rules.enabled; do
  echo 42 > "$etc/control/$f"
done
for r in inbound outbound valid_ptr ip_blacklist from_blacklist; do
  echo "Rejected by the administrator of this server" > "$etc/rejections/$r"
done
# The administrator's files are the service account's, as the list manager leaves them.
find "$etc" -type f -exec chown quorvane: {} +

# Each timed run adds the entry that the untimed run before it deleted.
prepare="'$bin/quorvane-listmgr' -h '$work/etc' -d bench@example.com -f > /dev/null 2>&1 || true"
echo "list add, $lines lines: quorvane-listmgr" \
  "$(best 20 "$bin/quorvane-listmgr" -h "$work/etc" -a bench@example.com -f) us," \
  "grep on the list $(prepare= best 20 grep -qxF nobody@example.com "$etc/from_whitelist.lst") us"

prepare=
echo "configuration: $(du -sk "$etc" | cut -f1) KiB"
echo "export: quorvane-migration $(best 5 "$bin/quorvane-migration" -e) us," \
  "tar -cj $(best 5 tar -cjf "$work/baseline.tar.bz2" -C "$work/etc" quorvane) us"
archive=$work/var/cache/quorvanepro/quorvane-migration/quorvane_migration.bk.bz2
prepare="cp '$archive' '$work/upload/u.bz2'"
echo "import: quorvane-migration $(best 5 "$bin/quorvane-migration" -i -f "$work/upload/u.bz2") us," \
  "tar -xj $(best 5 tar -xjf "$work/baseline.tar.bz2" -C "$work/upload") us"
