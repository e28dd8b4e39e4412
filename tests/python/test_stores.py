"""What both stores must answer the same way through the driver, large results read in
pieces, a link lost in the middle of a fetch, and the CSV paths against the programs'
own output."""

import io
import os
import subprocess

import pytest

import zt
from conftest import TOOLS, child_env

ROWS = 20000


def big_row(k):
    return (k, f"row {k} " + "x" * (k % 150), k * 3)


def test_large_results_are_fetched_in_pieces(any_server, table_name, tmp_path):
    with zt.connect(any_server.name) as c:
        cur = c.cursor()
        cur.execute(f"create table {table_name} (k int, s char(160), l long)")
        c.commit()
        if any_server.store is None:
            cur.executemany(f"insert into {table_name} values (?, ?, ?)",
                            (big_row(k) for k in range(ROWS)))
            assert cur.rowcount == ROWS
            c.commit()
        else:
            # Many single inserts in one transaction are slow on this store; the records
            # go in by import instead.
            path = tmp_path / "big.csv"
            path.write_text("".join(f"{k},{s},{l}\n" for k, s, l in map(big_row, range(ROWS))))
            assert c.import_(table_name, str(path)) == ROWS
        cur.execute(f"select k, s, l from {table_name} order by k")
        assert cur.rowcount == ROWS
        seen = 0
        sizes = set()
        while True:
            piece = cur.fetchmany(7777)
            if not piece:
                break
            sizes.add(len(piece))
            for row in piece:
                assert row == big_row(seen)
                seen += 1
        assert seen == ROWS and sizes == {7777, ROWS % 7777}
        cur.execute(f"select k from {table_name} where k >= ? order by k", (ROWS - 3,))
        assert [r for (r,) in cur] == [ROWS - 3, ROWS - 2, ROWS - 1]


def test_both_stores_answer_the_same(any_server, table_name):
    with zt.connect(any_server.name) as c:
        cur = c.cursor()
        cur.execute(f"create table {table_name} (k int, s char(20), f float, ul ulong)")
        c.commit()
        texts = ["it's", "'; drop table x;", "? ?", "plain", "ünï"]
        cur.executemany(f"insert into {table_name} values (?, ?, ?, ?)",
                        [(i, t, i / 4, 2**63 - 1 - i) for i, t in enumerate(texts)])
        c.rollback()
        cur.execute(f"select * from {table_name}")
        assert cur.fetchall() == []
        cur.executemany(f"insert into {table_name} values (?, ?, ?, ?)",
                        [(i, t, i / 4, 2**63 - 1 - i) for i, t in enumerate(texts)])
        c.commit()
        cur.execute(f"select k, s, f, ul from {table_name} where s like ? order by k", ("%'%",))
        assert cur.fetchall() == [(0, "it's", 0.0, 2**63 - 1), (1, "'; drop table x;", 0.25,
                                                                 2**63 - 2)]
        cur.execute(f"update {table_name} set s = ? where k > ?", ("upd", 2))
        assert cur.rowcount == 2
        with pytest.raises(zt.DataError):
            cur.execute(f"update {table_name} set s = ? where k = 0", ("x" * 21,))
        with pytest.raises(zt.ProgrammingError):
            cur.execute(f"select nope from {table_name}")
        c.rollback()
        cur.execute(f"select s from {table_name} order by k")
        assert [s for (s,) in cur] == texts


# Values of every kind into items of every type: what executemany stores must be what
# the same statements store one by one, whichever way its rows travel.
MANY_COLUMNS = "(k int, n int, u uint, h hex, f float, l long, ul ulong, s char(8))"
MANY_ROWS = [
    (0, -2**31, 2**32 - 1, 0, 0.1, -2**63, 2**63 - 1, "it's"),
    (1, 2**31 - 1, 0, 2**32 - 1, -0.0, 2**63 - 1, 0, "exactly8"),
    (2, True, False, 7, 1 / 3, -1, 5, "bÿ".encode()),
    (3, 4, 5, 6, 16777217.0, 7, 8, bytearray(b"q'q")),
    (4, 3.0, 4, 5, 123456.789, 2.0**62, 9, "ünï"),
    (5, 1, 2, 3, 2**40 + 1, 4, 5, 123),
    (6, 1, 2, 3, -7, 4, 5, 0.7),
    (7, -0.0, 2, 3, 1e-8, 4, 5, -1234567),
    (8, 1, 2, 3, 2.0**62, 4, 5, ""),
    # Halfway between two 32-bit floats: the literal's digits decide which one it is.
    (9, 1, 2, 3, 95603.43359375, 4, 5, "mid"),
    (10, 1, 2, 3, -5655.137939453125, 4, 5, "mid"),
]


