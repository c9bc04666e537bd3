#!/usr/bin/env bash
# Log search benchmark, run by hand (it writes about 1 GiB): eight days of realistic message
# logs in daily generations, then, with a warm cache and in the same run,
#   1. a search by sender over one whole day, beside LC_ALL=C grep -i for the same text on exactly
#      the main-log files that day's window reads (outputs compared once put in the same order);
#   2. a search limited to 100 lines (-l 100) for a sender whose hundredth line lies in the
#      newest generation, beside the start of the program with a search that opens no log.
# Goal: the day within 4 times grep's time; the limited search under 50 ms.
#
# Usage: bench/logsearch.sh [path of quorvane-logsearch]
# Without a path, a release build is made in build/bench-release. The logs go to a fresh directory
# under TMPDIR (or /tmp) and are removed at the end; with QV_BENCH_ROOT set, they are written
# there once and kept for later runs.
set -euo pipefail
cd "$(dirname "$0")/.."

program=${1:-}
if [ -z "$program" ]; then
  cmake -S . -B build/bench-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF >/dev/null
  cmake --build build/bench-release --target quorvane-logsearch -j4 >/dev/null
  program=$PWD/build/bench-release/bin/quorvane-logsearch
fi

if [ -n "${QV_BENCH_ROOT:-}" ]; then
  root=$QV_BENCH_ROOT
else
  root=$(mktemp -d "${TMPDIR:-/tmp}/qvbench.XXXXXX")
  trap 'rm -rf "$root"' EXIT
  # Started by root, the search reads as the service account.
  chmod 755 "$root"
fi
logs=$root/var/log/quorvane
mkdir -p "$logs"
export QUORVANE_ROOT=$root
export TZ='CET-1CEST,M3.5.0,M10.5.0/3'

days=8
day_bytes=$((1024 * 1024 * 1024 / days))
newest=2024-05-20          # the generations rotate at 06:25 local time; generation 0 is the newest
target_day=2024-05-16      # a whole day in generations 4 and 5
target_sender=accounts@billing-example.com
frequent_sender=news@bulk-mailer.example

if [ ! -s "$logs/qvlog" ]; then
echo "writing $days days of logs ($((day_bytes * days / 1048576)) MiB) to $logs ..."
perl -e '
use strict; use warnings; use POSIX qw(strftime mktime);
my ($dir, $days, $day_bytes, $newest, $target, $frequent) = @ARGV;
srand(42);
my ($y, $m, $d) = split /-/, $newest;
my $rotation_end = mktime(0, 25, 6, $d, $m - 1, $y - 1900, 0, 0, -1);
my @hex = ("0".."9", "a".."f");
sub uuid { my $s = join "", map { $hex[int rand 16] } 1..32;
           substr($s,0,8)."-".substr($s,8,4)."-4".substr($s,13,3)."-a".substr($s,17,3)."-".substr($s,20,12) }
my @domains = map { "example$_.com" } 1..400;
my @senders = map { join("", map { ("a".."z")[int rand 26] } 1..(4 + int rand 8)) . "\@" . $domains[int rand @domains] } 1..30000;
my @rcpts = map { "user$_\@hosted" . ($_ % 700) . ".example.net" } 1..20000;
my @subjects = ("Invoice %d", "Re: meeting on %d", "Your order #%d has shipped", "Newsletter issue %d",
                "Password reset request %d", "Hello from the team %d", "Quarterly report %d");
