"""End-to-end checks of the tw-sql-digest command: the digests it prints for
known statements, its identifiers (first 8 bytes of the MD5 of the digest,
big-endian), its input forms and its errors."""
import hashlib
import json
import os
import subprocess

import pytest


def _binary():
    root = os.environ.get("TW_BUILD_DIR")
    if not root:
        pytest.skip("TW_BUILD_DIR is not set")
    for dirpath, _, files in os.walk(root):
        if "tw-sql-digest" in files:
            return os.path.join(dirpath, "tw-sql-digest")
    pytest.skip("tw-sql-digest not built")


def _run(args, data):
    return subprocess.run([_binary()] + args, input=data, capture_output=True, timeout=60)


def _id(digest):
    return hashlib.md5(digest.encode("latin-1")).hexdigest()[:16]


# (input with the line escapes, digest, verb)
CASES = [
    ("SELECT a, b FROM t WHERE x = 1 AND y IN (1,2,3)",
     "select a, b from t where x=? and y in (?)", "select"),
    ("select * from t1 where id=0x1F and name='bob' limit 10",
     "select * from t? where id=? and name=? limit ?", "select"),
    ("INSERT INTO t (a,b) VALUES (1,'x'),(2,'y')", "insert into t (a,b) values (?)", "insert"),
    ("update t set a = null where b is null", "update t set a=? where b is null", "update"),
    ("select * from t where c = null or d <=> null", "select * from t where c=? or d<=>null",
     "select"),
    ("select a from t where b = true or c = false", "select a from t where b=? or c=?", "select"),
    ("SELECT /*!40001 SQL_NO_CACHE */ * FROM t", "select /*!? sql_no_cache */ * from t", "select"),
    ("select 1 -- note\\nfrom dual", "select ? from dual", "select"),
    ("select x--1 from t", "select x-? from t", "select"),
    ("SELECT * FROM t WHERE s = 'it''s' AND u = 'a' 'b'", "select * from t where s=? and u=?",
     "select"),
    ("select 1e10, .5, 1.5, 0xFF, b'01', x'AB', N'abc', _utf8'abc'",
     "select ?, ?, ?, ?, ?, ?, ?, ?", "select"),
    ("select a . b from t", "select a.b from t", "select"),
    ("select/*c*/1", "select?", "select"),
    ("select * from t where (a,b) in ((1,2),(3,4))",
     "select * from t where (a,b) in ((?,?),(?,?))", "select"),
    ("select * from t where id in ()", "select * from t where id in ()", "select"),
    ("select cafe01, deadbeef, user2 from t", "select ?, deadbeef, user? from t", "select"),
    ("   ", "", ""),
    ("select 'abc", "select ?", "select"),
    ("select 1; select 2", "select ?; select ?", "select"),
    ("select x from (select y from t where z=1) as s",
     "select x from (select y from t where z=?) as s", "select"),
]


def test_digests_verbs_and_ids_of_known_statements():
    data = "".join(c[0] + "\n" for c in CASES).encode("latin-1")
    out = _run([], data)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.decode("latin-1").split("\n")
    assert lines[-1] == ""
    assert len(lines) - 1 == len(CASES)
    for (sql, digest, verb), line in zip(CASES, lines):
        qid, got_verb, got_digest, tags = line.split("\t")
        assert (got_digest, got_verb, tags) == (digest, verb, ""), sql
        assert qid == _id(digest), sql


def test_json_nul_separated_tags_and_options():
    data = b"select 1 /* app=web user=Bob uuid=1 */\0select cafe01\nfrom t\0"
    out = _run(["-0", "--json", "--digest-hex-in-object-names=false"], data)
    assert out.returncode == 0, out.stderr
    rows = [json.loads(line) for line in out.stdout.decode().splitlines()]
    assert [r["digest"] for r in rows] == ["select ?", "select cafe? from t"]
    assert rows[0]["tags"] == [{"name": "app", "value": "web"}, {"name": "user", "value": "bob"}]
    assert rows[0]["id"] == _id("select ?")
    assert rows[1]["truncated"] is False

    out = _run(["--max-digest-length=20", "--tag-delimiters=:,", "--tag-blacklist="],
               b"SELECT alpha, beta, gamma FROM tbl WHERE x = 12345 /* uuid:7,a:b */\n")
    assert out.stdout.decode() == f"{_id('select alpha, beta,')}\tselect\tselect alpha, beta,\t\n"

    out = _run(["--strip-columns-regexp=tbl"],
               b"SELECT col_a, col_b, col_c FROM tbl WHERE x = 1 /* uuid=1 k=v */\n")
    assert out.stdout.decode().split("\t")[2:] == ["select <columns> from tbl where x=?", "k=v\n"]


def test_escapes_round_trip_in_digest_output():
    out = _run(["--digest-protect-regexp=*"], b"select `a\\tb` from t\n")
    assert out.stdout.decode().split("\t")[2] == "select `a\\tb` from t"


@pytest.mark.parametrize("args,message", [
    (["--strip-columns-regexp-select=("], 'Invalid strip-columns-regexp-select regexp "(" : '),
    (["--digest-protect-regexp=a("], 'Invalid digest-protect-regexp regexp "a(" : '),
    (["--tag-delimiters=abc"], "too many delimiters provided"),
    (["--flags=mysql|nope"], "unknown digest flag: nope"),
    (["--bogus=1"], "unknown option --bogus"),
])
def test_bad_options_fail_with_status_2(args, message):
    out = _run(args, b"select 1\n")
    assert out.returncode == 2
    assert message in out.stderr.decode()
    assert out.stdout == b""