def test_executemany_stores_what_the_statements_store(any_server, table_name):
    with zt.connect(any_server.name) as c:
        cur = c.cursor()
        for t in (table_name, table_name + "s"):
            cur.execute(f"create table {t} {MANY_COLUMNS}")
        insert = "insert into {} values (?, ?, ?, ?, ?, ?, ?, ?)"
        cur.executemany(insert.format(table_name), MANY_ROWS * 50)
        assert cur.rowcount == len(MANY_ROWS) * 50
        for row in MANY_ROWS * 50:
            cur.execute(insert.format(table_name + "s"), row)
        c.commit()
        cur.execute(f"select * from {table_name} order by k")
        many = cur.fetchall()
        cur.execute(f"select * from {table_name}s order by k")
        # By their text, so that a negative zero is told from a zero.
        assert repr(many) == repr(cur.fetchall())
        assert [r[0] for r in many] == sorted(list(range(len(MANY_ROWS))) * 50)


NAMED_INSERTS = [
    # (the statement, its rows, what the table holds after them)
    ("insert into {t} (s, k) values (?, ?)", [("a", 1), ("b", 2)],
     [(1, 0, "a"), (2, 0, "b")]),
    ("insert into {t} (k, k) values (?, ?)", [(1, 2), (3, 4)], [(2, 0, ""), (4, 0, "")]),
    ("INSERT INTO {T} VALUES (?, ?, ?)", [(1, 2, "x"), (3, 4, "y")],
     [(1, 2, "x"), (3, 4, "y")]),
    ("insert into {t} values (?, ?, ?); ", [(1, 2, "x"), (3, 4, "y")],
     [(1, 2, "x"), (3, 4, "y")]),
]


@pytest.mark.parametrize("sql,rows,held", NAMED_INSERTS)
def test_executemany_of_inserts_naming_their_columns(any_server, table_name, sql, rows, held):
    with zt.connect(any_server.name) as c:
        cur = c.cursor()
        cur.execute(f"create table {table_name} (k int, n long, s char(4))")
        cur.executemany(sql.format(t=table_name, T=table_name.upper()), rows * 40)
        assert cur.rowcount == len(rows) * 40
        cur.execute(f"select * from {table_name} order by k")
        assert cur.fetchall() == sorted(held * 40)


REFUSED_ROWS = [
    # (a row the server refuses, the error)
    ((1, "far too long"), zt.DataError),
    ((2**31, "a"), zt.DataError),
    ((1.5, "a"), zt.DataError),
    (("1", "a"), zt.DataError),
    ((1, "a\0"), zt.DataError),
    ((1, 2, "a"), zt.ProgrammingError),
]


@pytest.mark.parametrize("bad,error", REFUSED_ROWS)
def test_executemany_refuses_a_row_after_the_rows_before_it(any_server, table_name, bad,
                                                             error):
    with zt.connect(any_server.name) as c:
        cur = c.cursor()
        cur.execute(f"create table {table_name} (k int, s char(4))")
        c.commit()
        rows = [(k, "ok") for k in range(5000)]
        with pytest.raises(error) as e:
            cur.executemany(f"insert into {table_name} values (?, ?)", rows + [bad] + rows)
        if error is zt.DataError and bad[1] != "a\0":
            assert "failed after 5000 statements" in str(e.value)
        cur.execute(f"select k from {table_name} order by k")
        assert [k for (k,) in cur.fetchall()] == list(range(5000))
        c.rollback()
        # A view takes no rows, however they travel.
        cur.execute(f"create view {table_name}v as select k from {table_name}")
        c.commit()
        with pytest.raises(zt.DataError):
            cur.executemany(f"insert into {table_name}v values (?)", [(1,), (2,)])


# What each store refuses about names and definitions, and the class it comes as.  The
# SQL has no constraint on rows: a PRIMARY KEY is taken and not enforced, so nothing is
# an IntegrityError.
DEFINITION_ERRORS = [
    ("create table {t} (k int)", zt.ProgrammingError, "already exist"),
    ("create table {T} (k int)", zt.ProgrammingError, "already exist"),
    ("create view {t} as select k from {t}", zt.ProgrammingError, "already exist"),
    ("create table {t}2 (a int, a int)", zt.ProgrammingError, "already exist"),
    ("drop table {t}", zt.OperationalError, "table is busy"),
    ("drop table {t}_none", zt.ProgrammingError, "no entry"),
]


