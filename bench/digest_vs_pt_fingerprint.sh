#!/usr/bin/env bash
# Measures, in one run and on the same corpus, the digest throughput
# (bench_digest: Digest alone and with the query identifier, CPU time of one
# core) and the throughput of pt-fingerprint (percona-toolkit), then prints
# the ratio.
#   bench/digest_vs_pt_fingerprint.sh [BUILD_DIR] [CORPUS]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
CORPUS=${2:-bench/digest_corpus.sql}
BENCH=$(find "$BUILD" -name bench_digest -type f -perm -u+x | head -1)
[ -n "$BENCH" ] || { echo "bench_digest not found under $BUILD" >&2; exit 1; }
command -v pt-fingerprint >/dev/null || { echo "pt-fingerprint not installed (percona-toolkit)" >&2; exit 1; }

TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

# pt-fingerprint reads ";"-separated statements; the corpus has no ";" inside
# statements and its escapes are decoded first so both tools see the same
# bytes.
python3 - "$CORPUS" "$TMP/pt.sql" <<'PY'
import sys
src, dst = sys.argv[1], sys.argv[2]
total = 0
with open(src, "rb") as f, open(dst, "wb") as out:
    for line in f:
        line = line.rstrip(b"\n")
        b, i = bytearray(), 0
        while i < len(line):
            c = line[i:i + 1]
            if c == b"\\" and i + 1 < len(line):
                n = line[i + 1:i + 2]
                b += {b"n": b"\n", b"r": b"\r", b"t": b"\t"}.get(n, n)
                i += 2
            else:
                b += c
                i += 1
        total += len(b)
        out.write(bytes(b) + b";\n")
open(dst + ".bytes", "w").write(str(total))
PY
BYTES=$(cat "$TMP/pt.sql.bytes")
STMTS=$(grep -c '' "$CORPUS")
# pt-fingerprint gets the corpus REPEAT times so its run is long enough to
# time; its figures are divided accordingly.
REPEAT=${REPEAT:-20}
for _ in $(seq "$REPEAT"); do cat "$TMP/pt.sql"; done >"$TMP/pt-rep.sql"

TW_DIGEST_CORPUS="$CORPUS" "$BENCH" --benchmark_filter='BM_Digest' --benchmark_min_time=2 \
  --benchmark_format=json >"$TMP/bench.json"

# CPU seconds of a process, start-up included and then subtracted.
cpu_seconds() {
  /usr/bin/time -f '%U %S' -o "$TMP/time" "$@" >/dev/null
  awk '{print $1 + $2}' "$TMP/time"
}
: >"$TMP/empty.sql"
T_EMPTY=$(cpu_seconds pt-fingerprint "$TMP/empty.sql")
T_RUN=$(cpu_seconds pt-fingerprint "$TMP/pt-rep.sql")
pt-fingerprint "$TMP/pt.sql" | grep -c '' >"$TMP/pt.count"
[ "$(cat "$TMP/pt.count")" -eq "$STMTS" ] || echo "note: pt-fingerprint printed $(cat "$TMP/pt.count") fingerprints for $STMTS statements" >&2

python3 - "$TMP/bench.json" "$BYTES" "$STMTS" "$T_RUN" "$T_EMPTY" "$REPEAT" <<'PY'
import json, sys
bench = json.load(open(sys.argv[1]))
nbytes, stmts, t_run, t_empty = int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
t_pt = max(t_run - t_empty, 1e-9) / int(sys.argv[6])
pt_mbs = nbytes / t_pt / 1e6
print(f"corpus: {stmts} statements, {nbytes} bytes")
print(f"pt-fingerprint: {pt_mbs:8.1f} MB/s {stmts / t_pt:12.0f} statements/s "
      f"({t_pt:.2f} s CPU after {t_empty:.2f} s start-up)")
for b in bench["benchmarks"]:
    mbs = b["bytes_per_second"] / 1e6
    print(f"{b['name']:15s} {mbs:8.1f} MB/s {b['items_per_second']:12.0f} statements/s "
          f"x{mbs / pt_mbs:.1f} pt-fingerprint")
PY
