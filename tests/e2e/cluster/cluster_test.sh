#!/usr/bin/env bash
# scripts/cluster as an operator runs it: real nginx in front, real servers kept running by
# real supervisord, each server on a test host of its own. The hosts are network namespaces
# that this test makes (three servers, the front and the client, on a bridge in a sixth) and
# always removes; where namespaces cannot be made (not root, no ip netns), everything runs
# on loopback ports instead, and the output says so.
#
# Shown: live sessions through the front, spread over the servers; a concurrent mixed load
# answered as a single server answers it, while one server is killed with SIGKILL and comes
# back; what the front refuses itself (oversized bodies and headers), and the servers' key,
# health route and origin rule through it; a reload through
# the front reaching every server, also one restarted after it; reloads that fail naming the
# servers, every server keeping its model; a server killed before it answered with a
# reload's model coming back with the model before it; the front's request log and the
# request id it shares with the servers; the front for servers that run elsewhere
# (--backends); a server that hangs, in a cluster and as a backend; an ordinary user's
# cluster, whose logs stay when it stops; metrics scraped from each server, none through the
# front, and the front's own figures; a server that supervisorctl stops finishing its long
# request; and stopping under load, which answers every request that the front took, lets a
# live session end or closes it with 1001, and leaves no process behind.
#
#   cluster_test.sh SERVER_BINARY      (run from the source tree's root)
set -uo pipefail
server_binary=$1
source_dir=$PWD
cluster_script=$source_dir/scripts/cluster
librivox=/usr/share/pocketsphinx/test/data/librivox
clip() { echo "$librivox/sense_and_sensibility_01_austen_64kb-$1.wav"; }
librivox_clips=("$librivox"/*.wav)
long_recording() {  # a reading of about a minute, in the test's folder
  [ -f "$work/long.wav" ] || sox "${librivox_clips[@]}" "${librivox_clips[@]}" "$work/long.wav"
  echo "$work/long.wav"
}

passed=0 failed=0
check() {  # check DESCRIPTION COMMAND...: runs the command, counts and prints the outcome
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok - $what"
  else
    failed=$((failed + 1))
    echo "not ok - $what"
  fi
}
note() { echo "# $*"; }
die() {
  echo "cluster test: $*" >&2
  exit 1
}

for tool in nginx supervisord supervisorctl curl sox promtool; do
  command -v "$tool" >/dev/null || die "missing $tool (scripts/install-deps)"
done
[ -x "$server_binary" ] || die "missing $server_binary"
live_python=
for python in python3 /usr/bin/python3; do  # a python of its own may come first on PATH
  "$python" -c 'import websockets' 2>/dev/null && { live_python=$(command -v "$python"); break; }
done
[ -n "$live_python" ] || die "missing python3-websockets (scripts/install-deps)"

# What an earlier run of this test left when it was killed before it could clean up: its
# nginx and supervisord (which stops its servers) and its folder. The folder's name holds the
# run's pid; a process counts as its own only when its command line names the folder.
remove_stale_runs() {
  local dir owner pid_file pid
  for dir in "${TMPDIR:-/tmp}"/velmora-cluster-test.*; do
    [[ $dir =~ velmora-cluster-test\.([0-9]+)\. ]] || continue
    owner=${BASH_REMATCH[1]}
    kill -0 "$owner" 2>/dev/null && continue
    for pid_file in "$dir"/run*/nginx.pid "$dir"/run*/supervisord.pid; do
      pid=$(cat "$pid_file" 2>/dev/null) || continue
      tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF "$dir" && kill -TERM "$pid"
    done
    sleep 1
    rm -rf "$dir"
  done
}
remove_stale_runs
work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-cluster-test.$$.XXXXXX")
prefix=vcl$$
namespaces=()
started=()  # pids of the cluster scripts that this test started
test_servers=()  # pids of the servers that this test started itself
workers=()

# Whatever way the test ends: the clusters are asked to stop, whatever is left in our
# namespaces is killed, and the namespaces go.
cleanup() {
  local pid ns left
  for pid in "${started[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for _ in $(seq 1 100); do
    left=
    for pid in "${started[@]}"; do kill -0 "$pid" 2>/dev/null && left=1; done
    [ -n "$left" ] || break
    sleep 0.2
  done
  for pid in "${started[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  for pid in "${test_servers[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  for ns in "${namespaces[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    ip netns delete "$ns" 2>/dev/null
  done
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# Namespaces of an earlier run of this test that was killed before it could clean up.
remove_stale_namespaces() {
  local ns owner pid
  for ns in $(ip netns list 2>/dev/null | awk '{ print $1 }'); do
    [[ $ns =~ ^vcl([0-9]+)- ]] || continue
    owner=${BASH_REMATCH[1]}
    kill -0 "$owner" 2>/dev/null && continue
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    ip netns delete "$ns" 2>/dev/null
  done
}

# The test network: a bridge in namespace -net, one veth from each host to it. No host has a
# route beyond the bridge, and nothing of it is in this machine's own namespace.
subnet=10.77.0
server_count=3
make_network() {
  [ "$(id -u)" -eq 0 ] || { echo "not root"; return 1; }
  remove_stale_namespaces
  ip netns add "$prefix-net" 2>&1 || return 1
  namespaces+=("$prefix-net")
  ip -n "$prefix-net" link add br0 type bridge && ip -n "$prefix-net" link set br0 up || return 1
  local host address
  for host in s1 s2 s3 front client; do
    case $host in
      s?) address=$subnet.${host#s} ;;
      front) address=$subnet.10 ;;
      client) address=$subnet.20 ;;
    esac
    ip netns add "$prefix-$host" || return 1
    namespaces+=("$prefix-$host")
    ip -n "$prefix-net" link add "v$host" type veth peer name eth0 netns "$prefix-$host" &&
      ip -n "$prefix-net" link set "v$host" master br0 up &&
      ip -n "$prefix-$host" addr add "$address/24" dev eth0 &&
      ip -n "$prefix-$host" link set eth0 up &&
      ip -n "$prefix-$host" link set lo up || return 1
  done
}

if make_network >"$work/network.log" 2>&1; then
  mode=namespaces
  front_host=$subnet.10 front_port=8080
  in_front=(ip netns exec "$prefix-front")
  in_client=(ip netns exec "$prefix-client")
  netns_option=(--netns "$prefix-s1,$prefix-s2,$prefix-s3")
  servers=()
  for k in 1 2 3; do servers+=("$subnet.$k:$((front_port + k))"); done
  note "test hosts: servers ${servers[*]} and the front $front_host:$front_port in network" \
    "namespaces, the client in another"
else
  mode=loopback
  note "network namespaces cannot be made here ($(tail -n 1 "$work/network.log"));" \
    "the servers, the front and the client run on loopback ports of this host instead"
  for ns in "${namespaces[@]}"; do ip netns delete "$ns" 2>/dev/null; done
  namespaces=()
  front_host=127.0.0.1
  front_port=$((20000 + RANDOM % 30000))
  in_front=() in_client=() netns_option=()
  servers=()
  for k in 1 2 3; do servers+=("127.0.0.1:$((front_port + k))"); done
fi
# The servers' routes lie under a request path with a pattern in it, which the front's
# locations and its reloads must follow as the servers do.
request_path=/v1/:tenant
under=/v1/team-a
front=http://$front_host:$front_port$under

# Models: the shipped one, and a second one whose answers say which is loaded: it knows only
# the words "yes" and "no". A manifest that the engine cannot load, and a missing file.
cat >"$work/yes-no.lm" <<'EOF'
\data\
ngram 1=4

\1-grams:
-0.4771 </s> 0
-99 <s> 0
-0.4771 yes 0
-0.4771 no 0

\end\
EOF
printf 'no N OW\nyes Y EH S\n' >"$work/yes-no.dict"
cat >"$work/yes-no.bin" <<EOF
velmora-model 1
backend = pocketsphinx
language = en
acoustic_model = /usr/share/pocketsphinx/model/en-us/en-us
language_model = yes-no.lm
dictionary = yes-no.dict
EOF
printf 'velmora-model 1\nbackend = none\n' >"$work/broken.bin"
chmod -R a+rX "$work"

# Options of the servers that the front must honour: an upload limit, and an access key,
# which every request of the test then carries.
upload_mb=2
echo "cluster-test-key" >"$work/key"
chmod a+r "$work/key"
auth=(-H "Authorization: Bearer cluster-test-key")
# A drain of 20 s: what a server holds when it stops has that long, and a stop takes no longer.
server_options=(--request-path "$request_path" --max-upload-mb "$upload_mb"
  --api-key-file "$work/key" --drain-timeout 20)

# request URL OUT CURL-ARGS...: OUT.body gets the body, OUT.meta "status content-type",
# OUT.head the header fields, sorted, without those that belong to one connection (Date,
# Connection, Keep-Alive), which the front sets for its own, and the request's own id
# (X-Request-Id), which every answer has a new one of.
request() {
  local url=$1 out=$2
  shift 2
  "${in_client[@]}" curl -s --max-time 600 "${auth[@]}" -o "$out.body" -D "$out.raw-head" \
    -w '%{http_code} %{content_type}\n' "$@" "$url" >"$out.meta" 2>/dev/null
  echo $? >"$out.rc"
  tr -d '\r' <"$out.raw-head" 2>/dev/null |
    grep -viE '^(http/|date:|connection:|keep-alive:|x-request-id:|$)' | sort >"$out.head"
}

# The load's requests, by kind: every clip in JSON and SRT, the short one in every other
# format, a request without its file, a malformed number, the page, a preflight and a path
# that no route serves.
kinds=()
for c in 0870 0880 0890 0920 0930; do kinds+=("json-$c" "srt-$c"); done
kinds+=(text-0880 vtt-0880 verbose_json-0880 no-file bad-number page preflight no-route)
request_kind() {  # request_kind KIND BASE OUT
  local kind=$1 base=$2 out=$3
  case $kind in
    no-file) request "$base/inference" "$out" -F response_format=json ;;
    bad-number) request "$base/inference" "$out" -F file=@"$(clip 0880)" -F offset_t=soon ;;
    page) request "$base/" "$out" ;;
    no-route) request "$base/no/such/route" "$out" ;;
    preflight) request "$base/inference" "$out" -X OPTIONS -H "Origin: http://example.test" ;;
    *) request "$base/inference" "$out" -F file=@"$(clip "${kind#*-}")" \
      -F response_format="${kind%-*}" ;;
  esac
}

