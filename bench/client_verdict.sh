#!/usr/bin/env bash
# What one verdict costs the mail server, run by hand as root. A release build of the daemon
# runs in a sandbox installation root inside private network and mount namespaces, where every
# DNS question is answered at once by scripts/local-dns; the default rules are on and the client
# address lies outside the exempt network. In the same run:
#   (a) a bare fork+exec+wait of a static program that does nothing (the baseline);
#   (b) the client's recipient-stage verdict for a sender that passes: exec, connect, request,
#       the daemon's fork and judgement, the reply; the client linked as the default build links
#       it;
#   (b') the same with the client linked the other way (statically or dynamically);
#   (c) verdicts per second with 8 and 64 clients at once, for a black-listed sender whose answer
#       ("5.5.1 ...") must come back every time, and the number of runs that did not get it,
#       beside the runs per second of the no-op started as many at once;
#   (d) the verdict of (b) from a second daemon whose root holds a full installation: the one of
#       bench/child_proc.cpp (every rule at both levels, lists of 100 entries, pattern files, four
#       block maps, two DNS block lists, the country database) with 2,000 protected domains, for
#       a sender that passes every check;
#   (e) the 8 clients of (c) with 8 statistics senders beside them (stage-6 packets, one per
#       connection, as the content scanner's reporter sends them): verdicts and packets per
#       second, their ratio, and whether the rule-hit store counted every packet sent.
# (a), (b), (b') and (d) take turns, run by run.
# Goals: p50 of (b) at most 2.0 times p50 of (a); no failed verdict at 64 clients; p50 of (d) at
# most 3.0 times p50 of (a); in (e) at least half as many packets as verdicts per second.
#
# Usage: bench/client_verdict.sh [runs]   (default 2000 runs for (a), (b), (d) and each (c) level)
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD

