#!/usr/bin/env bash
# The peak memory of dlx_fetch, from the request to the answer the page
# gets, for a body of 64 MiB (a study list as a source portal sends one:
# JSON text), beside `curl -s -o /dev/null` fetching the same body from the
# same loopback server (Python's http.server) in the same run. Prints both
# peaks and ours as a multiple of the body.
# Usage: bench/fetch.sh   (build first)
set -euo pipefail
cd "$(dirname "$0")/.."
call=build/bench_fetch_call
[ -x "$call" ] || { echo "build first: cmake --build --preset default" >&2; exit 1; }
work=$(mktemp -d)
port=$((20000 + RANDOM % 20000))
mkdir -p "$work/www"
/usr/bin/python3 - "$work/www/list.json" <<'PY'
import json, sys
size = 64 << 20
item = {"id": "st-%08d", "patientsName": "M\u00dcLLER^J\u00dcRGEN", "date": "20240131", "modalities": "CT/MR",
        "description": "Befund \"Thorax\" mit KM", "studyInstanceUID": "1.2.826.0.1.3680043.%08d"}
with open(sys.argv[1], "w", encoding="utf-8") as out:
    out.write('{"dataItem":[')
    written, n = 14, 0
    while True:
        line = json.dumps(item, ensure_ascii=False) % (n, n) + ","
        if written + len(line.encode()) + 2 > size:
            break
        out.write(line)
        written += len(line.encode())
        n += 1
    out.write("{}]}")
    out.write(" " * (size - written - 3))
PY
/usr/bin/python3 -m http.server --bind 127.0.0.1 --directory "$work/www" "$port" >/dev/null 2>&1 &
server=$!
trap 'kill $server 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
url="http://127.0.0.1:$port/list.json"
body_kb=$(( $(stat -c %s "$work/www/list.json") / 1024 ))
peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
ours=$(peak "$call" "$url")
theirs=$(peak curl -s -o /dev/null "$url")
echo "body ${body_kb} KB: peak memory of dlx_fetch ${ours} KB, of curl ${theirs} KB;" \
     "ours is $(awk "BEGIN {printf \"%.2f\", $ours/$body_kb}") times the body"