# Answers of each server of its own, with nothing in between.
direct() { echo "http://$1$under"; }

words_of_answer() { tr 'A-Z' 'a-z' <"$1" | grep -o "[a-z']*" | sort -u | tr '\n' ' '; }
serves_yes_no() {  # the server at host:port transcribes with the yes/no model
  request "$(direct "$1")/inference" "$work/probe" -F file=@"$(clip 0880)" -F response_format=text
  local words
  words=$(words_of_answer "$work/probe.body")
  [ "$(cut -d' ' -f1 "$work/probe.meta")" = 200 ] && [ -n "${words// /}" ] &&
    [ -z "$(echo "$words" | tr ' ' '\n' | grep -vxE 'yes|no|')" ]
}
serves_shipped() {
  request "$(direct "$1")/inference" "$work/probe" -F file=@"$(clip 0880)" -F response_format=text
  grep -q 'young man' "$work/probe.body"
}
every_server() {  # every_server PREDICATE: true when it holds for each server
  local s
  for s in "${servers[@]}"; do "$1" "$s" || { echo "# not so on $s" >&2; return 1; }; done
}

# --- the command line -------------------------------------------------------------------
# Invocations that the script refuses before it starts anything: status 2 and the fault named.
refusals=(
  "--servers 0|--servers needs a positive number"
  "--threads x|--threads needs a positive number"
  "--port 70000|bad --port"
  "--bogus|unknown option '--bogus'"
  "--servers|missing value for --servers"
  "--backends 10.0.0.2|bad backend '10.0.0.2'"
  "--backends 10.0.0.2:8081 --servers 2|--backends goes without --servers"
  "-- --port 9000|the cluster sets --port"
  "-- -t 4|the cluster sets -t"
)
refused_as() {  # refused_as ARGS EXPECTED
  local status
  # shellcheck disable=SC2086
  "$cluster_script" --server-binary "$server_binary" $1 >/dev/null 2>"$work/refusal"
  status=$?
  [ $status -eq 2 ] && grep -qF "cluster: $2" "$work/refusal"
}
for refusal in "${refusals[@]}"; do
  check "scripts/cluster ${refusal%%|*} is refused" refused_as "${refusal%%|*}" "${refusal#*|}"
done
# A model named on the hub is fetched once before the servers start: where the hub cannot be
# reached and the cache is empty, nothing starts, and the fetch's own line says why.
unfetched_refused() {
  local status
  HF_ENDPOINT=http://127.0.0.1:9 HF_HOME="$work/empty-hub-home" HF_HUB_CACHE= \
    HUGGINGFACE_HUB_CACHE= HF_HUB_OFFLINE= \
    "$cluster_script" --server-binary "$server_binary" --servers 2 --run-dir "$work/unfetched" \
    -- -m hf:facebook/wav2vec2-base-960h >/dev/null 2>"$work/refusal"
  status=$?
  [ $status -eq 2 ] &&
    grep -qF "cluster: cannot fetch hf:facebook/wav2vec2-base-960h (above); nothing was started" \
      "$work/refusal" &&
    grep -qF "http://127.0.0.1:9/facebook/wav2vec2-base-960h/resolve/main/config.json" \
      "$work/refusal" &&
    ! compgen -G "$work/unfetched/logs/server-*.log" >/dev/null
}
check "a cluster on a hub name that cannot be fetched is refused before anything starts" \
  unfetched_refused

# --- the cluster ------------------------------------------------------------------------
# The README lists the options as the script's own usage text gives them.
readme_options() {
  awk '/^## Serving many users/ { in_section = 1; next }
       /^## / { in_section = 0 }
       !in_section { next }
       /^```/ { if (open) open = 0; else { open = 1; tagged = ($0 != "```") } next }
       open && !tagged' "$source_dir/README.md"
}
usage_options() { "$cluster_script" --help | grep -v -e '^ *scripts/cluster' -e '^$' -e '^  -h'; }
check "the README lists the options of scripts/cluster --help" \
  diff <(readme_options) <(usage_options)

run_dir=$work/run
set -m  # the clusters get signals of their own, as when started from a terminal
# A second front on 127.0.0.1 serves these servers as backends further down: they take reloads
# addressed to its name, as the README asks of backends.
"${in_front[@]}" "$cluster_script" --servers "$server_count" --threads 1 "${netns_option[@]}" \
  --host "$front_host" --port "$front_port" --run-dir "$run_dir" --server-binary "$server_binary" \
  -- "${server_options[@]}" --allowed-host 127.0.0.1 >"$work/cluster.out" 2>&1 &
cluster_pid=$!
started+=("$cluster_pid")
set +m
supervisor=(supervisorctl -c "$run_dir/supervisord.conf")
server_pid() { "${supervisor[@]}" pid "server-$1" 2>/dev/null; }

wait_until() {  # wait_until SECONDS COMMAND...: polls until the command succeeds
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}
started_or_ended() {  # started_or_ended OUTPUT PID
  grep -q '^velmora cluster:' "$1" || ! kill -0 "$2" 2>/dev/null
}
wait_until 300 started_or_ended "$work/cluster.out" "$cluster_pid"
if ! grep -q '^velmora cluster:' "$work/cluster.out"; then
  cat "$work/cluster.out" >&2
  die "the cluster did not start"
fi
note "$(head -n 1 "$work/cluster.out")"

