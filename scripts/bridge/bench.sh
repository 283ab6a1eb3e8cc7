# The bridge's figures (scripts/test-bridge --bench sources this once its
# namespaces, server and homes are up). Each row beside its reference,
# measured in the same run between the same namespaces: laptop sends,
# devbox receives.
bench_bin=$root/$build/bench/vesk_bridge_bench
[ -x "$bench_bin" ] || fail "no $bench_bin: build the target vesk_bridge_bench"
export BENCH_SERVER="tls://$server_ip:4222" BENCH_CA="$tls/ca.pem" BENCH_USER=alice \
  BENCH_PASSWORD_FILE="$work/alice.password"
in_ns() {
  local machine=$1
  shift
  ip netns exec "${ns[$machine]}" "$@"
}
# A listener on devbox whose event lines are stamped as they come.
stamped_listener() {
  local id=$1 home
  home=$(home_of alice devbox)
  start "stamped-$id" setsid ip netns exec "${ns[devbox]}" env TANDREL_HOME="$home" NO_COLOR=1 bash -c \
    "'$vesk' poll '$id' listen | '$bench_bin' stamp '$work/stamps-$id'"
  wait_until "the listener $id on devbox is idle" 10 test -e "$home/veskery/$id/.idle-ready"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
ms_of() { sed -n "s/.*$1 \([0-9.]*\) ms.*/\1/p" <<<"$2"; }

start_bridge laptop
start_bridge devbox
stamped_listener lat
stamped_listener tput
rows=()

say "bench: send to event line"
# The reference's two parts: a bare JetStream publish (waiting for its ack)
# and a pull consumer's receipt between the same namespaces, paced; and a
# local vesk send to the same listener.
samples=200
in_ns devbox "$bench_bin" js-consume "$samples" "$work/ref-latency" &
consumer=$!
wait_until "the reference consumer is ready" 10 test -e "$work/ref-latency.ready"
in_ns laptop "$bench_bin" js-publish "$samples" 1 20
wait "$consumer" || fail "the reference consumer missed messages"
bare=$("$bench_bin" js-latency "$work/ref-latency")
in_ns devbox env TANDREL_HOME="$(home_of alice devbox)" "$bench_bin" send-loop "$vesk" lat local 100 50 "$work/sent-local"
in_ns laptop env TANDREL_HOME="$(home_of alice laptop)" "$bench_bin" send-loop "$vesk" lat@devbox remote 100 50 "$work/sent-remote"
sleep 1
local_send=$("$bench_bin" latency "$work/sent-local" "$work/stamps-lat")
remote_send=$("$bench_bin" latency "$work/sent-remote" "$work/stamps-lat")
for q in p50 p99; do
  reference=$(awk -v a="$(ms_of "$q" "$bare")" -v b="$(ms_of "$q" "$local_send")" 'BEGIN { printf "%.2f", a + b }')
  rows+=("send -> event line across, $q: $(ms_of "$q" "$remote_send") ms | bare JetStream $(ms_of "$q" "$bare") ms + local vesk send $(ms_of "$q" "$local_send") ms = $reference ms | $(ratio "$(ms_of "$q" "$remote_send")" "$reference")x (target at most 1.5x)")
done
echo "  bare JetStream publish -> pull receipt: $bare"
echo "  local vesk send -> event line: $local_send"
echo "  vesk send lat@devbox -> event line: $remote_send"

say "bench: 10,000 messages from 4 senders"
count=10000
in_ns devbox "$bench_bin" js-consume "$count" "$work/ref-tput" &
consumer=$!
wait_until "the reference consumer is ready" 10 test -e "$work/ref-tput.ready"
start_ns=$(date +%s%N)
in_ns laptop "$bench_bin" js-publish "$count" 4 0
wait "$consumer" || fail "the reference consumer missed messages"
last_ns=$(sed -n 's/^last_ns\t//p' "$work/ref-tput")
bare_rate=$(awk -v n="$count" -v t="$((last_ns - start_ns))" 'BEGIN { printf "%.0f", n / (t / 1e9) }')
start_ns=$(date +%s%N)
in_ns laptop "$bench_bin" outbox-senders "$(home_of alice laptop)" devbox tput "$count" 4
tput_lines() { grep -c '>tput [0-9]*</EVENT>' "$work/stamps-tput" 2>/dev/null || true; }
tput_done() { [ "$(tput_lines)" -ge "$count" ]; }
wait_until "tput on devbox is shown $count messages" 300 tput_done
sleep 1
last_ns=$(grep '>tput [0-9]*</EVENT>' "$work/stamps-tput" | tail -n 1 | cut -f1)
rate=$(awk -v n="$count" -v t="$((last_ns - start_ns))" 'BEGIN { printf "%.0f", n / (t / 1e9) }')
shown=$(tput_lines)
twice=$(grep -o '>tput [0-9]*</EVENT>' "$work/stamps-tput" | sort | uniq -d | wc -l)
lost=$((count - $(grep -o '>tput [0-9]*</EVENT>' "$work/stamps-tput" | sort -u | wc -l)))
rows+=("10,000 messages from 4 senders: $rate msg/s, $lost lost, $twice shown twice | bare JetStream, 4 publishers each waiting for its ack: $bare_rate msg/s | $(ratio "$rate" "$bare_rate")x (target at least 0.5x)")

say "bench: idle, 60 s"
start idle-client ip netns exec "${ns[devbox]}" env BENCH_SERVER="$BENCH_SERVER" BENCH_CA="$BENCH_CA" \
  BENCH_USER=alice BENCH_PASSWORD_FILE="$BENCH_PASSWORD_FILE" "$bench_bin" idle-client 75
sleep 5
bridge_pid=$(pid_of "$(bridge_name devbox)")
"$bench_bin" cpu "$bridge_pid" 60 >"$work/idle-bridge" &
"$bench_bin" cpu "$(pid_of idle-client)" 60 >"$work/idle-client"
wait
rows+=("idle bridge over 60 s (2 listeners on its machine): $(cat "$work/idle-bridge") | bare connected client (TLS, 2 s pings): $(cat "$work/idle-client")")

say "bench: figures"
for row in "${rows[@]}"; do echo "  $row"; done
