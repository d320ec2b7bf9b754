#!/usr/bin/env python3
"""A Vitess process simulator: the HTTP status pages a vtgate or vttablet serves.

Pages:
  /debug/vars      the variables page; counters grow with time from the two
                   recorded snapshots (their difference per second is kept)
  /debug/health    "ok" (or the unhealthy answer after POST /sim/unhealthy)
  /debug/vschema   the cluster's VSchema
  /debug/querylog  a stream of query-log lines at --querylog-rate lines/s:
                   the recorded lines again and again (--querylog-mode replay)
                   or a generated mix stamped with the current local time
                   (--querylog-mode firehose, --querylog-seed); --querylog-file
                   replays another file (given again, the Nth stream opened
                   replays the Nth file, later ones the last), --querylog-once
                   ends the stream after one pass (--querylog-hold keeps it
                   open and silent instead);
                   in firehose mode --querylog-tags stable puts the
                   comment tags app=web and route=/checkout on every query,
                   --querylog-tags trace adds a new traceparent=... value to
                   each, and --querylog-time-scale N stamps the lines with a
                   log time that runs N times faster than the wall clock;
                   --vitess-version writes the lines in the layout,
                   bind-variable form and SQL normalisation of that release
--vitess-version also chooses the variables page and command line: from 12 a
tablet's type reads "primary", from 15 the flags have two dashes, and from 23
the vtgate and master tablet serve the v23 pages (which do not grow)
Control (for tests and the demo):
  POST /sim/restart    counters start again from zero, as after a restart
  POST /sim/unhealthy  /debug/health answers as an unhealthy process
  GET  /sim/vars?at=T  the variables page as it would be T seconds after start
  GET  /sim/stats      {"vars_requests": N, "querylog_streams": M}: how often
                       /debug/vars was served and /debug/querylog opened

Prints "listening on HOST:PORT" on standard output once it serves.
"""
import argparse
import collections
import random
import re
import http.server
import json
import pathlib
import socketserver
import sys
import threading
import time
import urllib.parse

DATA = pathlib.Path(__file__).resolve().parents[2] / "testdata" / "vitess"
SNAPSHOT_SECONDS = 5.0

KINDS = {
    "vtgate": ("vtgate_1.json", "vtgate_2.json", "vtgate.txt"),
    "vttablet-master": ("vttablet_master_1.json", "vttablet_master_2.json", "vttablet.txt"),
    "vttablet-replica": ("vttablet_replica_1.json", "vttablet_replica_2.json", "vttablet.txt"),
}


# The pages of the newest release modelled; there is no replica page.
RELEASE_PAGES = {23: {"vtgate": "vtgate_v23.json", "vttablet-master": "vttablet_primary_v23.json"}}


def release_pages(kind, version, first, second, vars_page=None):
    """The two snapshots as a process of `version` serves them; `vars_page`
    (a file) replaces the release's own page."""
    for since, pages in sorted(RELEASE_PAGES.items(), reverse=True):
        if version >= since:
            if kind not in pages and not vars_page:
                raise SystemExit(f"no {kind} variables page for v{version}")
            path = pathlib.Path(vars_page) if vars_page else DATA / "debug_vars" / pages[kind]
            page = json.loads(path.read_text())
            return earlier(page, first, second), page
    for page in (first, second):
        if version >= 12 and page.get("TabletType") == "master":
            page["TabletType"] = "primary"  # the type was renamed in v12
        if version >= 15:
            # v15 reads only double-dash long flags.
            page["cmdline"] = [w if i == 0 or not w.startswith("-") or w.startswith("--")
                               or w[1:2].isdigit() else "-" + w
                               for i, w in enumerate(page["cmdline"])]
    return first, second


# Old names of variables the later page carries under a new one.
RENAMED = {"QueryExecutions": "QueriesProcessed", "QueryRoutes": "QueriesRouted",
           "QueryExecutionsByTable": "QueriesProcessedByTable",
           "ResilientSrvTopoServer": "ResilientSrvTopoServerCounts",
           "QueryEnginePlanCacheLength": "QueryCacheLength",
           "QueryEnginePlanCacheEvictions": "QueryCacheEvictions",
           "VReplicationLagSecondsMax": "VReplicationSecondsBehindMasterMax"}