# --- metrics ----------------------------------------------------------------------------
# Each server is scraped on its own address, which the cluster prints and lists for
# Prometheus's file discovery; through the front, each scrape would reach another server.
metrics_path=/v1/tenant/metrics  # the request path's /:tenant filled with its name
printed_servers() {
  local k s
  for k in 1 2 3; do
    s=${servers[k - 1]}
    grep -qxF "server-$k at http://$s, its metrics at http://$s$metrics_path" "$work/cluster.out" ||
      return 1
  done
}
check "the cluster prints each server's address and where its metrics are" printed_servers
status_base=http://$front_host:$((front_port + 100))
targets_listed() {
  printf 'scrape_configs:\n  - job_name: velmora\n    file_sd_configs:\n      - files: [%s]\n' \
    "$run_dir/prometheus-targets.json" >"$work/prometheus.yml"
  promtool check config "$work/prometheus.yml" >"$work/promtool.out" 2>&1 || return 1
  /usr/bin/python3 - "$run_dir/prometheus-targets.json" "$metrics_path" "${status_base#http://}" \
    "${servers[@]}" <<'EOF'
import json, sys
groups = json.load(open(sys.argv[1]))
by_role = {g["labels"]["role"]: g for g in groups}
assert by_role["server"]["targets"] == sys.argv[4:], groups
assert by_role["server"]["labels"]["__metrics_path__"] == sys.argv[2], groups
assert by_role["front"]["targets"] == [sys.argv[3]], groups
EOF
}
check "... and lists them, and the front's own figures, as Prometheus targets" targets_listed
request "$(direct "${servers[0]}")/metrics" "$work/server-metrics"
request "$front/metrics" "$work/front-metrics"
metrics_only_at_servers() {
  grep -q '^200 text/plain' "$work/server-metrics.meta" &&
    grep -q '^velmora_requests_total' "$work/server-metrics.body" &&
    grep -q '^404 application/json' "$work/front-metrics.meta" &&
    grep -q '^{"error":"the front has no metrics' "$work/front-metrics.body"
}
check "a server answers its metrics, the front answers none" metrics_only_at_servers
(auth=() && request "$status_base/stub_status" "$work/stub-status")
check "the front's status port serves nginx's stub_status" \
  grep -q '^Active connections: [0-9]' "$work/stub-status.body"

is_descendant() {  # is_descendant PID ANCESTOR
  local p=$1
  while [ -n "$p" ] && [ "$p" -gt 1 ]; do
    [ "$p" = "$2" ] && return 0
    p=$(awk '{ print $4 }' "/proc/$p/stat" 2>/dev/null)
  done
  return 1
}
servers_descend() {
  local k
  for k in 1 2 3; do is_descendant "$(server_pid $k)" "$cluster_pid" || return 1; done
}
check "the servers are the cluster's descendants" servers_descend
if [ $mode = namespaces ]; then
  server_in_own_namespace() {
    local k
    for k in 1 2 3; do
      ip netns pids "$prefix-s$k" | grep -qx "$(server_pid $k)" || return 1
    done
  }
  check "each server runs on its own test host" server_in_own_namespace
fi

