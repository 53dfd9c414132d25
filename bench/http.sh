#!/usr/bin/env bash
# dlx_download_to_file against `curl -s -o`, side by side in one run, both
# fetching the same 1 GB body from the same loopback server (Python's
# http.server); then the peak memory of our download for 10 MB and 1 GB.
# Usage: bench/http.sh [runs]   (build first)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
runs=${1:-3}
call=build/bench_http_call
[ -x "$call" ] || { echo "build first: cmake --build --preset default" >&2; exit 1; }
work=$(mktemp -d)
port=$((20000 + RANDOM % 20000))
mkdir -p "$work/www" "$work/out"
head -c 1073741824 /dev/urandom > "$work/www/big.zip"
head -c 10485760 /dev/urandom > "$work/www/small.zip"
/usr/bin/python3 -m http.server --bind 127.0.0.1 --directory "$work/www" "$port" >/dev/null 2>&1 &
server=$!
trap 'kill $server 2>/dev/null; rm -rf "$work"' EXIT
sleep 1
url="http://127.0.0.1:$port"

ours=() theirs=()
for i in $(seq "$runs"); do
  ours+=($(ms "$call" "$url/big.zip" "$work/out" a.zip))
  theirs+=($(ms curl -s -o "$work/out/b.zip" "$url/big.zip"))
  cmp -s "$work/out/a.zip" "$work/www/big.zip" || { echo "download differs" >&2; exit 1; }
done
o=$(printf '%s\n' "${ours[@]}" | median); t=$(printf '%s\n' "${theirs[@]}" | median)
echo "1 GB download: ours ${o} ms, curl ${t} ms, ratio $(awk "BEGIN {printf \"%.2f\", $o/$t}")"
peak() { /usr/bin/time -f %M "$call" "$url/$1" "$work/out" p.zip 2>&1 >/dev/null | tail -1; }
echo "peak memory: 10 MB body $(peak small.zip) KB, 1 GB body $(peak big.zip) KB"