def earlier(page, first, second):
    """`page` as it was a snapshot interval before: every integer that grew
    between the v4 snapshots, found under the same name (or its old name,
    with "primary" read as "master"), is smaller by that growth."""
    def old_key(k):
        return RENAMED.get(k, k).replace("primary", "master").replace("PRIMARY", "MASTER")

    def walk(p, a, b):
        if isinstance(p, dict):
            a = a if isinstance(a, dict) else {}
            b = b if isinstance(b, dict) else {}
            return {k: walk(v, a.get(old_key(k)), b.get(old_key(k))) for k, v in p.items()}
        if (isinstance(p, bool) or not isinstance(p, int) or not isinstance(a, int)
                or not isinstance(b, int) or isinstance(a, bool)):
            return p
        return p - (b - a) if 0 < b - a <= p else p
    return walk(page, first, second)


def grow(first, second, elapsed, restarted_at):
    """Variables page `elapsed` seconds after start.

    Integers that grew between the snapshots keep growing at the same rate;
    after a restart they start again from their growth since the restart, so
    cumulative counters fall as they do when a real process restarts. Other
    values are those of the second snapshot.
    """
    def walk(a, b):
        if isinstance(b, dict) and isinstance(a, dict):
            return {k: walk(a.get(k), v) for k, v in b.items()}
        if isinstance(b, bool) or not isinstance(b, int) or not isinstance(a, int):
            return b
        rate = (b - a) / SNAPSHOT_SECONDS
        if rate <= 0:
            return b
        if restarted_at is not None:
            return int(rate * max(0.0, elapsed - restarted_at))
        return b + int(rate * elapsed)
    return walk(first, second)


def _go_quote(text):
    """The double-quoted form Go's %q gives a plain ASCII text."""
    out = ['"']
    for ch in text:
        if ch == '"' or ch == "\\":
            out.append("\\" + ch)
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\t":
            out.append("\\t")
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def _bind_vars(values):
    """Go's %v of the bind-variable map: keys sorted as text, every value
    followed by a blank, entries joined by a blank."""
    if not values:
        return "map[]"
    items = []
    for name in sorted(values):
        typ, val = values[name]
        items.append(f'{name}:type:{typ} value:"{val}" ')
    return "map[" + " ".join(items) + "]"


_ARG = re.compile(r"(::?)(vtg\d+)\b")
_COMPARED = re.compile(r"(\w+) = :(vtg\d+)\b")
_PLANS = {"PASS_SELECT": "Select", "SELECT_IMPOSSIBLE": "SelectImpossible",
          "INSERT_PK": "Insert", "INSERT_MESSAGE": "InsertMessage", "UPDATE_PK": "Update",
          "DML_PK": "Update", "DELETE_PK": "Delete", "PASS_DML": "UpdateLimit",
          "DDL": "DDL", "OTHER_READ": "OtherRead", "OTHER_ADMIN": "OtherAdmin"}


def _parse_v4_bind_vars(text):
    """{name: (type, value)} of a v4 bind-variable map; None for another form."""
    if not (text.startswith("map[") and text.endswith("]")):
        return None
    out = {}
    for entry in text[4:-1].split("  "):
        m = re.match(r'\s*([^:\s]+):type:(\w+) value:"(.*)" ?$', entry)
        if m:
            out[m.group(1)] = (m.group(2), m.group(3))
    return out


def _bind_vars_of(values, version):
    """The bind-variable field as `version` writes it."""
    if version < 11:
        return _bind_vars(values)
    if version < 20:
        return "map[" + " ".join(f'{n}:type:{t} value:"{v}"' for n, (t, v) in
                                 sorted(values.items())) + "]"
    def value(t, v):
        if t.startswith("INT") or t.startswith("UINT"):
            return v
        if v.endswith(" items"):
            return f'"{v}"'
        return '"0 bytes"' if v.endswith(" bytes") else f'"{v}"'
    return "{" + ", ".join(f'"{n}": {{"type": "{t}", "value": {value(t, v)}}}'
                           for n, (t, v) in sorted(values.items())) + "}"


