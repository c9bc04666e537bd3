#!/usr/bin/env bash
# What one verdict costs the mail server, run by hand as root. A release build of the daemon
# runs in a sandbox installation root inside private network and mount namespaces, where every
# DNS question is answered at once by scripts/local-dns; the default rules are on and the client
# address lies outside the exempt network. In the same run:
#   (a) a bare fork+exec+wait of a static program that does nothing (the baseline);
#   (b) the client's recipient-stage verdict for a sender that passes: exec, connect, request,
#       the daemon's fork and judgement, the reply;
#   (b') the same with the client linked statically;
#   (c) verdicts per second with 8 and 64 clients at once, for a black-listed sender whose answer
#       ("5.5.1 ...") must come back every time, and the number of runs that did not get it,
#       beside the runs per second of the no-op started as many at once.
#   (d) the same 8 clients with 8 statistics senders beside them (stage-6 packets, one per
#       connection, as the content scanner's reporter sends them): verdicts and packets per
#       second, their ratio, and whether the rule-hit store counted every packet sent.
# Goal: p50 of (b) at most 2.0 times p50 of (a); no failed verdict at 64 clients; in (d) at least
# half as many packets as verdicts per second.
#
# Usage: bench/client_verdict.sh [runs]   (default 2000 runs for (a), (b) and each (c) level)
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD

if [ "${1:-}" = --inside ]; then
  # Second half, in the namespaces: $2 the work directory, $3 the number of runs.
  work=$2 runs=$3
  root=$work/root
  ip link set lo up
  mount --bind "$work/resolv.conf" /etc/resolv.conf
  "$source/scripts/local-dns" "$work/dns-table" &
  dns=$!
  export QUORVANE_ROOT=$root
  "$work/release/bin/quorvane-daemon" -f >"$work/daemon.out" 2>&1 &
  daemon=$!
  for _ in $(seq 100); do [ -S "$root/run/quorvane/quorvane.sock" ] && break; sleep 0.1; done
  clean=(R 0f9d3a52-5a3e-4c4f-9d8e-1b2c3d4e5f60 198.51.100.7 25 0 "" 0 mail.example.org
         7c1e2d3f-4a5b-4c6d-8e9f-a0b1c2d3e4f5 alice@example.org bob@protected.example 1)
  black=("${clean[@]}")
  black[9]=spammer@bad.example
  qvlog=$root/var/log/quorvane/qvlog
  before=0
  [ -f "$qvlog" ] && before=$(grep -c . "$qvlog")
  # The three take turns, run by run, so that a change of the machine's load weighs on each alike.
  { read -r a50 a99 afail; read -r b50 b99 bfail; read -r s50 s99 sfail; } < <(
    "$work/driver" spawn "$runs" "" "$work/noop" \
      ::: "$work/release/bin/quorvane-client" "${clean[@]}" \
      ::: "$work/static/bin/quorvane-client" "${clean[@]}")
  after=0
  [ -f "$qvlog" ] && after=$(grep -c . "$qvlog")
  read -r n8 _ < <("$work/driver" burst 8 "$runs" "" "$work/noop")
  read -r n64 _ < <("$work/driver" burst 64 "$runs" "" "$work/noop")
  read -r r8 f8 < <("$work/driver" burst 8 "$runs" "5.5.1 " "$work/release/bin/quorvane-client" "${black[@]}")
  read -r r64 f64 < <("$work/driver" burst 64 "$runs" "5.5.1 " "$work/release/bin/quorvane-client" "${black[@]}")
  # (d) Statistics packets beside the verdicts; the store must have counted every packet sent.
  read -r d8 df8 ds8 dsf8 dsent < <("$work/driver" mixed 8 8 "$runs" \
    "$root/run/quorvane/quorvane.sock" "5.5.1 " "$work/release/bin/quorvane-client" "${black[@]}")
  counted=$({ "$work/release/bin/quorvane-sa-stats" -d 1 -r 1 || true; } |
    sed -n 's/.*"TOTAL_MAIL_PROCESSED":\([0-9]*\).*/\1/p')
  kill -TERM "$daemon"
  wait "$daemon" || true
  kill "$dns"
  ratio() { awk -v x="$1" -v y="$2" 'BEGIN { printf "%.2f", x / y }'; }
  printf '(a)  fork+exec+wait, static no-op        p50 %6d us   p99 %6d us\n' "$a50" "$a99"
  printf '(b)  client verdict (dynamic)            p50 %6d us   p99 %6d us   %s x (a)\n' \
    "$b50" "$b99" "$(ratio "$b50" "$a50")"
  printf "(b') client verdict (static)             p50 %6d us   p99 %6d us   %s x (a)\n" \
    "$s50" "$s99" "$(ratio "$s50" "$a50")"
  printf '     verdicts logged by (b) and (b\x27): %d of %d; failed runs: (a) %d, (b) %d, (b\x27) %d\n' \
    "$((after - before))" "$((2 * runs))" "$afail" "$bfail" "$sfail"
  printf '(c)  8 clients at once:  %6d verdicts/s, %d failed of %d   (static no-op: %d runs/s)\n' \
    "$r8" "$f8" "$runs" "$n8"
  printf '(c)  64 clients at once: %6d verdicts/s, %d failed of %d   (static no-op: %d runs/s)\n' \
    "$r64" "$f64" "$runs" "$n64"
  printf '(d)  8 clients and 8 statistics senders: %6d verdicts/s, %d failed; %6d packets/s, %d failed;\n' \
    "$d8" "$df8" "$ds8" "$dsf8"
  printf '     packets per verdict %s; the store counted %s of %d packets sent   (static no-op: %d runs/s)\n' \
    "$(ratio "$ds8" "$d8")" "${counted:-none}" "$dsent" "$n8"
  printf 'goal: packets/s >= 0.5 x verdicts/s in (d): %s\n' \
    "$(awk -v s="$ds8" -v v="$d8" 'BEGIN { print (s >= 0.5 * v) ? "met" : "missed" }')"
  printf 'goal: p50 (b) <= 2.0 x p50 (a): %s; no failed verdict at 64 clients: %s\n' \
    "$(awk -v b="$b50" -v a="$a50" 'BEGIN { print (b <= 2 * a) ? "met" : "missed" }')" \
    "$([ "$f64" -eq 0 ] && echo met || echo missed)"
  exit 0
