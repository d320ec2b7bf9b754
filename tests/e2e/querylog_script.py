"""Scripted vtgate query logs for end-to-end tests: lines in the exact layout
vtgate writes (tab-separated, ending with a tab and a newline), with the
values the tests choose, so that the tests know every field independently
of the agent's decoder."""
import datetime


def stamp(unix_seconds, micros=0):
    """The log's end-time text for a UTC instant (the agent runs with TZ=UTC)."""
    t = datetime.datetime.fromtimestamp(unix_seconds, datetime.timezone.utc)
    return t.strftime("%Y-%m-%d %H:%M:%S") + ".%06d" % micros


def bind_vars(values):
    """The bind-variables field: map[vtg1:type:T value:"V"  vtg2:...  ]."""
    if not values:
        return "map[]"
    return "map[" + " ".join(f'{name}:type:{typ} value:"{val}" '
                             for name, (typ, val) in values.items()) + "]"


def vtgate_line(end, duration, sql, values=None, rows=1, error="", user="app_user",
                origin="10.20.5.11:49322", stmt="SELECT"):
    """One "Execute" line. `end` is the end-time text, `duration` the seconds
    text as the log writes it."""
    return (f"Execute\t{origin}\t{user}\t'{user}'\t'{user}'\t{end}\t{end}\t{duration}"
            f"\t0.000031\t{duration}\t0.000000\t{stmt}\t\"{sql}\"\t{bind_vars(values)}"
            f"\t1\t{rows}\t\"{error}\"\t\n")


def write_log(path, lines):
    path.write_text("".join(lines))
    return path
