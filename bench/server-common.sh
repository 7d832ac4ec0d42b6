# Shared by the bench/server-* scripts (sourced, not run): the server binary of a build with
# the client and engine timer built beside it, test audio, one server at a time on a free
# loopback port, and the results file that collects the latest figure of each section.
#   BUILD=dir      the build whose server is measured (default build/)
#   BENCH_OUT=dir  the per-section results (default build-bench/)

build=${BUILD:-build}
server_binary=$build/velmora-server
model=models/quav-base.en.bin
librivox=/usr/share/pocketsphinx/test/data/librivox
out=${BENCH_OUT:-build-bench}
results=bench/results.md
mkdir -p "$out"

for need in sox soxi; do
  command -v "$need" >/dev/null || { echo "$0: missing $need (scripts/install-deps --bench)" >&2; exit 1; }
done

# The client and the engine timer are built with the rest of the tree. A script that is given
# the server binaries it measures (bench/server-transport) sets client_only=yes and checks
# them itself.
client=$build/bench/server_client
engine_timer=$build/bench/engine_time
needs=("$client")
[ "${client_only:-}" = yes ] || needs+=("$server_binary" "$engine_timer")
for need in "${needs[@]}"; do
  [ -x "$need" ] || { echo "bench: missing $need (make build)" >&2; exit 1; }
done

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Test audio: one second, the seven-second clip, and the join of bench/engine (every clip
# with half a second of silence after it, seven times over: about three minutes).
audio_one=$work/one.wav
audio_seven=$librivox/sense_and_sensibility_01_austen_64kb-0870.wav
audio_clip=$librivox/sense_and_sensibility_01_austen_64kb-0880.wav
audio_join=$work/join.wav
make_audio() {
  sox "$audio_seven" "$audio_one" trim 0 1
  sox -n -r 16000 -c 1 -b 16 "$work/gap.wav" trim 0 0.5
  local parts=() c
  for _ in 1 2 3 4 5 6 7; do
    for c in "$librivox"/*.wav; do parts+=("$c" "$work/gap.wav"); done
  done
  sox "${parts[@]}" "$audio_join"
}
seconds_of() { soxi -D "$1"; }

# warm_audio N: two seconds of speech and one of silence, N times, so that a run with N
# threads has run every decoder it will use before anything is timed.
warm_audio() {
  local n=$1 parts=() i
  sox "$audio_seven" "$work/two.wav" trim 0 2
  sox -n -r 16000 -c 1 -b 16 "$work/second.wav" trim 0 1
  for ((i = 0; i < n; i++)); do parts+=("$work/two.wav" "$work/second.wav"); done
  sox "${parts[@]}" "$work/warm-$n.wav"
  echo "$work/warm-$n.wav"
}

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# start_server ARGS...: the server on a free loopback port ($port), started from the
# repository root so that its default model path resolves; waits until it listens.
start_server() {
  local tries=0
  while :; do
    port=$((20000 + RANDOM % 40000))
    port_in_use "$port" || break
    tries=$((tries + 1))
    [ $tries -lt 50 ] || { echo "$0: no free port" >&2; exit 1; }
  done
  "$server_binary" --port "$port" "$@" >"$work/server.log" 2>&1 &
  server_pid=$!
  local waited=0
  until grep -q "listening at" "$work/server.log"; do
    kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log" >&2; exit 1; }
    # Finely, so that the time until it listens can be read off.
    sleep 0.02
    waited=$((waited + 1))
    [ $waited -lt 9000 ] || { echo "$0: the server did not start" >&2; exit 1; }
  done
}

stop_server() {
  kill "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

resident_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$server_pid/status"; }

# engine_seconds THREADS REPEAT FILE: median decoding seconds of the engine alone, with the
# run record of the server's default request (model loaded, decoders made before the clock).
engine_seconds() { "$engine_timer" "$model" "$1" "$2" "$3"; }

calc() { awk "BEGIN { printf \"$1\", $2 }"; }

# Each section writes its table to $out/<section>.md; results.md is rebuilt from all of them.
write_section() {
  cat >"$out/$1.md"
  {
    echo "# Benchmark results"
    echo
    echo "Made by \`make bench\` on $(date -u '+%Y-%m-%d %H:%M UTC'), \`nproc\` = $(nproc)" \
      "($(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo))."
    echo "Every figure stands beside its reference, measured in the same run; the ratio compares them."
    if [ -s "$out/engine.txt" ]; then
      echo
      echo "## Engine"
      echo
      echo '```'
      sed -n '/^velmora engine vs/,$p' "$out/engine.txt"
      echo '```'
    fi
    local s
    for s in server-overhead server-threads server-small server-memory server-allocator \
      server-cluster server-decoders server-transport server-live server-live-neural server-queue; do
      if [ -f "$out/$s.md" ]; then echo; cat "$out/$s.md"; fi
    done
  } >"$results"
}