fi

[ "$(id -u)" -eq 0 ] || { echo "client_verdict.sh: run it as root (namespaces, accounts)" >&2; exit 1; }
runs=${1:-2000}
work=$(mktemp -d "${TMPDIR:-/tmp}/qvbench.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

for variant in release static; do
  static=$([ $variant = static ] && echo ON || echo OFF)
  cmake -S . -B "build/bench-$variant" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF \
    -DQV_STATIC_CLIENT="$static" >/dev/null
  cmake --build "build/bench-$variant" --target quorvane-daemon quorvane-client quorvane-sa-stats \
    -j4 >/dev/null
  ln -s "$source/build/bench-$variant" "$work/$variant"
done
cc -O2 -o "$work/driver" bench/client_verdict_driver.c
printf 'int main(void) { return 0; }\n' | cc -O2 -static -x c -o "$work/noop" -

# The sandbox installation root, laid out as the package installs it.
root=$work/root
mkdir -p "$root/etc/quorvane/control" "$root/etc/quorvane/db" "$root/var/log/quorvane" \
         "$root/run/quorvane" "$root/var/cache/qbl"
chown quorvane: "$root/etc/quorvane/db" "$root/var/log/quorvane" "$root/run/quorvane"
echo 1 >"$root/etc/quorvane/control/enabled"
echo 65535 >"$root/etc/quorvane/control/rl_count_limit"
echo spammer@bad.example >"$root/etc/quorvane/from_blacklist.lst"
echo 'nameserver 127.0.0.1' >"$work/resolv.conf"
cat >"$work/dns-table" <<'EOF'
7.100.51.198.in-addr.arpa PTR mail.example.org
mail.example.org A 198.51.100.7
example.org MX 10 mail.example.org
protected.example MX 10 mx.protected.example
mx.protected.example A 203.0.113.25
bad.example MX 10 mail.example.org
EOF
unshare --net --mount --fork "$0" --inside "$work" "$runs"
