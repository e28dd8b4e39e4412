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
