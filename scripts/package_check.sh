#!/usr/bin/env bash
# Builds the Debian package from a configured Release build directory and
# checks it: the files it holds and their control data, lintian, the systemd
# unit, and both programs run from a scratch root the package is unpacked
# into. Reuses the build: only the two programs and the generated package
# files are brought up to date.
# Usage: scripts/package_check.sh [build dir]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
JOBS=${JOBS:-$(nproc)}

if [ ! -f "$BUILD/CPackConfig.cmake" ]; then
  echo "package: $BUILD is not a configured Release build directory" >&2
  exit 1
fi

passed=0
failed=0
skipped=0
pass() { echo "ok    $1"; passed=$((passed + 1)); }
fail() { echo "FAIL  $1"; failed=$((failed + 1)); }
skip() { echo "skip  $1"; skipped=$((skipped + 1)); }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

ninja -C "$BUILD" -j "$JOBS" tw-vitess-metrics tw-sql-digest tw_package_files >/dev/null
rm -rf "$BUILD/packages"
if ! (cd "$BUILD" && cpack -G DEB) >"$WORK/cpack.log" 2>&1; then
  cat "$WORK/cpack.log"
  echo "package: cpack failed" >&2
  exit 1
fi

# The package's version is the one the agent itself prints.
version=$(env -i "$BUILD/src/agents/tw-vitess-metrics/tw-vitess-metrics" --version)
version=${version##* }
arch=$(dpkg --print-architecture)
deb="$BUILD/packages/tw-vitess-metrics_${version}_${arch}.deb"
if [ ! -f "$deb" ]; then
  ls "$BUILD/packages" >&2
  echo "package: no $deb" >&2
  exit 1
fi
echo "package: $deb ($(du -k "$deb" | cut -f1) KiB)"

# --- what the package holds
dpkg-deb -c "$deb" >"$WORK/listing"
missing=()
for path in ./usr/bin/tw-vitess-metrics ./usr/bin/tw-sql-digest \
  ./lib/systemd/system/tw-vitess-metrics.service \
  ./etc/tarnwhistle/tw-vitess-metrics.conf \
  ./usr/share/man/man1/tw-vitess-metrics.1.gz ./usr/share/man/man1/tw-sql-digest.1.gz \
  ./usr/share/doc/tw-vitess-metrics/copyright ./usr/share/doc/tw-vitess-metrics/changelog.gz; do
  awk -v p="$path" '$6 == p { found = 1 } END { exit !found }' "$WORK/listing" || missing+=("$path")
done
if ((${#missing[@]} == 0)); then
  pass "listing: programs, unit, configuration, manual pages, copyright, changelog"
else
  fail "listing lacks ${missing[*]}"
fi
if awk '$2 != "root/root" { bad = 1 } END { exit bad }' "$WORK/listing"; then
  pass "listing: every file belongs to root"
else
  fail "listing: files not owned by root/root"
fi

dpkg-deb -e "$deb" "$WORK/control"
depends=$(dpkg-deb -f "$deb" Depends)
absent=()
for lib in adduser libcurl4 libre2-9 libssl3 zlib1g liblzma5 libfmt9 libjemalloc2 libstdc++6 libc6; do
  [[ ", $depends," == *", $lib "* || ", $depends," == *", $lib,"* ]] || absent+=("$lib")
done
if ((${#absent[@]} == 0)); then
  pass "control: Depends computed from the linked libraries"
else
  fail "control: Depends lacks ${absent[*]}: $depends"
fi
if grep -qx /etc/tarnwhistle/tw-vitess-metrics.conf "$WORK/control/conffiles" 2>/dev/null; then
  pass "control: the configuration is a conffile"
else
  fail "control: /etc/tarnwhistle/tw-vitess-metrics.conf is not in conffiles"
fi
script_errors=""
for s in postinst prerm postrm; do
  if [ ! -x "$WORK/control/$s" ]; then
    script_errors+=" $s missing;"
  elif ! sh -n "$WORK/control/$s"; then
    script_errors+=" $s does not parse;"
  fi
done
if [ -z "$script_errors" ] && grep -q 'adduser .*--system' "$WORK/control/postinst"; then
  pass "control: maintainer scripts parse; postinst creates the system user"
else
  fail "control: maintainer scripts:${script_errors:- postinst creates no system user}"
fi

# --- lintian
if command -v lintian >/dev/null; then
  lintian_rc=0
  lintian --fail-on error --display-info --no-tag-display-limit "$deb" >"$WORK/lintian" 2>&1 ||
    lintian_rc=$?
  grep -E '^[EW]:' "$WORK/lintian" || true
  summary=$(grep -oE '^[EWI]:' "$WORK/lintian" | sort | uniq -c |
    awk '{ n[$2] = $1 } END { printf "%d errors, %d warnings, %d info", n["E:"], n["W:"], n["I:"] }')
  if ((lintian_rc == 0)); then
    pass "lintian: no errors ($summary)"
  else
    fail "lintian exited with $lintian_rc ($summary)"
    cat "$WORK/lintian"
  fi
else
  fail "lintian is not installed (bash scripts/setup.sh installs it)"
fi

# --- the scratch root
ROOT="$WORK/root"
dpkg-deb -x "$deb" "$ROOT"
agent="$ROOT/usr/bin/tw-vitess-metrics"
conf="$ROOT/etc/tarnwhistle/tw-vitess-metrics.conf"

if [ -f "$agent" ] && ! readelf -S "$agent" | grep -q '\.debug_info'; then
  pass "programs are stripped"
else
  fail "$agent is missing or carries debug information"
fi

# The systemd unit, verified against the unpacked programs and manual pages:
# its ExecStart must name an executable of the package and its
# Documentation= a manual page of the package.
if command -v systemd-analyze >/dev/null; then
  mkdir "$WORK/unit"
  sed "s|^ExecStart=/|ExecStart=$ROOT/|" "$ROOT/lib/systemd/system/tw-vitess-metrics.service" \
    >"$WORK/unit/tw-vitess-metrics.service"
  # A misspelt or unknown directive is only a warning: any word fails.
  verify_rc=0
  MANPATH="$ROOT/usr/share/man" systemd-analyze verify "$WORK/unit/tw-vitess-metrics.service" \
    >"$WORK/verify" 2>&1 || verify_rc=$?
  if ((verify_rc == 0)) && [ ! -s "$WORK/verify" ]; then
    exposure=$(systemd-analyze security --offline=yes "$WORK/unit/tw-vitess-metrics.service" 2>/dev/null |
      grep -o 'Overall exposure level.*' | sed 's/.*: //; s/ [^ -~]*$//') || true
    pass "systemd-analyze verify: unit clean${exposure:+ (exposure $exposure)}"
  else
    cat "$WORK/verify"
    fail "systemd-analyze verify (status $verify_rc)"
  fi
else
  skip "systemd-analyze verify: systemd-analyze is not installed (Debian package systemd)"
fi

out=$(env -i "$agent" --version 2>&1) || true
if [ "$out" = "tw-vitess-metrics version $version" ]; then
  pass "installed agent prints its version: $out"
else
  fail "installed agent --version printed: $out"
fi

# Usage from the installed program with the installed configuration file.
rc=0
env -i "$agent" --config-file="$conf" --help >"$WORK/usage" 2>&1 || rc=$?
if ((rc == 0)) && head -1 "$WORK/usage" | grep -q '^tw-vitess-metrics is ' &&
  grep -q '^  -host-id="0" ' "$WORK/usage" && grep -q '^  Flag  *Current value' "$WORK/usage"; then
  pass "installed agent prints its usage with the installed configuration"
else
  cat "$WORK/usage"
  fail "installed agent --help (status $rc)"
fi

# The shipped configuration sets nothing, not even a default: an option it
# set could no longer come from the parameter store or the API. Its
# examples, once enabled, are valid settings.
rc=0
/usr/bin/python3 - "$conf" "$WORK/enabled.conf" >"$WORK/conf-check" 2>&1 <<'EOF' || rc=$?
import json, sys
doc = json.load(open(sys.argv[1]))
setting = sorted(k for k in doc if not k.startswith("#"))
if setting:
    sys.exit("it sets " + ", ".join(setting))
enabled = {k[1:]: v for k, v in doc.items() if len(k) > 1}
json.dump(enabled, open(sys.argv[2], "w"))
EOF
if ((rc == 0)); then
  pass "the shipped configuration sets no option"
else
  cat "$WORK/conf-check"
  fail "the shipped configuration sets options"
fi
rc=0
env -i "$agent" --config-file="$WORK/enabled.conf" --help >"$WORK/usage-enabled" 2>&1 || rc=$?
if ((rc == 0)) && grep -q '^  -binding-http  *"http://127.0.0.1:15001"$' "$WORK/usage-enabled"; then
  pass "the configuration's examples are accepted once enabled"
else
  cat "$WORK/usage-enabled"
  fail "the configuration's examples, enabled (status $rc)"
fi

# The manual page: the agent's own options, none of the build host's values.
man_text=$(zcat "$ROOT/usr/share/man/man1/tw-vitess-metrics.1.gz" 2>/dev/null || true)
if grep -q '^\.SH OPTIONS' <<<"$man_text" && grep -q '^\.SH "EXIT STATUS"' <<<"$man_text" &&
  grep -q 'host\\-id=' <<<"$man_text" && ! grep -q 'Current value' <<<"$man_text"; then
  pass "manual page: options from the usage text, exit statuses, no current values"
else
  fail "manual page content"
fi

digest=$(printf 'SELECT * FROM t WHERE id = 42\n' | env -i "$ROOT/usr/bin/tw-sql-digest" 2>&1) || true
if [[ "$digest" == *$'\tselect\tselect * from t where id=?'* ]]; then
  pass "installed tw-sql-digest digests a statement"
else
  fail "installed tw-sql-digest printed: $digest"
fi

echo "package: $passed passed, $failed failed, $skipped skipped"
((failed == 0))