def _normalise_sql(sql, values, version):
    """The router's normalised form of a v4 statement in `version`: from 16 a
    literal compared with a column is named after it, from 17 every argument
    carries its type in a comment. Returns the SQL and the renamed values."""
    if version < 16:
        return sql, values
    values = dict(values)
    counts = collections.Counter(c for c, _ in _COMPARED.findall(sql))
    for column, name in _COMPARED.findall(sql):
        if counts[column] == 1 and name in values and column not in values:
            values[column] = values.pop(name)
            sql = re.sub(r"\b%s = :%s\b" % (column, name), f"{column} = :{column}", sql)
    if version >= 17:
        types = {n: t for n, (t, _) in values.items()}
        def typed(m):
            # Lists, and the arguments of a prepared statement, get none.
            if m.group(1) == "::" or re.fullmatch(r"v\d+", m.group(2)):
                return m.group(0)
            return f"{m.group(0)} /* {types.get(m.group(2), 'INT64')} */"
        sql = re.sub(r"(::?)(\w+)\b", lambda m: typed(m) if (
            m.group(2) in types or m.group(2).startswith("vtg")) else m.group(0), sql)
    return sql, values


def convert_line(line, tablet, version):
    """A v4 query-log line as a Vitess of `version` writes it (4 to 23)."""
    if version < 6 or not line.endswith("\t\n"):
        return line
    f = line[:-2].split("\t")  # the fields without the trailing tab
    if tablet:
        if len(f) != 19:
            return line
        f[8] = _PLANS.get(f[8], f[8])
        sql_at, bind_at = 9, 10
    else:
        if len(f) != 17:
            return line
        sql_at, bind_at = 12, 13
    values = _parse_v4_bind_vars(f[bind_at])
    if values is not None and version >= 11:
        # The quoted text: escapes stand apart from the arguments.
        f[sql_at], values = _normalise_sql(f[sql_at], values, version)
        f[bind_at] = _bind_vars_of(values, version)
    elif f[bind_at] == "map[]" and version >= 20:
        f[bind_at] = "{}"
    if tablet:
        if version >= 11:
            f.insert(17, "0")  # the transaction id
        if version >= 23:
            f.append('""')  # the emit reason
        return "\t".join(f) + "\t\n"
    if version < 7:
        return "\t".join(f) + "\t\n"
    tablet_type = '"PRIMARY"' if version >= 12 else '"MASTER"'
    if version < 15:
        return "\t".join(f + ['""', '""', tablet_type]) + "\t\n"
    f += ['""', '""'] if version == 15 else []
    f += [tablet_type, '"6b0f3e2a-c5f1-11f0-8d1c-0a58ac14050b"', "false", "[]", '"customer"']
    if version >= 21:
        f += ["0.000000", "0.000000", '""']
    if version >= 23:
        f.append('""')
    return "\t".join(f) + "\n"