@pytest.mark.parametrize("sql,error,text", DEFINITION_ERRORS)
def test_definitions_refused_alike_and_keys_not_enforced(any_server, table_name, sql, error,
                                                        text):
    with zt.connect(any_server.name) as c:
        cur = c.cursor()
        cur.execute(f"create table {table_name} (k int primary key, s char(4))")
        cur.execute(f"create view {table_name}v as select k from {table_name}")
        cur.executemany(f"insert into {table_name} values (?, ?)", [(1, "a"), (1, "b")])
        cur.execute(f"insert into {table_name} values (1, 'c')")
        c.commit()
        with pytest.raises(error) as e:
            cur.execute(sql.format(t=table_name, T=table_name.upper()))
        assert e.value.text == text
        assert not isinstance(e.value, zt.IntegrityError)
        cur.execute(f"select s from {table_name} where k = 1 order by s")
        assert cur.fetchall() == [("a",), ("b",), ("c",)]


def test_a_link_lost_mid_fetch_is_an_operational_error(own_server, table_name):
    c = zt.connect(own_server.name)
    cur = c.cursor()
    cur.execute(f"create table {table_name} (k int, s char(200))")
    cur.executemany(f"insert into {table_name} values (?, ?)",
                    [(k, "y" * 200) for k in range(5000)])
    c.commit()
    cur.execute(f"select * from {table_name}")
    assert len(cur.fetchmany(10)) == 10
    own_server.kill()
    with pytest.raises(zt.OperationalError) as e:
        cur.fetchall()
    assert "fetching rows failed after" in str(e.value)
    with pytest.raises(zt.OperationalError):
        cur.execute(f"select * from {table_name}")
    c.close()
    assert c.closed


# ---------------------------------------------------------------------------------
CSV_ROWS = [
    ("plain", 1, 2, 3, 1.5, -4, 5),
    ("with,comma", -2147483648, 4294967295, 4294967295, -0.25, -2**63, 2**63 - 1),
    ('with "quote"', 0, 0, 0, 0.0, 0, 0),
    ("it's", 7, 7, 0xABC, 1024.5, 1, 2),
    ("", 9, 9, 9, 9.0, 9, 9),
]
COLUMNS = "(name char(24), n int, u uint, h hex, f float, l long, ul ulong)"


def run_tool(args, cwd):
    return subprocess.run([os.path.join(TOOLS, args[0])] + args[1:], cwd=cwd, env=child_env(),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)


def filled(server, name, rows=CSV_ROWS):
    with zt.connect(server.name) as c:
        cur = c.cursor()
        cur.execute(f"create table {name} {COLUMNS}")
        cur.executemany(f"insert into {name} values (?, ?, ?, ?, ?, ?, ?)", rows)


def test_export_writes_what_ztexport_writes(any_server, table_name, tmp_path):
    filled(any_server, table_name)
    done = run_tool(["ztExport", any_server.name, table_name, "2"], tmp_path)
    assert done.returncode == 0, done.stderr
    theirs = (tmp_path / f"{table_name}.csv").read_bytes()
    assert theirs.count(b"\n") == len(CSV_ROWS)
    with zt.connect(any_server.name) as c:
        assert c.export(table_name, str(tmp_path / "ours.csv"), batch=2) == len(CSV_ROWS)
        assert (tmp_path / "ours.csv").read_bytes() == theirs
        binary = io.BytesIO()
        assert c.export(table_name, binary) == len(CSV_ROWS)
        assert binary.getvalue() == theirs
        text = io.StringIO()
        c.export(table_name, text)
        assert text.getvalue().encode() == theirs
        with pytest.raises(zt.ProgrammingError) as e:
            c.export(table_name + "_none", io.BytesIO())
        assert str(e.value) == f"cannot open table '{table_name}_none': no entry"
        with pytest.raises(zt.OperationalError) as e:
            c.export(table_name, str(tmp_path / "no" / "such" / "dir.csv"))
        assert "cannot create: No such file or directory" in str(e.value)


def test_import_reads_what_ztexport_writes(any_server, table_name, tmp_path):
    filled(any_server, table_name)
    run_tool(["ztExport", any_server.name, table_name], tmp_path)
    source = tmp_path / f"{table_name}.csv"
    copy = table_name + "c"
    with zt.connect(any_server.name) as c:
        c.cursor().execute(f"create table {copy} {COLUMNS}")
        c.commit()
        assert c.import_(copy, str(source), batch=2) == len(CSV_ROWS)
        with open(source, "rb") as f:
            assert c.import_(copy, f) == len(CSV_ROWS)
        cur = c.cursor()
        cur.execute(f"select * from {copy}")
        assert sorted(cur.fetchall()) == sorted(CSV_ROWS * 2)
    done = run_tool(["ztExport", any_server.name, copy], tmp_path)
    assert done.returncode == 0
    assert (tmp_path / f"{copy}.csv").read_bytes() == source.read_bytes() * 2


