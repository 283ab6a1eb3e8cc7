#!/usr/bin/env bash
# Runs the README's examples as written, and fails when one does not work.
# An example is a ```sh block right after the line
#   <!-- example: run by tests/readme_check.sh -->
# Each runs on its own, under bash -e, in a private home: TANDREL_HOME, HOME
# and USERPROFILE in a fresh directory that holds the project folders the
# examples name (~/src/api, ~/src/web), `vesk` on the PATH and `build/vesk`
# in the directory it starts in, both the vesk under test. It works when it
# exits 0 within its time and no command says "vesk: ..." (how a vesk command
# reports a fault). Listeners it leaves running are stopped afterwards.
#
#   tests/readme_check.sh <vesk executable> <README.md>
set -euo pipefail
vesk=$(realpath "$1")
readme=$2
limit=60
marker='<!-- example: run by tests/readme_check.sh -->'

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each example into a file of its own, named by the README line it starts at.
awk -v marker="$marker" -v dir="$work" '
  $0 == marker { armed = 1; next }
  armed && /^```sh$/ { file = sprintf("%s/example-%04d.sh", dir, NR + 1); armed = 0; next }
  file != "" && /^```$/ { close(file); file = ""; next }
  file != "" { print > file; next }
  armed && NF > 0 { armed = 0 }
' "$readme"

examples=("$work"/example-*.sh)
if [[ ! -e ${examples[0]} ]]; then
  echo "no examples marked in $readme" >&2
  exit 1
fi

# Whether a process of the group still runs. A process that has ended but
# waits to be collected by its parent (here often the system's first
# process, which may take seconds) does not count.
group_runs() {
  local group=$1 stat line fields
  for stat in /proc/[0-9]*/stat; do
    { read -r line <"$stat"; } 2>/dev/null || continue
    read -r -a fields <<<"${line##*) }"  # state, parent, group, ...
    [[ ${fields[2]} == "$group" && ${fields[0]} != Z ]] && return 0
  done
  return 1
}

# Ends the process group of an example: its listeners end on SIGTERM.
stop_group() {
  local group=$1
  kill -TERM -- "-$group" 2>/dev/null || return 0
  for _ in $(seq 50); do
    group_runs "$group" || return 0
    sleep 0.1
  done
  kill -KILL -- "-$group" 2>/dev/null || true
}

# Runs one example to its end, or to the time limit, and writes what became
# of it to verdict ("ok" or "failed") and report in its place.
run_example() {
  local example=$1 line place status=0 group
  line=$(basename "$example" .sh)
  line=$((10#${line#example-}))
  place="$work/at-$line"
  mkdir -p "$place/me/src/api" "$place/me/src/web" "$place/bin" "$place/repo/build"
  ln -s "$vesk" "$place/bin/vesk"
  ln -s "$vesk" "$place/repo/build/vesk"
  (
    cd "$place/repo"
    export HOME="$place/me" USERPROFILE="$place/me" TANDREL_HOME="$place/tandrel" PATH="$place/bin:$PATH"
    exec setsid bash -euo pipefail "$example" >"$place/out" 2>"$place/err" </dev/null
  ) &
  group=$!
  for _ in $(seq $((limit * 10))); do
    kill -0 "$group" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$group" 2>/dev/null; then
    status="still running after ${limit}s"
  else
    wait "$group" || status=$?
  fi
  stop_group "$group"
  if [[ $status != 0 ]] || grep -q '^vesk: ' "$place/err"; then
    echo failed >"$place/verdict"
    {
      echo "FAILED: the example at README.md line $line (status $status)"
      sed 's/^/  | /' "$example"
      echo "  standard output:"
      sed 's/^/  > /' "$place/out"
      echo "  standard error:"
      sed 's/^/  ! /' "$place/err"
    } >"$place/report"
  else
    echo ok >"$place/verdict"
    echo "ok: the example at README.md line $line" >"$place/report"
  fi
}

# The examples share nothing (each has its own place and home), so they run
# side by side; their reports come in README order.
for example in "${examples[@]}"; do
  run_example "$example" &
done
wait

passed=0 failed=0
for example in "${examples[@]}"; do
  line=$(basename "$example" .sh)
  place="$work/at-$((10#${line#example-}))"
  cat "$place/report" 2>/dev/null || echo "FAILED: the example in $(basename "$example") left no report"
  if [[ $(cat "$place/verdict" 2>/dev/null) == ok ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
done
echo "$passed passed, $failed failed"
[[ $failed == 0 ]]