class QuerylogFirehose:
    """Generated query-log lines in the exact layouts vtgate and vttablet
    write: a realistic mix of point selects, selects with comment tags,
    multi-row inserts, transactions, errors of each class, clients without a
    user and statements whose values the log did not keep. Lines are made
    once into a pool; only the time stamps are filled in as they go out."""

    POOL = 4096
    # Stands in the pooled lines for the trace id each line gets as it goes
    # out; as wide as the id.
    TRACE_SLOT = b"T" * 32

    UNSUPPORTED = "unsupported: cross-shard query with aggregates"
    UNKNOWN = [
        "syntax error at position 14 near 'form'",
        "target: customer.80-.replica, used tablet: zone1-400 (10.20.1.40): vttablet: "
        "rpc error: code = DeadlineExceeded desc = context deadline exceeded",
        "table custmer not found",
    ]

    def __init__(self, kind, seed=1, tags="none", version=4):
        self.tablet = kind != "vtgate"
        self.version = version
        self.rng = random.Random(seed)
        self.tags = tags
        self.traces = 0
        self.pool = [self._line() for _ in range(self.POOL)]

    # Statements: (stmt_type, sql, bind values, rows, error)
    def _statement(self):
        r = self.rng
        pick = r.random()
        cid = r.randint(1, 5000)
        if pick < 0.40:
            return ("SELECT", "select customer_id, email from customer where customer_id = :vtg1",
                    {"vtg1": ("INT64", cid)}, 1, "")
        if pick < 0.55:
            app, user = r.choice([("web", "bob"), ("web", "alice"), ("checkout", "carol")])
            return ("SELECT", f"/* app={app},user={user} */ select sku, description, price "
                              "from product where sku = :vtg1",
                    {"vtg1": ("VARCHAR", f"{r.randint(6, 12)} bytes")}, 1, "")
        if pick < 0.65:
            rows = r.randint(2, 4)
            groups, values, n = [], {}, 1
            for _ in range(rows):
                names = []
                for typ, val in (("INT64", r.randint(10**6, 2 * 10**6)), ("INT64", cid),
                                 ("VARCHAR", "8 bytes"), ("INT64", r.randint(100, 9999))):
                    values[f"vtg{n}"] = (typ, val)
                    names.append(f":vtg{n}")
                    n += 1
                groups.append("(" + ", ".join(names) + ")")
            return ("INSERT", "insert into corder(order_id, customer_id, sku, price) values "
                              + ", ".join(groups), values, rows, "")
        if pick < 0.72:
            return ("UPDATE", "update product set price = :vtg1 where sku = :vtg2",
                    {"vtg1": ("INT64", r.randint(100, 9999)), "vtg2": ("VARCHAR", "8 bytes")},
                    1, "")
        if pick < 0.77:
            return ("SELECT", "select c.email, count(*) from customer as c join corder as o "
                              "on c.customer_id = o.customer_id group by c.email",
                    {}, 0, self.UNSUPPORTED)
        if pick < 0.82:
            err = r.choice(self.UNKNOWN)
            return ("SELECT", "select * from custmer where customer_id = :vtg1",
                    {"vtg1": ("INT64", cid)}, 0, err)
        if pick < 0.86:
            # The log kept the placeholder but not its value.
            return ("SELECT", "select email from customer where customer_id = :vtg1", {}, 1, "")
        if pick < 0.93:
            return ("BEGIN", "begin", {}, 0, "")
        return ("COMMIT", "commit", {}, 0, "")

    def _line(self):
        r = self.rng
        stmt, sql, values, rows, err = self._statement()
        if self.tags != "none":
            trace = (" traceparent=00-" + self.TRACE_SLOT.decode() + "-00f067aa0ba902b7-01"
                     if self.tags == "trace" else "")
            if sql.startswith("/*"):  # these tags replace the mix's own
                sql = sql[sql.index("*/") + 3:]
            sql = f"/* app=web route=/checkout{trace} */ {sql}"
        duration = "%.6f" % min(r.expovariate(1000.0), 30.0)
        if r.random() < 0.03:
            user, caller = "", ""
        else:
            user = r.choice(["app_user", "app_user", "app_user", "reporting"])
            caller = user
        port = r.randint(30000, 60000)
        client = r.choice(["10.20.5.11", "10.20.5.12", "10.20.5.13"])
        bind = _bind_vars(values)
        if not self.tablet:
            head = f"Execute\t{client}:{port}\t{user}\t'{caller}'\t'{caller}'\t"
            tail = (f"\t{duration}\t0.000031\t{duration}\t0.000000\t{stmt}\t{_go_quote(sql)}"
                    f"\t{bind}\t1\t{rows}\t{_go_quote(err)}\t\n")
        else:
            method = {"BEGIN": "Begin", "COMMIT": "Commit"}.get(stmt, "Execute")
            plan = {"SELECT": "PASS_SELECT", "INSERT": "INSERT_PK", "UPDATE": "UPDATE_PK"}.get(
                stmt, "")
            call = (f"10.20.0.15:{port}:/queryservice.Query/{method}(gRPC)")
            head = f"{method}\t{call}\t{caller}\t'{caller}'\t'{caller}'\t"
            tail = (f"\t{duration}\t{plan}\t{_go_quote(sql)}\t{bind}\t1\t{_go_quote(sql)}"
                    f"\tmysql\t{duration}\t0.000004\t{rows}\t{64 * (rows + 1)}\t{_go_quote(err)}"
                    "\t\n")
        if self.version != 4:
            # Converted whole, with stand-in times that are cut out again.
            line = convert_line(head + "T0\tT1" + tail, self.tablet, self.version)
            head, tail = line.split("T0\tT1", 1)
        return head.encode(), tail.encode()

    def lines(self, count, when):
        """`count` lines that ended at `when` (seconds since the epoch)."""
        stamp = (time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(when))
                 + ".%06d" % int((when % 1) * 1e6)).encode()
        mid = stamp + b"\t" + stamp
        pool = self.pool
        n = len(pool)
        # A caller may replace the pool with one of another size.
        start = self.rng.randrange(n)
        out = b"".join(head + mid + tail
                       for head, tail in (pool[(start + i) % n] for i in range(count)))
        if self.tags == "trace":
            parts = out.split(self.TRACE_SLOT)
            ids = [b"%032x" % (self.traces + i + 1) for i in range(len(parts) - 1)]
            self.traces += len(ids)
            out = b"".join(p + t for p, t in zip(parts, ids + [b""]))
        return out


