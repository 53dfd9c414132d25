#!/usr/bin/env bash
# Work that never waits, measured through the development server (the bridge
# host and the command table the window uses), against DCMTK's storescp:
#   - cancel_job on a send to a silent PACS (storescp sleeping through the
#     store, so it answers neither the C-STORE nor the release): time from
#     the cancel to the send's answer; target < 1 s;
#   - get_config while a send to a PACS that takes 1 s per image runs:
#     latency of each call (median and worst); target < 100 ms.
# With BEFORE=/path/to/another/quillmar-devserver the same runs go against
# that build too (say, main before the lanes), side by side.
# Usage: bench/cancel.sh [runs]   (build first)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
ours=build/quillmar-devserver
[ -x "$ours" ] || { echo "build first: cmake --build --preset default" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file=$(/usr/bin/python3 -c 'import pydicom.data, os; print(os.path.join(os.path.dirname(pydicom.data.__file__), "test_files", "CT_small.dcm"))')

measure() {  # measure LABEL DEVSERVER
  XDG_CONFIG_HOME="$work/config-$1" /usr/bin/python3 - "$1" "$2" "$file" "$runs" <<'PY'
import json, os, socket, statistics, subprocess, sys, threading, time, urllib.request

label, server, dcm, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def wait_port(port):
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close(); return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"nothing listens on {port}")

token = "bench"
dev = subprocess.Popen([server, "--port", "0", "--token", token], stdout=subprocess.PIPE, text=True)
base = dev.stdout.readline().strip().rstrip("/")

def call(kind, name, args, job=None, timeout=600):
    headers = {"X-Bridge-Token": token, "Content-Type": "application/json"}
    if job: headers["X-Bridge-Job"] = job
    req = urllib.request.Request(f"{base}/__bridge/{kind}/{name}", data=json.dumps(args).encode(), headers=headers)
    with urllib.request.urlopen(req, timeout=timeout) as res:
        return json.loads(res.read())

def pacs(*options):
    port = free_port()
    p = subprocess.Popen(["storescp", "--ignore", "-aet", "STORESCP", *options, str(port)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env={**os.environ, "TCP_NODELAY": "1"})
    wait_port(port)
    return p, port

def send_request(port, count):
    return {"request": {"files": [dcm] * count, "aet": "STORESCP", "host": "127.0.0.1", "port": port, "localAet": "BENCH"}}

try:
    # A silent PACS: it sleeps through the store for an hour.
    cancels = []
    for run in range(runs):
        scp, port = pacs("--sleep-during", "3600")
        done = {}
        job = f"cancel-{run}"
        t = threading.Thread(target=lambda: done.update(answer=call("invoke", "dicom_send", send_request(port, 3), job)))
        t.start()
        time.sleep(1.5)  # the first file is with the PACS by now
        start = time.monotonic()
        call("service", "cancel_job", {"job": job})
        t.join(600)
        cancels.append((time.monotonic() - start) * 1000)
        scp.kill(); scp.wait()
        r = done.get("answer", {}).get("ok") or {}
        if r.get("sent", -1) + r.get("failed", -1) != 3:
            print(f"{label}: unexpected answer {done}", file=sys.stderr)

    # A PACS taking 1 s per image: get_config while 5 images go out.
    scp, port = pacs("--sleep-during", "1")
    latencies = []
    for run in range(runs):
        done = {}
        t = threading.Thread(target=lambda: done.update(answer=call("invoke", "dicom_send", send_request(port, 5), f"slow-{run}")))
        t.start()
        time.sleep(0.5)
        while t.is_alive():
            start = time.monotonic()
            call("invoke", "get_config", {})
            took = (time.monotonic() - start) * 1000
            if t.is_alive(): latencies.append(took)
            time.sleep(0.2)
        t.join()
    scp.kill(); scp.wait()
    print(f"{label}: cancel of a send to a silent PACS answered in {statistics.median(cancels):.0f} ms "
          f"(median of {runs}, worst {max(cancels):.0f} ms; target < 1000 ms)")
    if latencies:
        print(f"{label}: get_config during a send to a PACS taking 1 s per image: median "
              f"{statistics.median(latencies):.1f} ms, worst {max(latencies):.1f} ms over {len(latencies)} calls "
              f"(target < 100 ms)")
    else:
        print(f"{label}: get_config during the send: no call was answered while the send ran")
finally:
    dev.terminate(); dev.wait()
PY
}

measure ours "$ours"
if [ -n "${BEFORE:-}" ]; then measure before "$BEFORE"; fi
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