# Reference answers: what a server says to each kind on its own (the servers are alike; each
# takes a share), and the page of each, which shows its port.
mkdir -p "$work/ref" "$work/load"
for k in 1 2 3; do
  (
    for ((i = k - 1; i < ${#kinds[@]}; i += 3)); do
      request_kind "${kinds[i]}" "$(direct "${servers[k - 1]}")" "$work/ref/${kinds[i]}"
    done
    request_kind page "$(direct "${servers[k - 1]}")" "$work/ref/page-$k"
  ) &
  workers+=($!)
done
wait "${workers[@]}"

same_answer() {  # same_answer OUT OUT: status, body and header fields alike
  same_refusal "$1" "$2" && cmp -s "$1.head" "$2.head"
}
# A reload's answer is the front's own, made of every server's: nginx names itself in Server.
same_reload_answer() {  # same_reload_answer OUT OUT: as same_answer, but for Server
  same_refusal "$1" "$2" &&
    diff <(grep -vi '^server:' "$1.head") <(grep -vi '^server:' "$2.head") >/dev/null
}
same_refusal() {  # same_refusal OUT OUT: status, content type and body alike
  cmp -s "$1.meta" "$2.meta" && cmp -s "$1.body" "$2.body"
}
answered_right() {  # answered_right OUT KIND
  local out=$1 kind=$2 k
  [ -s "$out.meta" ] || return 1
  if [ "$kind" = page ]; then
    for k in 1 2 3; do
      same_answer "$out" "$work/ref/page-$k" && return 0
    done
    return 1
  fi
  same_answer "$out" "$work/ref/$kind"
}
references_hold() {  # the references are real answers, not failures of their own
  grep -q '^200 application/json' "$work/ref/json-0880.meta" &&
    grep -q '"text"' "$work/ref/json-0880.body" && grep -q -- '-->' "$work/ref/srt-0930.body" &&
    grep -q '^500 ' "$work/ref/bad-number.meta" && grep -q "no 'file' field" "$work/ref/no-file.body" &&
    grep -q '^404 ' "$work/ref/no-route.meta" && grep -qi '^access-control-allow-origin:' "$work/ref/json-0880.head"
}
check "the reference answers are the server's real answers" references_hold

# --- live sessions ----------------------------------------------------------------------
# Live transcription through the front: WebSocket sessions, each tunnelled to one server for
# its whole life. Three held at once land on the three servers (each logs a line a session;
# with -t 1 a server takes one session at a time), each hears the clip's words, and a fourth
# meanwhile finds every server full and gets a server's refusal through the front.
live_sessions_on() { grep -ci 'live session.*began' "$run_dir/logs/server-$1.log"; }
live_before=()
for k in 1 2 3; do live_before+=("$(live_sessions_on $k)"); done
ws_front=ws://$front_host:$front_port$under/live
"${in_client[@]}" "$live_python" "$source_dir/tests/e2e/cluster/live_sessions.py" "$ws_front" \
  "$(clip 0880)" 3 cluster-test-key --one-more >"$work/live.out" 2>"$work/live.err"
note "live sessions through the front: $(tr '\n' ' ' <"$work/live.out")" \
  "$(tail -n 1 "$work/live.err")"
reference_words=$(sed -n 's/^<s> \(.*\) <\/s> (.*-0880)$/\1/p' "$librivox/transcription" |
  tr ' ' '\n' | sort -u)
hears_the_clip() {  # hears_the_clip TEXT: half of the clip's words or more
  local heard
  heard=$(grep -o "[a-z']*" <<<"$1" | sort -u)
  [ $(($(comm -12 <(echo "$reference_words") <(echo "$heard") | wc -l) * 2)) -ge \
    "$(echo "$reference_words" | wc -l)" ]
}
sessions_hear_the_clip() {  # each session closed normally after the clip's words
  local number close text count=0
  while IFS=$'\t' read -r number close _ text; do
    [[ $number =~ ^[0-9]+$ ]] || continue
    [ "$close" = 1000 ] && hears_the_clip "$text" || return 1
    count=$((count + 1))
  done <"$work/live.out"
  [ $count -eq 3 ]
}
check "three live sessions through the front each get the clip's words" sessions_hear_the_clip
key_by_subprotocol() {  # session 2 sent its key as a subprotocol
  [ "$(awk -F '\t' '$1 == 2 { print $3 }' "$work/live.out")" = velmora-live ]
}
check "... the key sent as a subprotocol too, as a browser sends it" key_by_subprotocol
one_each() {
  local k
  for k in 1 2 3; do
    [ "$(live_sessions_on $k)" -eq $((live_before[k - 1] + 1)) ] || return 1
  done
}
check "the three sessions held at once were on the three servers" wait_until 10 one_each
check "a session past every server's limit gets a server's 503 through the front" \
  grep -qx 'one more: 503' "$work/live.out"
request "$front/live" "$work/live-plain-front"
request "$(direct "${servers[0]}")/live" "$work/live-plain-direct"
plain_get_refused() {
  grep -q '^426 ' "$work/live-plain-front.meta" &&
    same_answer "$work/live-plain-front" "$work/live-plain-direct"
}
check "a plain GET of the live route is answered through the front as by a server" \
  plain_get_refused

# --- a concurrent mixed load, one server killed in the middle ---------------------------
load=()
for _ in 1 2; do load+=("${kinds[@]}"); done
clients=8
workers=()
for ((w = 0; w < clients; w++)); do
  (
    for ((i = w; i < ${#load[@]}; i += clients)); do
      request_kind "${load[i]}" "$front" "$work/load/$i"
    done
  ) &
  workers+=($!)
done
answers_in() { [ "$(find "$work/load" -name '*.meta' -size +0 | wc -l)" -ge "$1" ]; }
wait_until 600 answers_in $((${#load[@]} / 4))
killed=$(server_pid 2)
errors_before=$(wc -l <"$run_dir/logs/nginx-error.log")
kill -KILL "$killed"
answers_so_far=$(find "$work/load" -name '*.meta' -size +0 | wc -l)
note "server 2 (pid $killed) killed with SIGKILL after $answers_so_far of ${#load[@]} answers"
healthy_at() {  # healthy_at HOST:PORT: the server's health route says it serves
  request "$(direct "$1")/health" "$work/probe-health" &&
    [ "$(cat "$work/probe-health.meta")" = "200 application/json" ] &&
    grep -q '^{"status":"ok"[,}]' "$work/probe-health.body"
}
back_again() {
  local pid
  pid=$(server_pid 2)
  [[ $pid =~ ^[0-9]+$ ]] && [ "$pid" != "$killed" ] && [ "$pid" != 0 ] &&
    healthy_at "${servers[1]}"
}
killed_at=$SECONDS
check "the killed server is back within seconds" wait_until 30 back_again
note "server 2 answered again $((SECONDS - killed_at)) s after the kill"
wait "${workers[@]}"
wrong=0
for ((i = 0; i < ${#load[@]}; i++)); do
  if ! answered_right "$work/load/$i" "${load[i]}"; then
    wrong=$((wrong + 1))
    note "request $i (${load[i]}): $(cat "$work/load/$i.meta" 2>/dev/null)" \
      "$(head -c 200 "$work/load/$i.body" 2>/dev/null)"
  fi
done
check "every request of the load answered as a single server answers it ($wrong of ${#load[@]} not)" \
  [ $wrong -eq 0 ]
front_saw_the_kill() {
  tail -n +$((errors_before + 1)) "$run_dir/logs/nginx-error.log" |
    grep -q "upstream: \"http://${servers[1]}"
}
check "the front met the killed server's failure during the load" front_saw_the_kill
# The front's own figures count it: failed tries of a server, requests tried again elsewhere,
# and every server in the rotation again, in Prometheus's format.
front_counted_the_kill() {
  (auth=() && request "$status_base/metrics" "$work/front-figures")
  local body=$work/front-figures.body k
  promtool check metrics <"$body" >/dev/null 2>&1 &&
    awk '$1 == "velmora_front_upstream_failures_total" && $2 >= 1 { f = 1 }
         $1 == "velmora_front_retries_total" && $2 >= 1 { r = 1 }
         $1 ~ /^velmora_front_requests_total\{status="200"\}/ && $2 >= 10 { a = 1 }
         END { exit !(f && r && a) }' "$body" || return 1
  for k in 1 2 3; do
    grep -qxF "velmora_front_server_up{server=\"${servers[k - 1]}\"} 1" "$body" || return 1
  done
}
check "the front's own metrics count the failed tries and retries" wait_until 30 front_counted_the_kill

# The page names the port of the server that made it: the restarted server takes requests.
rejoined() {
  local i
  for i in $(seq 1 12); do
    request "$front/" "$work/page"
    grep -q "${servers[1]##*:}" "$work/page.body" && return 0
  done
  return 1
}
check "the restarted server takes requests from the front again" wait_until 20 rejoined
crash_printed() {
  grep -q "^cluster: server-2 ended unexpectedly (terminated by SIGKILL); .*logs/server-2.log" \
    "$work/cluster.out"
}
check "the killed server's end is printed on the cluster's terminal" wait_until 15 crash_printed

# --- the request log --------------------------------------------------------------------
# The front logs each request with the servers' fields and, after them, the server it went to,
# that one's status and time. The request's id, the client's own X-Request-Id or one that the
# front makes, reaches the server: the answer carries it, and the server's line has it too.
iso_time='[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}'
client_address=127.0.0.1
[ $mode = loopback ] || client_address=$subnet.20
id_cases=(
  "cluster-test-7f3a|the client's request id"
  "|a request id that the front makes"
)
front_line() {  # front_line ID: the front's line of a transcription under ID
  grep -E "^${iso_time}[^ ]* id=$1 client=$client_address POST $under/inference status=200 " \
    "$run_dir/logs/nginx-access.log"
}
server_line() {  # server_line ID K: server K's line of it
  grep -E "^$iso_time\.[0-9]{3}Z id=$1 client=$front_host POST $under/inference status=200 " \
    "$run_dir/logs/server-$2.log" |
    grep -E ' bytes=[0-9]+ time=[0-9.]+s outcome=ok wait=[0-9.]+s decode=[0-9.]+s audio=2\.990s rtf=[0-9.]+$'
}
upstream_fields=' bytes=[0-9]+ time=[0-9.]+s upstream="([0-9.]+:[0-9]+)" upstream_status="200"'
upstream_fields+=' upstream_time="[0-9.]+"$'
# logged_alike ID: a transcription sent with ID (none when empty) through the front, logged by
# the front and by the server that made it under the same id.
logged_alike() {
  local sent=$1 out=$work/logged-$1 header=() id line upstream k
  [ -z "$sent" ] || header=(-H "X-Request-Id: $sent")
  # The query stays out of the logs: it may carry what does not belong there.
  request "$front/inference?tag=private" "$out" "${header[@]}" -F file=@"$(clip 0880)" \
    -F response_format=json
  id=$(tr -d '\r' <"$out.raw-head" | sed -n 's/^[Xx]-[Rr]equest-[Ii]d: //p')
  if [ -n "$sent" ]; then
    [ "$id" = "$sent" ] || return 1
  else
    [[ $id =~ ^[0-9a-f]{32}$ ]] || return 1
  fi
  wait_until 10 front_line "$id" >/dev/null || return 1
  line=$(front_line "$id")
  note "the front's line: $line"
  [[ $line =~ $upstream_fields ]] || return 1
  upstream=${BASH_REMATCH[1]}
  for k in 1 2 3; do
    [ "${servers[k - 1]}" = "$upstream" ] && wait_until 10 server_line "$id" $k >/dev/null &&
      return 0
  done
  return 1
}
for id_case in "${id_cases[@]}"; do
  check "the front and the server log a transcription under $(cut -d'|' -f2 <<<"$id_case")" \
    logged_alike "${id_case%%|*}"
done

# The front's own refusals are those of a server: a body past the upload limit (refused
# before it reaches a server), a request without the key (refused by the servers).
head -c $(((upload_mb + 1) * 1024 * 1024)) /dev/zero >"$work/too-large.wav"
errors_before=$(wc -l <"$run_dir/logs/nginx-error.log")
request "$front/inference" "$work/too-large-front" -F file=@"$work/too-large.wav"
request "$(direct "${servers[0]}")/inference" "$work/too-large-direct" -F file=@"$work/too-large.wav"
note "a body past the upload limit: $(cat "$work/too-large-front.meta" "$work/too-large-front.body")"
refused_at_front() {
  tail -n +$((errors_before + 1)) "$run_dir/logs/nginx-error.log" |
    grep -q 'client intended to send too large body'
}
check "a body past the upload limit is refused by the front itself" refused_at_front
check "... as a server refuses it" same_refusal "$work/too-large-front" "$work/too-large-direct"
(auth=() && request "$front/inference" "$work/no-key-front" -F file=@"$(clip 0880)")
(auth=() && request "$(direct "${servers[0]}")/inference" "$work/no-key-direct" -F file=@"$(clip 0880)")
note "a request without the key: $(cat "$work/no-key-front.meta" "$work/no-key-front.body")"
refused_for_the_key() {  # refused_for_the_key HOW OUT REFERENCE: 401 as a server gives it
  grep -q '^401 ' "$2.meta" && grep -qi '^www-authenticate: bearer' "$2.head" && "$1" "$2" "$3"
}
check "a request without the key gets the servers' refusal through the front" \
  refused_for_the_key same_answer "$work/no-key-front" "$work/no-key-direct"
(auth=() && request "$front/load" "$work/no-key-reload" -F model="$work/yes-no.bin")
(auth=() && request "$(direct "${servers[0]}")/load" "$work/no-key-reload-direct" \
  -F model="$work/yes-no.bin")
check "a reload without the key is refused as a server refuses it" \
  refused_for_the_key same_reload_answer "$work/no-key-reload" "$work/no-key-reload-direct"

# Streamed answers pass as they are written: the same events as from a server of its own,
# and a client that leaves a long one stops its run on the server that has it.
request "$(direct "${servers[0]}")/inference" "$work/stream-direct" -F file=@"$(clip 0880)" -F stream=true
request "$front/inference" "$work/stream-front" -F file=@"$(clip 0880)" -F stream=true
# The comment lines that fill pauses come as the timing of each run has it.
events_of() { grep -E '^(event|data|id):' "$1"; }
events_alike() {
  grep -q ' text/event-stream' "$1.meta" && cmp -s "$1.meta" "$2.meta" &&
    grep -q '^data: ' "$1.body" &&
    diff <(events_of "$1.body") <(events_of "$2.body") >/dev/null
}
check "a streamed answer through the front holds a server's events" \
  events_alike "$work/stream-front" "$work/stream-direct"
stopped_before=$(cat "$run_dir"/logs/server-*.log | grep -c 'client has gone')
"${in_client[@]}" curl -sN --max-time 3 "${auth[@]}" -o /dev/null "$front/inference" \
  -F file=@"$(long_recording)" -F stream=true
run_stopped() {
  [ "$(cat "$run_dir"/logs/server-*.log | grep -c 'client has gone')" -gt "$stopped_before" ]
}
check "a client that leaves a stream through the front stops its run" wait_until 30 run_stopped

# A header too large for any server ends at the front, answered as a server answers it.
big_header="X-Padding: $(head -c 20000 /dev/zero | tr '\0' a)"
request "$front/" "$work/big-front" -H "$big_header"
request "$(direct "${servers[0]}")/" "$work/big-direct" -H "$big_header"
check "an oversized header is refused by the front as by a server" \
  same_refusal "$work/big-front" "$work/big-direct"

# A server that supervisorctl stops drains as it does on its own: the long transcription that it
# has in hand is answered in full, as supervisord waits for the drain (stopwaitsecs).
engine_runs_on() { grep -c 'system_info: ' "$run_dir/logs/server-$1.log"; }
runs_before=$(engine_runs_on 1)
request "$(direct "${servers[0]}")/inference" "$work/stopped-long" -F file=@"$(long_recording)" \
  -F response_format=text &
long_request=$!
transcribing_on_1() { [ "$(engine_runs_on 1)" -gt "$runs_before" ]; }
wait_until 60 transcribing_on_1
"${supervisor[@]}" stop server-1 >/dev/null
wait "$long_request"
last_clip_words=$(sed -n 's/^<s> \(.*\) <\/s> (.*-0930)$/\1/p' "$librivox/transcription" |
  tr ' ' '\n' | sort -u)
answered_to_the_end() {  # the answer holds half of the last clip's words or more
  local heard
  grep -q '^200 ' "$work/stopped-long.meta" || return 1
  heard=$(grep -o "[a-z']*" "$work/stopped-long.body" | sort -u)
  [ $(($(comm -12 <(echo "$last_clip_words") <(echo "$heard") | wc -l) * 2)) -ge \
    "$(echo "$last_clip_words" | wc -l)" ]
}
check "supervisorctl stop lets a server finish the long transcription it holds" answered_to_the_end
"${supervisor[@]}" start server-1 >/dev/null

# With every server down the front says so itself.
"${supervisor[@]}" stop all >/dev/null
request "$front/inference" "$work/none-up" -F file=@"$(clip 0880)"
no_server_answer() {
  [ "$(cat "$work/none-up.meta")" = "502 application/json" ] &&
    [ "$(cat "$work/none-up.body")" = '{"error":"no server could take the request"}' ]
}
check "with every server down the front answers a JSON error" no_server_answer
"${supervisor[@]}" start all >/dev/null
all_up() { every_server serves_shipped 2>/dev/null; }
wait_until 60 all_up

# --- reloads ----------------------------------------------------------------------------
# The first reload waits for a transcription on server 1 (a stream whose client leaves after
# a few seconds); one more reload meanwhile is refused, as the front runs one at a time.
"${in_client[@]}" curl -sN --max-time 5 "${auth[@]}" -o /dev/null \
  "$(direct "${servers[0]}")/inference" -F file=@"$(long_recording)" -F stream=true &
holder=$!
sleep 1
request "$front/load" "$work/reload" -F model="$work/yes-no.bin" &
first_reload=$!
sleep 1
request "$front/load" "$work/reload-meanwhile" -F model="$work/yes-no.bin"
wait "$holder" "$first_reload"
refused_meanwhile() {
  [ "$(cat "$work/reload-meanwhile.meta")" = "503 application/json" ] &&
    [ "$(cat "$work/reload-meanwhile.body")" = '{"error":"another reload is running"}' ]
}
check "a reload while another runs is refused" refused_meanwhile
loaded_as_one_server() {  # the answer of a single server's successful reload
  [ "$(cat "$1.meta")" = "200 application/text" ] && [ "$(cat "$1.body")" = "Load was successful!" ]
}
# A server's own answer to the same reload, which changes nothing now, with its header fields.
request "$(direct "${servers[0]}")/load" "$work/reload-direct" -F model="$work/yes-no.bin"
reload_answered_alike() {
  loaded_as_one_server "$work/reload" && same_reload_answer "$work/reload" "$work/reload-direct"
}
check "a reload through the front answers as a single server does" reload_answered_alike
check "each server answers with the model of the reload" every_server serves_yes_no

restarted=$(server_pid 3)
kill -KILL "$restarted"
third_back() {
  [ "$(server_pid 3)" != "$restarted" ] && healthy_at "${servers[2]}"
}
wait_until 30 third_back
check "a server restarted after the reload starts with its model" serves_yes_no "${servers[2]}"

names_every_server() {  # the failed reload's answer names each server
  local s
  grep -q '^200 application/json' "$1.meta" || return 1
  for s in "${servers[@]}"; do grep -qF "$s" "$1.body" || return 1; done
  grep -q '^{"error":"' "$1.body"
}
for bad in broken missing; do
  request "$front/load" "$work/reload-$bad" -F model="$work/$bad.bin"
  note "reload with the $bad model: $(cat "$work/reload-$bad.body")"
  check "a reload with the $bad model is refused naming every server" \
    names_every_server "$work/reload-$bad"
  check "after it, every server still serves the model it had" every_server serves_yes_no
done

# One server down: the others load the shipped model, then go back, so that one model is
# served; the failed server comes back with it too.
"${supervisor[@]}" stop server-1 >/dev/null
request "$front/load" "$work/reload-partial" -F model="$source_dir/models/quav-base.en.bin"
note "reload with server 1 stopped: $(cat "$work/reload-partial.body")"
partial_named() {
  local body=$work/reload-partial.body
  grep -qF "${servers[0]} (" "$body" && ! grep -qF "${servers[1]} (" "$body" &&
    ! grep -qF "${servers[2]} (" "$body" && grep -q 'went back' "$body"
}
check "a reload that fails on one server names only that one" partial_named
"${supervisor[@]}" start server-1 >/dev/null
check "after it, every server serves the model it had" every_server serves_yes_no

# A server that ends before it answered a transcription with the model of the last reload
# comes back with the model before it, as a model that passed the proof and kills the
# recogniser would otherwise crash it again and again; the cluster says so. Here the reload
# is of the shipped model, and the end a SIGKILL during server 2's first transcription after
# it.
request "$front/load" "$work/reload-then-end" -F model="$source_dir/models/quav-base.en.bin"
engine_runs_on_2() { grep -c 'system_info: ' "$run_dir/logs/server-2.log"; }
runs_before=$(engine_runs_on_2)
"${in_client[@]}" curl -s --max-time 120 "${auth[@]}" -o /dev/null \
  "$(direct "${servers[1]}")/inference" -F file=@"$(long_recording)" &
ended_run=$!
transcribing_on_2() { [ "$(engine_runs_on_2)" -gt "$runs_before" ]; }
wait_until 60 transcribing_on_2
ended=$(server_pid 2)
kill -KILL "$ended"
wait "$ended_run"
second_back() { [ "$(server_pid 2)" != "$ended" ] && healthy_at "${servers[1]}"; }
wait_until 30 second_back
check "a reload to the shipped model succeeds" loaded_as_one_server "$work/reload-then-end"
check "a server killed during its first transcription after it comes back with the model before" \
  serves_yes_no "${servers[1]}"
said_so() {
  local line="server-2 ended before it answered a transcription with $source_dir/models/quav-base.en.bin"
  grep -qF "cluster: $line" "$work/cluster.out" && grep -qF "$line" "$run_dir/logs/reloads.log"
}
check "... and the cluster says so on its terminal and in its reloads' log" wait_until 10 said_so

# The model's path as a file part of the form, which a server reads as well as a field.
printf '%s' "$source_dir/models/quav-base.en.bin" >"$work/model-path"
request "$front/load" "$work/reload-back" -F "model=@$work/model-path;filename=model.txt"
check "a reload back to the shipped model, as a file part, succeeds" \
  loaded_as_one_server "$work/reload-back"
check "... and reaches every server" every_server serves_shipped
restarted=$(server_pid 1)
kill -KILL "$restarted"
first_back() {
  [ "$(server_pid 1)" != "$restarted" ] && healthy_at "${servers[0]}"
}
wait_until 30 first_back
check "a server restarted after it starts with the shipped model" serves_shipped "${servers[0]}"

# The operations routes through the front: health without the key, and a reload that another
# site's page sends through a visitor's browser refused as a server refuses it, while the
# front's own page may reload.
(auth=() && request "$front/health" "$work/health")
healthy() {
  [ "$(cat "$work/health.meta")" = "200 application/json" ] &&
    grep -q '^{"status":"ok"[,}]' "$work/health.body"
}
check "health answers through the front, without the key" healthy
for to in "$front" "$(direct "${servers[0]}")"; do
  request "$to/load" "$work/cross-$([ "$to" = "$front" ] && echo front || echo direct)" \
    -H "Origin: http://elsewhere.test" -F model="$work/yes-no.bin"
done
refused_cross() {
  grep -q '^403 application/json' "$work/cross-front.meta" &&
    same_refusal "$work/cross-front" "$work/cross-direct"
}
check "a reload from another site's page is refused through the front as by a server" \
  refused_cross
check "... and leaves every server with its model" every_server serves_shipped
request "$front/load" "$work/same-origin" -H "Origin: http://$front_host:$front_port" \
  -F model="$source_dir/models/quav-base.en.bin"
check "a reload from the front's own page succeeds" loaded_as_one_server "$work/same-origin"

# --- the front alone, for servers that run elsewhere ------------------------------------
backends_list=$(IFS=,; echo "${servers[*]}")
front2_port=$((front_port + 10))
set -m
"${in_client[@]}" "$cluster_script" --backends "$backends_list" --host 127.0.0.1 \
  --port "$front2_port" --run-dir "$work/run2" -- -m models/quav-base.en.bin "${server_options[@]}" \
  >"$work/front2.out" 2>&1 &
front2_pid=$!
started+=("$front2_pid")
set +m
wait_until 60 started_or_ended "$work/front2.out" "$front2_pid"
prints_config() {
  local s
  grep -q 'upstream velmora_servers' "$work/front2.out" || return 1
  for s in "${servers[@]}"; do grep -q "server $s " "$work/front2.out" || return 1; done
}
check "the front for servers elsewhere prints its nginx configuration" prints_config
request_kind json-0930 "http://127.0.0.1:$front2_port$under" "$work/front2-answer"
check "the front for servers elsewhere answers as a single server" \
  answered_right "$work/front2-answer" json-0930
request "http://127.0.0.1:$front2_port$under/load" "$work/front2-reload" -F model="$work/yes-no.bin"
check "a reload through it reaches every server" every_server serves_yes_no
front2_nginx=$(cat "$work/run2/nginx.pid")
kill -INT -- -"$front2_pid"  # Ctrl-C: to the whole foreground group, nginx included
front2_gone() { ! kill -0 "$front2_pid" 2>/dev/null && ! kill -0 "$front2_nginx" 2>/dev/null; }
check "Ctrl-C stops that front and its nginx" wait_until 30 front2_gone

# --- a server that hangs ----------------------------------------------------------------
# A cluster of four servers, and a front for four servers that the test runs itself
# (--backends), on the client's host, each under a steady load of the short clip from three
# clients. Then one server of each is stopped with SIGSTOP: it still takes connections, but
# answers nothing. The servers take 3 s of audio at most (--max-duration), which the fronts
# wait for 13 s at most. The cluster's health checks take its stopped server out of the
# rotation, kill it and have it started again; the other front takes its stopped backend out
# until it answers again, after SIGCONT.
hung_options=("${server_options[@]}" --max-duration 3)
hung_port=$((front_port + 30)) backends_port=$((front_port + 40))
hung_front=http://127.0.0.1:$hung_port$under backends_front=http://127.0.0.1:$backends_port$under
set -m
"${in_client[@]}" "$cluster_script" --servers 4 --threads 1 --port "$hung_port" \
  --run-dir "$work/run3" --server-binary "$server_binary" -- "${hung_options[@]}" \
  >"$work/hung.out" 2>&1 &
hung_pid=$!
started+=("$hung_pid")
set +m
hung_supervisor=(supervisorctl -c "$work/run3/supervisord.conf")
backend_pids=() backend_list=
for k in 1 2 3 4; do
  "${in_client[@]}" "$server_binary" --host 127.0.0.1 --port $((backends_port + k)) -t 1 \
    "${hung_options[@]}" >"$work/backend-$k.log" 2>&1 &
  backend_pids+=($!)
  test_servers+=($!)
  backend_list+=${backend_list:+,}127.0.0.1:$((backends_port + k))
done
backends_up() {
  local k
  for k in 1 2 3 4; do healthy_at "127.0.0.1:$((backends_port + k))" || return 1; done
}
wait_until 60 backends_up || die "the test's own servers did not start"
set -m
"${in_client[@]}" "$cluster_script" --backends "$backend_list" --host 127.0.0.1 \
  --port "$backends_port" --run-dir "$work/run4" -- "${hung_options[@]}" \
  >"$work/backends.out" 2>&1 &
backends_pid=$!
started+=("$backends_pid")
set +m
wait_until 120 started_or_ended "$work/hung.out" "$hung_pid"
wait_until 60 started_or_ended "$work/backends.out" "$backends_pid"
for out in hung backends; do
  grep -q '^velmora cluster:' "$work/$out.out" ||
    { cat "$work/$out.out" >&2; die "the front for $out did not start"; }
done
check "the front waits as long as a transcription within --max-duration may take, not an hour" \
  grep -q '^    proxy_read_timeout 13s;$' "$work/run3/front.conf"

# steady_load URL DIR: three clients send the short clip one request after another until
# DIR/stop appears; DIR/times gets "began ended name" a request, in microseconds.
steady_load() {
  local url=$1 dir=$2 c
  mkdir -p "$dir"
  for c in 1 2 3; do
    (
      i=0
      until [ -e "$dir/stop" ]; do
        i=$((i + 1))
        began=${EPOCHREALTIME//[.,]/}
        request_kind json-0880 "$url" "$dir/$c-$i"
        echo "$began ${EPOCHREALTIME//[.,]/} $c-$i" >>"$dir/times"
      done
    ) &
    workers+=($!)
  done
}
workers=()
steady_load "$hung_front" "$work/hung-load"
steady_load "$backends_front" "$work/backends-load"
answered_in() { [ "$(cat "$1/times" 2>/dev/null | wc -l)" -ge 3 ]; }
wait_until 60 answered_in "$work/hung-load"
wait_until 60 answered_in "$work/backends-load"
hung_server=$("${hung_supervisor[@]}" pid server-2)
kill -STOP "$hung_server" "${backend_pids[1]}"
stopped_at=${EPOCHREALTIME//[.,]/}
note "server 2 of the cluster (pid $hung_server) and backend 2 stopped with SIGSTOP"
late_answers() {  # late_answers DIR: two requests begun 15 s after the stop or later are over
  [ "$(awk -v from=$((stopped_at + 15000000)) '$1 >= from' "$1/times" | wc -l)" -ge 2 ]
}
both_late() { late_answers "$work/hung-load" && late_answers "$work/backends-load"; }
sleep 15
wait_until 60 both_late
touch "$work/hung-load/stop" "$work/backends-load/stop"
wait "${workers[@]}"

# held_up DIR: no request waited longer than 15 s and its own transcription (5 s, many times
# what the clip takes), and every one that began 15 s after the stop or later was answered
# right, two or more.
hang_limit_us=20000000
held_up() {
  local began ended name late=0 longest=0
  while read -r began ended name; do
    [ $((ended - began)) -le $longest ] || longest=$((ended - began))
    if [ $((ended - began)) -gt $hang_limit_us ]; then
      note "request $name took $(((ended - began) / 1000)) ms"
      return 1
    fi
    [ "$began" -ge $((stopped_at + 15000000)) ] || continue
    if ! answered_right "$1/$name" json-0880; then
      note "request $name: $(cat "$1/$name.meta")"
      return 1
    fi
    late=$((late + 1))
  done <"$1/times"
  note "$(wc -l <"$1/times") requests, the longest $((longest / 1000)) ms;" \
    "$late begun 15 s after the stop or later"
  [ $late -ge 2 ]
}
check "with a cluster's server hung, requests through its front are answered right again" \
  held_up "$work/hung-load"
check "with a backend hung, requests through the front are answered right again" \
  held_up "$work/backends-load"

page_from() {  # page_from URL PORT: a dozen pages through a front include one of that server
  local i
  for i in $(seq 1 12); do
    request "$1/" "$work/page-from"
    grep -q "$2" "$work/page-from.body" && return 0
  done
  return 1
}
replaced() {
  local pid
  pid=$("${hung_supervisor[@]}" pid server-2)
  [[ $pid =~ ^[1-9][0-9]*$ ]] && [ "$pid" != "$hung_server" ] &&
    grep -q "^cluster: server-2 (127.0.0.1:$((hung_port + 2))) did not answer .* out of the" \
      "$work/hung.out" &&
    grep -q "^cluster: server-2 (pid $hung_server) killed" "$work/hung.out" &&
    page_from "$hung_front" $((hung_port + 2))
}
check "the hung server was killed and replaced, and takes requests again" wait_until 30 replaced
kill -CONT "${backend_pids[1]}"
backend_back() {
  grep -q "^cluster: 127.0.0.1:$((backends_port + 2)) did not answer .* out of the rotation" \
    "$work/backends.out" &&
    grep -q "^cluster: 127.0.0.1:$((backends_port + 2)) answers its health checks again" \
      "$work/backends.out" &&
    page_from "$backends_front" $((backends_port + 2))
}
check "the hung backend was out of the rotation, and is back in it once it answers" \
  wait_until 30 backend_back
kill -TERM "$hung_pid" "$backends_pid" "${backend_pids[@]}"
hung_gone() {
  local pid
  for pid in "$hung_pid" "$backends_pid" "${backend_pids[@]}"; do
    kill -0 "$pid" 2>/dev/null && return 1
  done
  return 0
}
wait_until 60 hung_gone || note "the clusters of the hung servers took long to stop"

# --- one server without a waiting room, as an ordinary user -----------------------------
# A cluster of one server whose engine queue takes nobody (--max-queue 0), run as the user
# nobody when the test is root, in a new run folder: the server's "busy" answer passes
# through the front as it is, and stopping removes the run folder.
user_tmp=$work/user-tmp
mkdir "$user_tmp"
as_user=()
user_tree=$source_dir
user_server_binary=$server_binary
if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1 && command -v setpriv >/dev/null; then
  chown nobody "$user_tmp"
  as_user=(setpriv --reuid nobody --regid nogroup --clear-groups)
  # The user nobody may not enter the checkout (a clone in a 0700 folder, as under /root): its
  # cluster runs from copies of what it needs, in a tree of the test's own folder.
  user_tree=$work/user-tree
  mkdir -p "$user_tree/scripts" "$user_tree/models" "$user_tree/bin"
  cp "$cluster_script" "$source_dir"/scripts/cluster-{reload.js,watch} "$user_tree/scripts/"
  cp "$source_dir/models/quav-base.en.bin" "$user_tree/models/"
  cp "$server_binary" "$(dirname "$server_binary")/velmora-model-check" "$user_tree/bin/"
  chmod -R a+rX "$user_tree"
  user_server_binary=$user_tree/bin/$(basename "$server_binary")
else
  note "not root, or no user nobody: the cluster runs as this test's user"
fi
user_port=$((front_port + 20))
set -m
(cd "$user_tree" && exec "${in_client[@]}" env TMPDIR="$user_tmp" HOME="$user_tmp" "${as_user[@]}" \
  "$user_tree/scripts/cluster" --servers 1 --threads 1 --port "$user_port" \
  --server-binary "$user_server_binary" \
  -- "${server_options[@]}" --max-queue 0 >"$work/user.out" 2>&1) &
user_pid=$!
started+=("$user_pid")
set +m
wait_until 120 started_or_ended "$work/user.out" "$user_pid"
user_run=$(sed -n 's/^run folder: \([^;]*\);.*/\1/p' "$work/user.out")
user_pids=("$(cat "$user_run/supervisord.pid" 2>/dev/null)" "$(cat "$user_run/nginx.pid" 2>/dev/null)")
user_front=http://127.0.0.1:$user_port$under
user_server=127.0.0.1:$((user_port + 1))
request_kind json-0880 "$user_front" "$work/user-answer"
runs_in_new_folder() {
  local owner=${as_user[0]:+nobody}
  owner=${owner:-$(id -un)}
  [[ $user_run == "$user_tmp/"* ]] && [ "$(stat -c %U "$user_run")" = "$owner" ] &&
    [ "$(ps -o user= -p "${user_pids[0]}")" = "$owner" ] &&
    [ "$(ps -o user= -p "${user_pids[1]}")" = "$owner" ] &&
    answered_right "$work/user-answer" json-0880
}
whose=this
[ ${#as_user[@]} -eq 0 ] || whose="the user nobody's"
check "$whose cluster runs and answers, its files in a new run folder" runs_in_new_folder
# The engine held by a stream whose client leaves after a few seconds, and one request waiting
# for it (a server lets one wait beside a stream), as long, so that the stream does not pause
# for it, and gone as soon: meanwhile the server refuses the next transcription, and the front
# passes the refusal on.
"${in_client[@]}" curl -sN --max-time 5 "${auth[@]}" -o /dev/null "http://$user_server$under/inference" \
  -F file=@"$(long_recording)" -F stream=true &
holder=$!
sleep 1
request "http://$user_server$under/inference" "$work/busy-waiter" --max-time 5 \
  -F file=@"$(long_recording)" &
waiter=$!
sleep 1
request "$user_front/inference" "$work/busy-front" -F file=@"$(clip 0880)"
request "http://$user_server$under/inference" "$work/busy-direct" -F file=@"$(clip 0880)"
wait "$holder" "$waiter"
busy_passed() {
  grep -q '^503 ' "$work/busy-front.meta" && grep -qi '^retry-after:' "$work/busy-front.head" &&
    same_answer "$work/busy-front" "$work/busy-direct"
}
check "a busy server's refusal passes through the front unchanged" busy_passed
kill -TERM "$user_pid"
user_gone() {
  local pid
  ! kill -0 "$user_pid" 2>/dev/null || return 1
  for pid in "${user_pids[@]}"; do kill -0 "$pid" 2>/dev/null && return 1; done
  return 0
}
# What is left of the run folder: its logs, where the cluster says at the end, the server's
# request log among them.
only_logs_left() {
  [ "$(ls -A "$user_run")" = logs ] &&
    grep -qx "cluster: stopped; the logs are kept in $user_run/logs" "$work/user.out" &&
    [ -s "$user_run/logs/nginx-access.log" ] && [ -s "$user_run/logs/supervisord.log" ] &&
    grep -q " POST $under/inference status=200 " "$user_run/logs/server-1.log"
}
check "SIGTERM stops it" wait_until 30 user_gone
check "... and of its run folder only the logs are left, where it says" only_logs_left

# --- stopping ---------------------------------------------------------------------------
# SIGTERM while the cluster is under load: clients that post one clip after another, and two
# live sessions at the pace of speech, one of which sends its end during the drain. The front
# takes no new connection from then on, and every request that it took is answered right;
# the session that ends gets its result and a normal close, the one still streaming when the
# servers' 20 s of drain are over is closed with 1001 (the server is going away).
# The front for these servers elsewhere left them with the yes/no model: the shipped one again,
# which the reference answers are of.
request "$front/load" "$work/final-reload" -F model="$source_dir/models/quav-base.en.bin"
check "a reload back to the shipped model before the stop succeeds" \
  loaded_as_one_server "$work/final-reload"
pids=("$(cat "$run_dir/supervisord.pid")" "$(cat "$run_dir/nginx.pid")")
for k in 1 2 3; do pids+=("$(server_pid $k)"); done
mkdir -p "$work/final"
live_client=("${in_client[@]}" "$live_python" "$source_dir/tests/support/live_client.py")
key_header=(--header "Authorization: Bearer cluster-test-key")
# Twice the long recording, some 100 s: it outlasts the wait for the load and the drain.
sox "$(long_recording)" "$(long_recording)" "$work/longer.wav"
"${live_client[@]}" "$ws_front" "$(long_recording)" "${key_header[@]}" --eof-after-ms 12000 \
  >"$work/final/live-ends.out" 2>&1 &
live_ends=$!
"${live_client[@]}" "$ws_front" "$work/longer.wav" "${key_header[@]}" \
  >"$work/final/live-streams.out" 2>&1 &
live_streams=$!
final_client() {  # final_client N: clips one after another until the front refuses one
  local c i=0 clips=(0870 0880 0890 0920 0930)
  while [ $i -lt 100 ]; do
    c=${clips[(i + $1) % 5]}
    request "$front/inference" "$work/final/$1-$i" -H "X-Request-Id: final-$1-$i" \
      -F file=@"$(clip "$c")" -F response_format=json
    echo "$c" >"$work/final/$1-$i.clip"
    echo "${EPOCHREALTIME//[.,]/}" >"$work/final/$1-$i.ended"
    [ "$(cat "$work/final/$1-$i.rc")" != 7 ] || return 0  # no connection
    i=$((i + 1))
  done
}
workers=()
for w in 1 2 3 4 5 6; do
  final_client "$w" &
  workers+=($!)
done
sessions_open() {
  grep -q '"event": "open"' "$work/final/live-ends.out" &&
    grep -q '"event": "open"' "$work/final/live-streams.out"
}
final_answers() { [ "$(find "$work/final" -name '*.ended' | wc -l)" -ge 12 ]; }
wait_until 60 sessions_open && wait_until 120 final_answers
sleep 2  # the sessions well under way
stopped_at=${EPOCHREALTIME//[.,]/}
kill -TERM "$cluster_pid"
cluster_gone() { ! kill -0 "$cluster_pid" 2>/dev/null; }
# The servers drain first, and on a loaded machine of two cores that and supervisord's stop take
# a while.
check "SIGTERM stops the cluster" wait_until 180 cluster_gone
cluster_status=unknown
if cluster_gone; then
  wait "$cluster_pid"
  cluster_status=$?
fi
check "... and it ends with status 0, as an orderly stop (make cluster reports no error)" \
  [ "$cluster_status" = 0 ]
wait "${workers[@]}" "$live_ends" "$live_streams"
# Taken: the front logged the request, under the id it was sent with. Those it did not take
# never connected, or were turned away before the front read them.
taken_answered_right() {
  local out id late=0 taken=0
  for out in "$work"/final/*-*.meta; do
    out=${out%.meta}
    id=final-${out##*/}
    if ! grep -q " id=$id " "$run_dir/logs/nginx-access.log"; then
      [ "$(cat "$out.rc")" != 0 ] || { note "$id: answered but not logged"; return 1; }
      continue
    fi
    taken=$((taken + 1))
    answered_right "$out" "json-$(cat "$out.clip")" ||
      { note "$id: $(cat "$out.meta") $(head -c 200 "$out.body")"; return 1; }
    [ "$(cat "$out.ended")" -lt "$stopped_at" ] || late=$((late + 1))
  done
  note "$taken requests taken by the front, $late of them answered after the SIGTERM"
  [ $late -ge 1 ]
}
check "every request that the front took is answered right, those in flight too" \
  taken_answered_right
session_closed() {  # session_closed OUT CODE: the client saw that close, after words
  grep -q "\"event\": \"close\", .*\"code\": $2," "$1" && grep -q '"text": "[a-z]' "$1"
}
check "a live session that ends during the drain gets its result and a normal close" \
  session_closed "$work/final/live-ends.out" 1000
check "a live session still streaming when the drain is over is closed with 1001" \
  session_closed "$work/final/live-streams.out" 1001
none_left() {
  local pid
  for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && return 1; done
  return 0
}
check "no server, supervisord or nginx is left" wait_until 30 none_left

# --- the cluster on the neural model, by its hub name ------------------------------------
# On loopback: fetched once by the cluster before its servers start (from the cache that the
# tests' fixture step filled, or from the hub), each server serving it under its name, and a
# /load by name at the front reaching both.
neural_port=$((20000 + RANDOM % 30000))
neural_run=$work/neural-run
set -m
"$cluster_script" --servers 2 --threads 1 --port "$neural_port" --run-dir "$neural_run" \
  --server-binary "$server_binary" -- -m hf:facebook/wav2vec2-base-960h \
  >"$work/neural.out" 2>&1 &
neural_pid=$!
started+=("$neural_pid")
set +m
neural_front=http://127.0.0.1:$neural_port
neural_up() { curl -sf "$neural_front/health" >/dev/null; }
serves_neural() {  # serves_neural K: server K's health names the model by its name and kind
  curl -sf "http://127.0.0.1:$((neural_port + $1))/health" |
    grep -q '"model_name":"hf:facebook/wav2vec2-base-960h@[0-9a-f]\{40\}","model_kind":"wav2vec2"}'
}
serves_kind() {  # serves_kind K KIND
  curl -sf "http://127.0.0.1:$((neural_port + $1))/health" | grep -q "\"model_kind\":\"$2\"}"
}
check "a cluster on hf:facebook/wav2vec2-base-960h serves" wait_until 180 neural_up
check "... after one fetch, by the cluster before its servers started" \
  [ "$(grep -c '^cluster: fetching hf:facebook/wav2vec2-base-960h for the servers$' \
    "$work/neural.out")" = 1 ]
check "... each server on the neural model by its name" serves_neural 1
check "... and the second too" serves_neural 2
neural_heard() {
  curl -sf "$neural_front/inference" -F file=@"$(clip 0880)" -F response_format=text |
    grep -q '^ *he was not an ill disposed young man *$'
}
check "... its transcript of a clip word for word" neural_heard
loaded() { curl -sf "$neural_front/load" -F model="$1" | grep -qx 'Load was successful!'; }
check "a /load of the shipped model at the front" loaded "$source_dir/models/quav-base.en.bin"
check "... reaches both servers" eval 'serves_kind 1 pocketsphinx && serves_kind 2 pocketsphinx'
check "a /load by the hub name at the front" loaded hf:facebook/wav2vec2-base-960h
check "... reaches both servers" eval 'serves_neural 1 && serves_neural 2'
kill -TERM "$neural_pid"
neural_gone() { ! kill -0 "$neural_pid" 2>/dev/null; }
check "SIGTERM stops the neural cluster" wait_until 120 neural_gone

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