if [ "${1:-}" = --inside ]; then
  # Second half, in the namespaces: $2 the work directory, $3 the number of runs.
  work=$2 runs=$3
  root=$work/root
  full=$(cat "$work/full-root")
  ip link set lo up
  mount --bind "$work/resolv.conf" /etc/resolv.conf
  "$source/scripts/local-dns" "$work/dns-table" &
  dns=$!
  QUORVANE_ROOT=$full "$work/release/bin/quorvane-daemon" -f >"$work/full-daemon.out" 2>&1 &
  full_daemon=$!
  export QUORVANE_ROOT=$root
  "$work/release/bin/quorvane-daemon" -f >"$work/daemon.out" 2>&1 &
  daemon=$!
  for _ in $(seq 100); do
    [ -S "$root/run/quorvane/quorvane.sock" ] && [ -S "$full/run/quorvane/quorvane.sock" ] && break
    sleep 0.1
  done
  clean=(R 0f9d3a52-5a3e-4c4f-9d8e-1b2c3d4e5f60 198.51.100.7 25 0 "" 0 mail.example.org
         7c1e2d3f-4a5b-4c6d-8e9f-a0b1c2d3e4f5 alice@example.org bob@protected.example 1)
  black=("${clean[@]}")
  black[9]=spammer@bad.example
  hosted=(R 0f9d3a52-5a3e-4c4f-9d8e-1b2c3d4e5f60 203.0.113.25 25 1 "" 0 mail.sender.example
          7c1e2d3f-4a5b-4c6d-8e9f-a0b1c2d3e4f5 news@sender.example ann@hosted7.example 1)
  qvlog=$root/var/log/quorvane/qvlog
  full_qvlog=$full/var/log/quorvane/qvlog
  before=0
  [ -f "$qvlog" ] && before=$(grep -c . "$qvlog")
  # The four take turns, run by run, so that a change of the machine's load weighs on each alike.
  { read -r a50 a99 afail; read -r b50 b99 bfail; read -r s50 s99 sfail; read -r d50 d99 dfail; } < <(
    "$work/driver" spawn "$runs" "" "$work/noop" \
      ::: "$work/release/bin/quorvane-client" "${clean[@]}" \
      ::: "$work/other/bin/quorvane-client" "${clean[@]}" \
      ::: "QUORVANE_ROOT=$full" "$work/release/bin/quorvane-client" "${hosted[@]}")
  after=0
  [ -f "$qvlog" ] && after=$(grep -c . "$qvlog")
  full_passed=0
  [ -f "$full_qvlog" ] && full_passed=$(grep -c 'HAM' "$full_qvlog" || true)
  read -r n8 _ < <("$work/driver" burst 8 "$runs" "" "$work/noop")
  read -r n64 _ < <("$work/driver" burst 64 "$runs" "" "$work/noop")
  read -r r8 f8 < <("$work/driver" burst 8 "$runs" "5.5.1 " "$work/release/bin/quorvane-client" "${black[@]}")
  read -r r64 f64 < <("$work/driver" burst 64 "$runs" "5.5.1 " "$work/release/bin/quorvane-client" "${black[@]}")
  # (e) Statistics packets beside the verdicts; the store must have counted every packet sent.
  read -r e8 ef8 es8 esf8 esent < <("$work/driver" mixed 8 8 "$runs" \
    "$root/run/quorvane/quorvane.sock" "5.5.1 " "$work/release/bin/quorvane-client" "${black[@]}")
  counted=$({ "$work/release/bin/quorvane-sa-stats" -d 1 -r 1 || true; } |
    sed -n 's/.*"TOTAL_MAIL_PROCESSED":\([0-9]*\).*/\1/p')
  kill -TERM "$daemon" "$full_daemon"
  wait "$daemon" || true
  wait "$full_daemon" || true
  kill "$dns"
  ratio() { awk -v x="$1" -v y="$2" 'BEGIN { printf "%.2f", x / y }'; }
  linking=$(cat "$work/linking")
  other=$([ "$linking" = static ] && echo dynamic || echo static)
  printf '(a)  fork+exec+wait, static no-op        p50 %6d us   p99 %6d us\n' "$a50" "$a99"
  printf '(b)  client verdict (%s)%*s p50 %6d us   p99 %6d us   %s x (a)\n' \
    "$linking" $((18 - ${#linking})) "" "$b50" "$b99" "$(ratio "$b50" "$a50")"
  printf "(b') client verdict (%s)%*s p50 %6d us   p99 %6d us   %s x (a)\n" \
    "$other" $((18 - ${#other})) "" "$s50" "$s99" "$(ratio "$s50" "$a50")"
  printf '     verdicts logged by (b) and (b\x27): %d of %d; failed runs: (a) %d, (b) %d, (b\x27) %d\n' \
    "$((after - before))" "$((2 * runs))" "$afail" "$bfail" "$sfail"
  printf '(c)  8 clients at once:  %6d verdicts/s, %d failed of %d   (static no-op: %d runs/s)\n' \
    "$r8" "$f8" "$runs" "$n8"
  printf '(c)  64 clients at once: %6d verdicts/s, %d failed of %d   (static no-op: %d runs/s)\n' \
    "$r64" "$f64" "$runs" "$n64"
  printf '     passed verdicts logged by (d): %d of %d; failed runs: (d) %d\n' \
    "$full_passed" "$runs" "$dfail"
  printf '(d) client verdict, full installation    p50 %6d us   p99 %6d us   %s x (a)\n' \
    "$d50" "$d99" "$(ratio "$d50" "$a50")"
  printf '(e)  8 clients and 8 statistics senders: %6d verdicts/s, %d failed; %6d packets/s, %d failed;\n' \
    "$e8" "$ef8" "$es8" "$esf8"
  printf '     packets per verdict %s; the store counted %s of %d packets sent   (static no-op: %d runs/s)\n' \
    "$(ratio "$es8" "$e8")" "${counted:-none}" "$esent" "$n8"
  printf 'goal: packets/s >= 0.5 x verdicts/s in (e): %s\n' \
    "$(awk -v s="$es8" -v v="$e8" 'BEGIN { print (s >= 0.5 * v) ? "met" : "missed" }')"
  printf 'goal: p50 (b) <= 2.0 x p50 (a): %s; no failed verdict at 64 clients: %s; p50 (d) <= 3.0 x p50 (a): %s\n' \
    "$(awk -v b="$b50" -v a="$a50" 'BEGIN { print (b <= 2 * a) ? "met" : "missed" }')" \
    "$([ "$f64" -eq 0 ] && echo met || echo missed)" \
    "$(awk -v d="$d50" -v a="$a50" 'BEGIN { print (d <= 3 * a) ? "met" : "missed" }')"
  exit 0
fi

[ "$(id -u)" -eq 0 ] || { echo "client_verdict.sh: run it as root (namespaces, accounts)" >&2; exit 1; }
runs=${1:-2000}
work=$(mktemp -d "${TMPDIR:-/tmp}/qvbench.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

# "release" is the default build, with the client linked as it links it by default and the
# benchmark that lays out the full installation; "other" links the client the other way.
cmake -S . -B build/bench-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_BENCH=ON \
  -UQV_STATIC_CLIENT >/dev/null
cmake --build build/bench-release --target quorvane-daemon quorvane-client quorvane-sa-stats \
  bench_child_proc -j4 >/dev/null
if grep -q '^QV_STATIC_CLIENT:BOOL=ON$' build/bench-release/CMakeCache.txt; then
  echo static >"$work/linking"
  other=OFF
else
  echo dynamic >"$work/linking"
  other=ON
fi
cmake -S . -B build/bench-other -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF \
  -DQV_STATIC_CLIENT="$other" >/dev/null
cmake --build build/bench-other --target quorvane-client -j4 >/dev/null
ln -s "$source/build/bench-release" "$work/release"
ln -s "$source/build/bench-other" "$work/other"
cc -O2 -o "$work/driver" bench/client_verdict_driver.c
printf 'int main(void) { return 0; }\n' | cc -O2 -static -x c -o "$work/noop" -

# The sandbox installation root, laid out as on a server.
root=$work/root
QUORVANE_ROOT=$root scripts/layout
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
25.113.0.203.in-addr.arpa PTR mail.sender.example
mail.sender.example A 203.0.113.25
sender.example MX 10 mail.sender.example
sender.example A 203.0.113.25
EOF

# The full installation, in a root of its own. Its homes go to their users (uids 3000 and up),
# mode 0711, each with the log directory that the daemon's children write shared with the
# service account.
full=$("$work/release/bench/bench_child_proc" --lay-out "$work")
chmod 755 "$full"
echo "$full" >"$work/full-root"
QUORVANE_ROOT=$full scripts/layout
echo 1 >"$full/etc/quorvane/control/enabled"
echo 65535 >"$full/etc/quorvane/control/rl_count_limit"
uid=3000
for home in "$full"/home/*; do
  chown -R "$uid:$uid" "$home"
  chmod 711 "$home"
  if [ -d "$home/quorvane/logs" ]; then
    chown "$uid:quorvane" "$home/quorvane/logs"
    chmod 770 "$home/quorvane/logs"
  fi
  uid=$((uid + 1))
done
unshare --net --mount --fork "$0" --inside "$work" "$runs"