def test_import_from_a_reader_that_gives_more_than_asked(server, table_name):
    class Whole:
        """Gives all it has at the first read, whatever size is asked for."""
        def __init__(self, data):
            self.data = data

        def read(self, size):
            data, self.data = self.data, b""
            return data

    rows = [(f"line {k} " + "z" * 80, k, k, k, k / 2, -k, k) for k in range(40000)]
    data = "".join(",".join(str(v) for v in row) + "\n" for row in rows).encode()
    assert len(data) > 3 << 20
    with zt.connect(server.name) as c:
        c.cursor().execute(f"create table {table_name} (name char(100), n int, u uint, "
                           "h hex, f float, l long, ul ulong)")
        assert c.import_(table_name, Whole(data + b"last,1,2,3,4.5,6,7")) == len(rows) + 1
        cur = c.cursor()
        cur.execute(f"select name, n, l from {table_name} where n = ? or name = ?",
                    (39999, "last"))
        assert sorted(cur.fetchall()) == [("last", 1, 6), (rows[-1][0], 39999, -39999)]
        cur.execute(f"select n from {table_name}")
        assert cur.rowcount == len(rows) + 1


def test_import_and_export_callbacks_may_use_the_connection(server, table_name):
    lines = b"".join(b"name %d,%d,1,2,3.5,4,5\n" % (k, k) for k in range(40000))
    with zt.connect(server.name) as c:
        cur = c.cursor()
        cur.execute(f"create table {table_name} {COLUMNS}")
        cur.execute(f"insert into {table_name} values ('seen', -1, 1, 2, 3.5, 4, 5)")

        class Meddling:
            """A reader or writer that asks the same connection something every call."""
            def __init__(self, data=b"", fail_at=None):
                self.data, self.calls, self.fail_at, self.out = data, 0, fail_at, []

            def look(self):
                self.calls += 1
                if self.calls == self.fail_at:
                    raise ValueError("the reader gave up")
                cur.execute(f"select name from {table_name} where n = ?", (-1,))
                assert cur.fetchall() == [("seen",)]

            def read(self, size):
                self.look()
                piece, self.data = self.data[:65536], self.data[65536:]
                return piece

            def write(self, data):
                self.look()
                self.out.append(data)

        reader = Meddling(lines)
        assert c.import_(table_name, reader, batch=100) == 40000
        assert reader.calls > 10
        writer = Meddling()
        assert c.export(table_name, writer, batch=100) == 40001
        assert writer.calls > 1 and b"".join(writer.out).count(b"\n") == 40001
        with pytest.raises(ValueError):
            c.import_(table_name, Meddling(lines, fail_at=5), batch=100)
        cur.execute(f"select n from {table_name} where n < ?", (1,))
        assert sorted(cur.fetchall()) == [(-1,), (0,), (0,)]


BAD_CSV = [
    (b"a,1,2,3,4.0,5,6\nb,1,2\n", zt.DataError),
    (b"a,1,2,3,4.0,5,6\nb,x,2,3,4.0,5,6\n", zt.DataError),
    (b"a,1,2,3,4.0,5,6\nb,,2,3,4.0,5,6\n", zt.DataError),
    (b"a,1,2,3,4.0,5,6\nb,99999999999,2,3,4.0,5,6\n", zt.DataError),
    (b"a,1,2,3,4.0,5,6\nb,1,2,3,4.0,5,6,7\n", zt.DataError),
]


@pytest.mark.parametrize("content,error", BAD_CSV)
def test_import_fails_for_the_reasons_ztimport_gives(server, table_name, tmp_path, content,
                                                    error):
    with zt.connect(server.name) as c:
        c.cursor().execute(f"create table {table_name} {COLUMNS}")
    path = tmp_path / "bad.csv"
    path.write_bytes(content)
    done = run_tool(["ztImport", server.name, table_name, str(path), "1"], tmp_path)
    assert done.returncode != 0
    # "ztImport: FILE:LINE: REASON" then "ztImport: N records inserted before the failure"
    said = [line.split(": ", 1)[1] for line in done.stderr.decode().splitlines()]
    with zt.connect(server.name) as c:
        c.cursor().execute(f"delete from {table_name}")
        c.commit()
        with pytest.raises(error) as e:
            c.import_(table_name, str(path), batch=1)
        assert str(e.value) == "; ".join(said)


def test_import_of_a_missing_file_or_table(server, table_name, tmp_path):
    with zt.connect(server.name) as c:
        with pytest.raises(zt.OperationalError) as e:
            c.import_(table_name, str(tmp_path / "none.csv"))
        assert str(e.value).endswith("none.csv: cannot open: No such file or directory")
        (tmp_path / "one.csv").write_bytes(b"1\n")
        with pytest.raises(zt.ProgrammingError) as e:
            c.import_(table_name, str(tmp_path / "one.csv"))
        assert str(e.value) == f"cannot open table '{table_name}': no entry"
        with pytest.raises(zt.ProgrammingError):
            c.import_(table_name, str(tmp_path / "one.csv"), batch=0)