class Simulator:
    def __init__(self, kind, querylog_rate, querylog_mode="replay", querylog_seed=1,
                 querylog_file=None, querylog_once=False, querylog_tags="none",
                 querylog_time_scale=1.0, program=None, vitess_version=4,
                 querylog_hold=False, vars_page=None):
        vars1, vars2, qlog = KINDS[kind]
        self.kind = kind
        self.first = json.loads((DATA / "debug_vars" / vars1).read_text())
        self.second = json.loads((DATA / "debug_vars" / vars2).read_text())
        self.first, self.second = release_pages(kind, vitess_version, self.first, self.second,
                                                vars_page)
        if program:
            # Where the agent looks for vtexplain and vtctl.
            for page in (self.first, self.second):
                page["cmdline"][0] = program
        if isinstance(querylog_file, (str, pathlib.Path)):
            querylog_file = [querylog_file]
        qpaths = [pathlib.Path(f) for f in querylog_file or []] or [DATA / "querylog" / qlog]
        self.vitess_version = vitess_version
        # One pass per stream opened: the Nth stream replays the Nth file.
        self.querylogs = [[convert_line(l, kind != "vtgate", vitess_version)
                           for l in q.read_text().splitlines(keepends=True)] for q in qpaths]
        self.querylog_streams = 0
        self.querylog_once = querylog_once
        self.querylog_hold = querylog_hold
        self.vschema = (DATA / "vschema" / "debug_vschema.json").read_bytes()
        self.querylog_rate = querylog_rate
        self.querylog_mode = querylog_mode
        self.querylog_seed = querylog_seed
        self.querylog_tags = querylog_tags
        self.querylog_time_scale = querylog_time_scale
        self.start = time.monotonic()
        self.restarted_at = None
        self.healthy = True
        self.vars_requests = 0
        self.lock = threading.Lock()

    def elapsed(self):
        return time.monotonic() - self.start

    def vars_page(self, at=None):
        with self.lock:
            restarted = self.restarted_at
        page = grow(self.first, self.second, self.elapsed() if at is None else at, restarted)
        # The handler writes one variable per line, as Vitess does.
        body = "{\n" + ",\n".join(f"{json.dumps(k)}: {json.dumps(v)}" for k, v in page.items())
        return (body + "\n}\n").encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    sim: Simulator = None

    def log_message(self, *args):
        pass

    def send(self, status, body, ctype="text/plain; charset=utf-8"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        sim = self.sim
        if url.path == "/debug/vars":
            self.send(200, sim.vars_page(), "application/json; charset=utf-8")
            with sim.lock:
                sim.vars_requests += 1
        elif url.path == "/sim/stats":
            with sim.lock:
                stats = {"vars_requests": sim.vars_requests,
                         "querylog_streams": sim.querylog_streams}
            self.send(200, json.dumps(stats).encode(), "application/json")
        elif url.path == "/sim/vars":
            at = float(urllib.parse.parse_qs(url.query).get("at", ["0"])[0])
            self.send(200, sim.vars_page(at), "application/json; charset=utf-8")
        elif url.path == "/debug/health":
            if sim.healthy:
                self.send(200, b"ok")
            elif sim.kind == "vtgate":
                self.send(200, b"not ok")
            else:
                self.send(500, (DATA / "health" / "vttablet_not_ok_http500.txt").read_bytes())
        elif url.path == "/debug/vschema":
            self.send(200, sim.vschema, "application/json; charset=utf-8")
        elif url.path == "/debug/querylog":
            self.stream_querylog()
        else:
            self.send(404, b"404 page not found\n")

    def do_POST(self):
        sim = self.sim
        if self.path == "/sim/restart":
            with sim.lock:
                sim.restarted_at = sim.elapsed()
            self.send(200, b"restarted\n")
        elif self.path == "/sim/unhealthy":
            sim.healthy = False
            self.send(200, b"unhealthy\n")
        else:
            self.send(404, b"404 page not found\n")

    def stream_querylog(self):
        sim = self.sim
        with sim.lock:
            stream = sim.querylog_streams
            sim.querylog_streams += 1
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        try:
            if sim.querylog_rate <= 0:
                while True:  # rate 0: an open stream that never writes
                    time.sleep(3600)
            if sim.querylog_mode == "firehose":
                self.stream_firehose()
            else:
                self.stream_replay(sim.querylogs[min(stream, len(sim.querylogs) - 1)])
        except (BrokenPipeError, ConnectionResetError):
            pass

    def write_chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def stream_replay(self, querylog):
        sim = self.sim
        period = 1.0 / sim.querylog_rate
        i = 0
        while not (sim.querylog_once and i == len(querylog)):
            self.write_chunk(querylog[i % len(querylog)].encode())
            i += 1
            time.sleep(period)
        if sim.querylog_hold:
            while True:  # the pass is over; the stream stays open
                time.sleep(3600)
        self.wfile.write(b"0\r\n\r\n")  # the end of the chunked body
        self.wfile.flush()
        self.close_connection = True

    def stream_firehose(self):
        # Lines go out in slices every few milliseconds, as many as the rate
        # owes by then, so that high rates cost one write per slice.
        sim = self.sim
        hose = QuerylogFirehose(sim.kind, sim.querylog_seed, sim.querylog_tags,
                                sim.vitess_version)
        begin = time.monotonic()
        wall_begin = time.time()
        sent = 0
        slice_seconds = min(0.01, 1.0 / sim.querylog_rate)
        while True:
            now = time.monotonic()
            due = int((now - begin) * sim.querylog_rate) - sent
            while due > 0:
                n = min(due, 20000)
                when = wall_begin + (time.time() - wall_begin) * sim.querylog_time_scale
                self.write_chunk(hose.lines(n, when))
                sent += n
                due -= n
            time.sleep(max(0.0, begin + (sent + 1) / sim.querylog_rate - time.monotonic(),
                           slice_seconds if sim.querylog_rate > 100 else 0.0))


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--kind", choices=sorted(KINDS), default="vtgate")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--querylog-rate", type=float, default=10.0)
    ap.add_argument("--querylog-mode", choices=["replay", "firehose"], default="replay")
    ap.add_argument("--querylog-seed", type=int, default=1)
    ap.add_argument("--querylog-file", action="append",
                    help="replayed instead of the recorded log; given again, the Nth stream "
                         "opened replays the Nth file")
    ap.add_argument("--querylog-once", action="store_true")
    ap.add_argument("--querylog-hold", action="store_true",
                    help="with --querylog-once: keep the stream open after the pass")
    ap.add_argument("--querylog-tags", choices=["none", "stable", "trace"], default="none")
    ap.add_argument("--querylog-time-scale", type=float, default=1.0)
    ap.add_argument("--program", help="program path shown as the first cmdline word")
    ap.add_argument("--vars-page", help="from release 23: serve this variables page instead of "
                    "the release's own (e.g. testdata/vitess/debug_vars/"
                    "vttablet_primary_v23_busy.json)")
    ap.add_argument("--vitess-version", type=int, default=4,
                    help="the release (4 to 23) whose variables page, command line and "
                         "query-log layout are served")
    args = ap.parse_args(argv)
    Handler.sim = Simulator(args.kind, args.querylog_rate, args.querylog_mode, args.querylog_seed,
                            args.querylog_file, args.querylog_once, args.querylog_tags,
                            args.querylog_time_scale, args.program, args.vitess_version,
                            args.querylog_hold, args.vars_page)
    server = Server((args.host, args.port), Handler)
    host, port = server.server_address[:2]
    print(f"listening on {host}:{port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