my @words = ("HAM") x 70; push @words, ("SPAM") x 18, ("EXEMPT") x 5, ("QUARANTINE") x 4, ("RATELIMIT") x 3;
my @reasons = ("rbl.example", "helo_mismatch", "bad_words", "user_blacklist", "forged_sender");
for my $g (reverse 0 .. $days - 1) {
  my $start = $rotation_end - ($g + 1) * 86400;
  my $suffix = $g ? ".$g" : "";
  open my $main, ">", "$dir/qvlog$suffix" or die;
  open my $data, ">", "$dir/qvdatalog$suffix" or die;
  open my $sa, ">", "$dir/qvspamassassinlog$suffix" or die;
  my $written = 0; my $t = $start;
  my $step = 86400 / ($day_bytes / 900);
  while ($t < $start + 86400) {
    my $when = strftime("%Y-%m-%d %H:%M:%S", localtime int $t);
    my $suuid = uuid(); my $pid = 10000 + int rand 30000;
    my $r = rand;
    my $from = $r < 0.004 ? $target : $r < 0.02 ? $frequent : $senders[int rand @senders];
    $from =~ s/^a/\xd0\x90/ if rand() < 0.01 && $from ne $target && $from ne $frequent;
    my $word = $words[int rand @words];
    my $verdict = $word eq "HAM" ? "HAM" : "$word\[" . $reasons[int rand @reasons] . "]";
    my $mua = rand() < 0.1 ? "yes:" . $senders[int rand @senders] : "no:(null)";
    my $ip = join ".", 1 + int rand 223, int rand 256, int rand 256, 1 + int rand 254;
    my $rdns = rand() < 0.2 ? "(null)" : "mail" . int(rand 99) . "." . $domains[int rand @domains];
    my $helo = rand() < 0.5 ? $rdns : "mx." . $domains[int rand @domains];
    my $cc = ("US", "DE", "NL", "FR", "CN", "BR", "**")[int rand 7];
    for (1 .. (rand() < 0.25 ? 2 + int rand 3 : 1)) {
      my $line = sprintf "%s quorvane-daemon[%d]: suuid=<%s>,tuuid=<%s>: %s: mua=[%s],ip=[%s:%s:%s],port=<%s>,tls=<%s>,helo=<%s>,from=<%s>,rcpt=<%s>\r\n",
        $when, $pid, $suuid, uuid(), $verdict, $mua, $ip, $rdns, $cc, (25, 587, 465)[int rand 3],
        (rand() < 0.7 ? "yes" : "no"), $helo, $from, $rcpts[int rand @rcpts];
      print $main $line; $written += length $line;
    }
    my $dwhen = strftime("%Y-%m-%d %H:%M:%S", localtime int($t + 2));
    my $dword = $words[int rand @words];
    my $line = sprintf "%s quorvane-daemon[%d]: suuid=<%s>,tuuid=<%s>: %s: subjecthdr=<%s>,fromhdr=<%s>\r\n",
      $dwhen, $pid, $suuid, uuid(), $dword eq "HAM" ? "HAM" : "$dword\[bad_words]",
      sprintf($subjects[int rand @subjects], int rand 100000), $from;
    print $data $line; $written += length $line;
    if (rand() < 0.8) {
      my $score = rand 12;
      $line = sprintf "%s quorvane-daemon[%d]: suuid=<%s>,tuuid=<%s>: %s: rcpt=<%s>,spam_threshold=<%.3f>,spam_score=<%.3f>,other_score=<%.3f>,hf_score=<%.3f>,evade_sa=<%s>,hf_count=<%d>\r\n",
        strftime("%Y-%m-%d %H:%M:%S", localtime int($t + 3)), $pid, $suuid, uuid(),
        $score > 5 ? "SPAM[score]" : "HAM", $rcpts[int rand @rcpts], 5, $score, 0, rand 3, "no", int rand 4;
      print $sa $line; $written += length $line;
    }
    $t += $step;
  }
  close $main; close $data; close $sa;
}
' "$logs" "$days" "$day_bytes" "$newest" "$target_sender" "$frequent_sender"
fi
du -sh "$logs"

# The main-log generations whose first and last lines put them in the day's window, as the
# search decides it.
day_files=()
for g in $(seq 0 $((days - 1))); do
  f=$logs/qvlog; [ "$g" -gt 0 ] && f=$f.$g
  first=$(head -c 10 "$f"); last=$(tail -n 1 "$f" | head -c 10)
  if [[ ! "$first" > "$target_day" && ! "$last" < "$target_day" ]]; then day_files+=("$f"); fi
done
echo "files of $target_day: ${day_files[*]##*/}"

# Median wall time of seven runs, in milliseconds with one decimal, after one warming run (the
# shell's own clock: no process is started to read it). The output goes to a file: grep stops
# at its first match when it writes to /dev/null.
median_ms() {
  "$@" >"$root/out" 2>&1 || true
  local times=()
  for _ in 1 2 3 4 5 6 7; do
    local start end
    start=${EPOCHREALTIME/./}
    "$@" >"$root/out" 2>&1 || true
    end=${EPOCHREALTIME/./}
    times+=($(((end - start) / 100)))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n 4p | awk '{ printf "%.1f", $1 / 10 }'
}

needle="from=<$target_sender>,rcpt="
grep_day() { LC_ALL=C grep -i -F -h -- "$needle" "${day_files[@]}"; }
search_day() { "$program" -f "$target_sender" -s "$target_day"; }

cat "${day_files[@]}" >/dev/null
grep_ms=$(median_ms grep_day)
search_ms=$(median_ms search_day)

# The same lines: grep's, cut to the day and without CR, against the search's.
diff <(grep_day | tr -d '\r' | awk -v d="$target_day" 'substr($0, 1, 10) == d' | sort) \
     <(search_day | sort) >/dev/null && same=yes || same=NO
count=$(search_day | wc -l)

limit_ms=$(median_ms "$program" -l 100 -f "$frequent_sender")
start_ms=$(median_ms "$program" -D "$root/none")
limit_generations=$("$program" -l 100 -f "$frequent_sender" | tail -n 1 | head -c 10)

printf '\nday search by sender (%s lines, same lines as grep: %s)\n' "$count" "$same"
printf '  quorvane-logsearch -f -s   %8s ms\n' "$search_ms"
printf '  LC_ALL=C grep -i -F        %8s ms   (ratio %s)\n' "$grep_ms" \
  "$(awk -v a="$search_ms" -v b="$grep_ms" 'BEGIN { printf "%.2f", b ? a / b : 0 }')"
printf 'limited search -l 100 (hundredth line of %s)\n' "$limit_generations"
printf '  quorvane-logsearch -l 100  %8s ms\n' "$limit_ms"
printf '  start without any log      %8s ms\n' "$start_ms"
