#!/usr/bin/env python3
"""Writes bench/digest_corpus.sql: realistic SQL statements, one per line,
with the bytes that cannot stand on a line escaped as \\, \n, \r and \t.
Deterministic (fixed seed), so the corpus is reproducible. No statement
contains ";" so that tools reading ";"-separated input see the same set."""
import random
import sys

rnd = random.Random(20240601)
NAMES = ["alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi"]
TABLES = ["users", "orders", "order_items", "accounts", "sessions", "products", "events"]


def word():
    return rnd.choice(NAMES)


def point_select():
    t = rnd.choice(TABLES)
    return (f"SELECT id, name, email, created_at FROM {t} WHERE id = {rnd.randint(1, 10**7)}")


def range_select():
    return (f"SELECT * FROM orders WHERE created_at BETWEEN '2024-0{rnd.randint(1, 9)}-01 00:00:00' "
            f"AND '2024-0{rnd.randint(1, 9)}-28 23:59:59' AND status = 'open' AND total >= "
            f"{rnd.uniform(1, 999):.2f} ORDER BY created_at DESC LIMIT {rnd.randint(10, 500)}")


def in_list():
    n = rnd.randint(3, 120)
    ids = ", ".join(str(rnd.randint(1, 10**9)) for _ in range(n))
    return f"select id, sku, price from products where id in ({ids}) and deleted = 0"


def insert_rows():
    rows = ",".join(
        f"({rnd.randint(1, 10**6)}, '{word()}@example.com', '{word()} {word()}', {rnd.random():.4f}, NOW())"
        for _ in range(rnd.randint(2, 40)))
    return f"INSERT INTO users (id, email, full_name, score, created_at) VALUES {rows}"


def update_comment():
    return (f"/* app=web,controller=checkout user={word()} request_id=req{rnd.randint(1, 10**6)} */ "
            f"UPDATE accounts SET balance = balance - {rnd.uniform(1, 100):.2f}, updated_at = NOW(), "
            f"note = 'paid invoice #{rnd.randint(1, 10**5)}' WHERE id = {rnd.randint(1, 10**6)} "
            f"AND version = {rnd.randint(1, 50)}")


def orm():
    uid = rnd.randint(1, 10**6)
    return ("SELECT `users`.`id` AS `users_id`, `users`.`email` AS `users_email`, "
            "`users`.`created_at` AS `users_created_at`, `profiles_1`.`id` AS `profiles_1_id`, "
            "`profiles_1`.`bio` AS `profiles_1_bio` FROM `users` LEFT OUTER JOIN `profiles` AS "
            "`profiles_1` ON `users`.`id` = `profiles_1`.`user_id` WHERE `users`.`id` = "
            f"{uid} AND `users`.`tenant_id` IN ({rnd.randint(1, 99)}, {rnd.randint(1, 99)}) "
            f"ORDER BY `users`.`id` LIMIT {rnd.randint(1, 50)} OFFSET {rnd.randint(0, 1000)}")


def long_statement():
    cols = ", ".join(f"t.col_{i} AS c{i}" for i in range(rnd.randint(120, 200)))
    conds = " OR ".join(f"(t.k{i} = '{word()}{rnd.randint(1, 999)}' AND t.v{i} > {rnd.randint(1, 10**6)})"
                        for i in range(rnd.randint(10, 30)))
    return f"SELECT {cols} FROM big_table_2024 t WHERE {conds}"


def subquery():
    return (f"select o.id, (select count(*) from order_items i where i.order_id = o.id) as n "
            f"from orders o where o.user_id in (select id from users where email like '%{word()}%') "
            f"and o.total > {rnd.randint(1, 500)}")


def malformed():
    return rnd.choice([
        f"SELECT * FROM t WHERE name = 'unterminated {word()}",
        f"select ((((a from t where b = {rnd.randint(1, 9)}",
        f"update t set x = 1 where y in (1, 2, 3 /* open comment",
        "select \x01\x02\xff\xfe from \xc3\xa9t\xe9 where x = \"a\\\"b\"",
        f"insert into t values (1, 'a'), (2, 'b'), ({rnd.randint(1, 9)}",
        "select */ /*! 123 from -- \n # x\n `unterminated",
    ])


KINDS = [(point_select, 30), (range_select, 12), (in_list, 12), (insert_rows, 8), (update_comment, 12),
         (orm, 12), (subquery, 6), (long_statement, 2), (malformed, 6)]


def escape(s):
    return s.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r").replace("\t", "\\t")


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "bench/digest_corpus.sql"
    kinds = [k for k, w in KINDS for _ in range(w)]
    with open(out, "w", encoding="latin-1", newline="\n") as f:
        for _ in range(2000):
            s = rnd.choice(kinds)()
            assert ";" not in s
            f.write(escape(s) + "\n")


if __name__ == "__main__":
    main()
