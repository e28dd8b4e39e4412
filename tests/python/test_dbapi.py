"""The driver's shape: module attributes, connections, cursors, parameters and errors,
against a real ztServer on the SQLite store."""

import os
import signal
import threading
import time

import pytest

import zt


@pytest.fixture
def conn(server):
    c = zt.connect(server.name)
    yield c
    if not c.closed:
        c.close()


ALL_TYPES = "(name char(24), n int, u uint, h hex, f float, l long, ul ulong)"


def make_table(conn, name, columns=ALL_TYPES):
    conn.cursor().execute(f"create table {name} {columns}")
    conn.commit()


# ---------------------------------------------------------------------------------
def test_module_attributes():
    assert zt.apilevel == "2.0"
    assert zt.threadsafety in (1, 2, 3)
    assert zt.paramstyle == "qmark"


EXCEPTION_TREE = [
    (zt.Warning, Exception),
    (zt.Error, Exception),
    (zt.InterfaceError, zt.Error),
    (zt.DatabaseError, zt.Error),
    (zt.DataError, zt.DatabaseError),
    (zt.OperationalError, zt.DatabaseError),
    (zt.IntegrityError, zt.DatabaseError),
    (zt.InternalError, zt.DatabaseError),
    (zt.ProgrammingError, zt.DatabaseError),
    (zt.NotSupportedError, zt.DatabaseError),
]


@pytest.mark.parametrize("cls,base", EXCEPTION_TREE, ids=lambda c: c.__name__)
def test_exception_hierarchy_also_on_connections(cls, base, conn):
    assert issubclass(cls, base)
    assert getattr(conn, cls.__name__) is cls
    assert getattr(zt.Connection, cls.__name__) is cls


def test_type_objects_compare_with_type_codes(conn, table_name):
    make_table(conn, table_name)
    cur = conn.cursor()
    cur.execute(f"select * from {table_name}")
    codes = [d[1] for d in cur.description]
    assert codes == ["STRING", "INT", "UINT", "HEX", "FLOAT", "LONG", "ULONG"]
    assert codes[0] == zt.STRING and codes[0] != zt.NUMBER
    assert all(c == zt.NUMBER for c in codes[1:])
    assert all(c != zt.STRING for c in codes[1:])
    for nothing in (zt.BINARY, zt.DATETIME, zt.ROWID):
        assert all(c != nothing for c in codes)
    assert zt.Binary(bytearray(b"ab")) == b"ab"
    for ctor, args in [(zt.Date, (2024, 1, 2)), (zt.Time, (1, 2, 3)),
                       (zt.Timestamp, (2024, 1, 2, 3, 4, 5)), (zt.DateFromTicks, (0,)),
                       (zt.TimeFromTicks, (0,)), (zt.TimestampFromTicks, (0,))]:
        with pytest.raises(zt.NotSupportedError):
            ctor(*args)


def test_the_interpreter_keeps_its_signal_handling(conn, table_name):
    """The library's runtime is set up without its signal handlers: an interrupt is
    still Python's KeyboardInterrupt, not the end of the process."""
    make_table(conn, table_name, "(k int)")
    conn.cursor().execute(f"select k from {table_name}")  # the link is in use
    with pytest.raises(KeyboardInterrupt):
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(5)
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler


@pytest.mark.parametrize("name", ["ZT_NO_SUCH_NAME_AT_ALL", "127.0.0.1:1"])
def test_connect_failures_are_operational(name):
    with pytest.raises(zt.OperationalError) as e:
        zt.connect(name)
    assert e.value.code != 0 and e.value.text


def test_connect_by_host_and_port(server):
    c = zt.connect(f"127.0.0.1:{server.port}")
    assert not c.closed and c.server == f"127.0.0.1:{server.port}"
    c.close()


# ---------------------------------------------------------------------------------
def test_description_rowcount_and_fetch_methods(conn, table_name):
    make_table(conn, table_name, "(k int, v char(8))")
    cur = conn.cursor()
    assert cur.description is None and cur.rowcount == -1 and cur.arraysize == 1
    cur.executemany(f"insert into {table_name} values (?, ?)",
                    [(i, f"v{i}") for i in range(10)])
    assert cur.rowcount == 10 and cur.description is None
    cur.execute(f"select k, v from {table_name} order by k")
    assert cur.rowcount == 10
    assert cur.description == (("k", "INT", None, 4, None, None, False),
                                ("v", "STRING", None, 8, None, None, False))
    assert cur.fetchone() == (0, "v0")
    assert cur.fetchmany() == [(1, "v1")]           # arraysize rows
    cur.arraysize = 3
    assert cur.fetchmany() == [(2, "v2"), (3, "v3"), (4, "v4")]
    assert cur.fetchmany(2) == [(5, "v5"), (6, "v6")]
    assert cur.rownumber == 7
    assert next(iter(cur)) == (7, "v7")
    assert list(cur) == [(8, "v8"), (9, "v9")]
    assert cur.fetchone() is None and cur.fetchmany(5) == [] and cur.fetchall() == []
    cur.execute(f"update {table_name} set v = 'x' where k < 4")
    assert cur.rowcount == 4 and cur.description is None
    with pytest.raises(zt.ProgrammingError):
        cur.fetchone()
    cur.execute(f"delete from {table_name} where k >= 8")
    assert cur.rowcount == 2
    cur.execute(f"select * from {table_name} where k > 100")
    assert cur.rowcount == 0 and cur.fetchall() == [] and len(cur.description) == 2
    cur.setinputsizes([4, 8])
    cur.setoutputsize(100)
    cur.setoutputsize(100, 1)
    with pytest.raises(zt.NotSupportedError):
        cur.callproc("p", (1,))
    with pytest.raises(zt.NotSupportedError):
        cur.nextset()
    assert cur.connection is conn


VALUES = [
    ("zero", 0, 0, 0, 0.0, 0, 0),
    ("smallest", -2**31, 0, 0, -1.5, -2**63, 0),
    ("largest", 2**31 - 1, 2**32 - 1, 2**32 - 1, 3.25, 2**63 - 1, 2**63 - 1),
    ("fraction", 7, 7, 0xABCDEF, 0.125, -1, 1),
]


def test_values_round_trip_as_python_types(conn, table_name):
    make_table(conn, table_name)
    cur = conn.cursor()
    cur.executemany(f"insert into {table_name} (name, n, u, h, f, l, ul) "
                    "values (?, ?, ?, ?, ?, ?, ?)", VALUES)
    conn.commit()
    cur.execute(f"select name, n, u, h, f, l, ul from {table_name}")
    rows = sorted(cur.fetchall())
    assert rows == sorted(VALUES)
    for row in rows:
        assert [type(v) for v in row] == [str, int, int, int, float, int, int]


def test_ulong_values_from_2_63_come_through_import(conn, table_name, tmp_path):
    """The whole ulong range reads back as int, whatever wrote it."""
    make_table(conn, table_name, "(ul ulong)")
    path = tmp_path / "big.csv"
    # The CSV form writes a ulong as a signed number, as the programs do.
    path.write_bytes(b"-1\n-9223372036854775808\n")
    assert conn.import_(table_name, str(path)) == 2
    cur = conn.cursor()
    cur.execute(f"select ul from {table_name}")
    assert sorted(cur.fetchall()) == [(2**63,), (2**64 - 1,)]


HOSTILE = [
    "it's",
    "''",
    "'",
    "x'); drop table victim;",
    "'; delete from victim; select '",
    "? and ?",
    "back\\slash",
    "semi;colon",
    "new\nline\ttab",
    "-- not a comment",
    "/* nor this */",
    "ünïcødé ✓",
    "",
]


def test_hostile_parameters_are_values_and_nothing_else(conn, table_name):
    make_table(conn, table_name, "(k int, s char(64))")
    victim = table_name + "v"
    make_table(conn, victim, "(k int)")
    cur = conn.cursor()
    cur.execute(f"insert into {victim} values (1)")
    cur.executemany(f"insert into {table_name} values (?, ?)", list(enumerate(HOSTILE)))
    cur.execute(f"insert into {table_name} values (?, ?)", (100, "'?'"))
    conn.commit()
    cur.execute(f"select k, s from {table_name} order by k")
    assert cur.fetchall() == list(enumerate(HOSTILE)) + [(100, "'?'")]
    for k, text in enumerate(HOSTILE):
        cur.execute(f"select k from {table_name} where s = ?", (text,))
        assert cur.fetchall() == [(k,)], text
    cur.execute(f"select k from {victim}")
    assert cur.fetchall() == [(1,)]


def test_question_marks_inside_texts_are_not_placeholders(conn, table_name):
    make_table(conn, table_name, "(k int, s char(16))")
    cur = conn.cursor()
    cur.execute(f"insert into {table_name} values (?, 'a?b')", (1,))
    cur.execute(f"insert into {table_name} values (2, 'it''s ?')")
    cur.execute(f"select s from {table_name} where s = 'a?b' or k = ? order by k", (2,))
    assert cur.fetchall() == [("a?b",), ("it's ?",)]
    with pytest.raises(zt.ProgrammingError):
        cur.execute(f"insert into {table_name} values (?, '?')", (1, "x"))


BAD_PARAMETERS = [
    ((1,), zt.ProgrammingError),              # too few
    ((1, "a", 2), zt.ProgrammingError),       # too many
    ("ab", zt.ProgrammingError),              # a string is not a parameter list
    ({"k": 1}, zt.ProgrammingError),
    ((None, "a"), zt.NotSupportedError),      # no NULL
    ((1, None), zt.NotSupportedError),
    ((1, "a\0b"), zt.DataError),              # would end the statement list early
    ((2**63, "a"), zt.DataError),             # beyond an int column
    ((2**64, "a"), zt.DataError),             # beyond any integer
    ((1, "\udcff\udcfe raw"), zt.DataError),  # text that is not UTF-8, on either store
    ((-2**63 - 1, "a"), zt.DataError),
    ((float("inf"), "a"), zt.DataError),
    ((float("nan"), "a"), zt.DataError),
    ((1e19, "a"), zt.DataError),
    (([1], "a"), zt.ProgrammingError),
    ((object(), "a"), zt.ProgrammingError),
]


@pytest.mark.parametrize("params,error", BAD_PARAMETERS)
def test_parameters_without_a_literal_are_refused(conn, table_name, params, error):
    make_table(conn, table_name, "(k long, s char(8))")
    cur = conn.cursor()
    with pytest.raises(error):
        cur.execute(f"insert into {table_name} values (?, ?)", params)
    with pytest.raises(error):
        cur.executemany(f"insert into {table_name} values (?, ?)", [(5, "ok"), params])
    conn.rollback()
    cur.execute(f"select * from {table_name}")
    assert cur.fetchall() == []
    conn.rollback()
    assert not conn.in_transaction
    # A row refused after earlier lists of statements went out.
    many = [(k, "ok") for k in range(3000)] + [params]
    with pytest.raises(error):
        cur.executemany(f"insert into {table_name} values (?, ?)", many)
    assert conn.in_transaction
    conn.rollback()
    cur.execute(f"insert into {table_name} values (?, ?)", (1, "after"))
    conn.commit()
    cur.execute(f"select * from {table_name}")
    assert cur.fetchall() == [(1, "after")]


def test_numbers_are_sent_exactly(conn, table_name):
    make_table(conn, table_name, "(l long, f float)")
    cur = conn.cursor()
    floats = [0.5, -2.75, 1e-3, 123456.0, 5.0, -0.0, 2.0**62]
    cur.executemany(f"insert into {table_name} values (?, ?)",
                    [(i - 3, f) for i, f in enumerate(floats)])
    cur.execute(f"select l, f from {table_name} order by l")
    import struct
    single = [struct.unpack("f", struct.pack("f", f))[0] for f in floats]
    assert cur.fetchall() == [(i - 3, s) for i, s in enumerate(single)]
    cur.execute(f"select l from {table_name} where l = ?", (-3,))
    assert cur.fetchall() == [(-3,)]
    cur.execute(f"select l from {table_name} where l > ? order by l", (0,))
    assert [r[0] for r in cur.fetchall()] == [1, 2, 3]


def test_ulong_values_take_the_whole_unsigned_range(conn, table_name):
    make_table(conn, table_name, "(u ulong, k int)")
    cur = conn.cursor()
    values = [0, 2**63 - 1, 2**63, 2**64 - 1]
    cur.executemany(f"insert into {table_name} values (?, ?)",
                    [(u, k) for k, u in enumerate(values)])
    cur.execute(f"insert into {table_name} values (?, ?)", (2**64 - 2, 9))
    cur.execute(f"select u from {table_name} order by k")
    assert [r[0] for r in cur.fetchall()] == values + [2**64 - 2]
    cur.execute(f"select k from {table_name} where u > ? order by k", (2**63 - 1,))
    assert [r[0] for r in cur.fetchall()] == [2, 3, 9]


# ---------------------------------------------------------------------------------
ERRORS = [
    ("selec * from {t}", zt.ProgrammingError, "parse error"),
    ("select * from {t}; selec * from {t}", zt.ProgrammingError, "parse error"),
    ("select * from {t};;", zt.ProgrammingError, "parse error"),
    ("select * from {t} where s = 'open", zt.ProgrammingError, "parse error"),
    ("select * from {t}_none", zt.ProgrammingError, "no entry"),
    ("select nosuch from {t}", zt.ProgrammingError, "cannot find item name"),
    ("create table {t} (k int)", zt.ProgrammingError, "already exist"),
    ("insert into {t} values (1, 'far too long for it')", zt.DataError, "invalid argument"),
    ("insert into {t} values (4294967296, 'a')", zt.DataError, "invalid argument"),
]


@pytest.mark.parametrize("sql,error,text", ERRORS)
def test_errors_map_to_their_classes_with_code_and_text(conn, table_name, sql, error, text):
    make_table(conn, table_name, "(k int, s char(4))")
    with pytest.raises(error) as e:
        conn.cursor().execute(sql.format(t=table_name))
    assert e.value.text == text
    assert str(e.value).endswith(text)
    assert e.value.code == {"parse error": 0x1E000001, "no entry": 0x0B00000F,
                            "cannot find item name": 0x0B00000E, "already exist": 0x0B000006,
                            "invalid argument": 0x0B000007}[text]


def test_a_busy_table_is_an_operational_error(conn, table_name):
    make_table(conn, table_name, "(k int)")
    conn.cursor().execute(f"create view {table_name}v as select k from {table_name}")
    conn.commit()
    with pytest.raises(zt.OperationalError) as e:
        conn.cursor().execute(f"drop table {table_name}")
    assert e.value.text == "table is busy"


def test_a_statement_list_stops_at_its_first_failure(conn, table_name):
    make_table(conn, table_name, "(k int)")
    cur = conn.cursor()
    with pytest.raises(zt.DataError):
        cur.execute(f"insert into {table_name} values (1); insert into {table_name} "
                    f"values (99999999999); insert into {table_name} values (3);")
    conn.commit()
    cur.execute(f"select k from {table_name}")
    assert cur.fetchall() == [(1,)]
    # A list with a statement that does not parse is not sent at all, whatever
    # statements before it did parse.
    for garbage in ["insrt into {t} values (5)", "insert into {t} values ('5)"]:
        with pytest.raises(zt.ProgrammingError):
            cur.execute(f"insert into {table_name} values (4); " + garbage.format(t=table_name))
    conn.commit()
    cur.execute(f"select k from {table_name}")
    assert cur.fetchall() == [(1,)]


def test_executemany_failure_keeps_what_went_before_in_the_transaction(conn, table_name):
    make_table(conn, table_name, "(k int)")
    cur = conn.cursor()
    rows = [(1,), (2,), (2**40,), (4,)]
    with pytest.raises(zt.DataError) as e:
        cur.executemany(f"insert into {table_name} values (?)", rows)
    assert "after 2 statements" in str(e.value)
    assert conn.in_transaction
    conn.rollback()
    cur.execute(f"select k from {table_name}")
    assert cur.fetchall() == []


# ---------------------------------------------------------------------------------
def test_transactions_begin_implicitly_and_end_by_commit_or_rollback(server, table_name):
    a = zt.connect(server.name)
    b = zt.connect(server.name)
    make_table(a, table_name, "(k int)")
    cur = a.cursor()
    assert not a.in_transaction
    cur.execute(f"insert into {table_name} values (1)")
    assert a.in_transaction
    a.rollback()
    assert not a.in_transaction
    cur.execute(f"insert into {table_name} values (2)")
    a.commit()
    a.commit()  # nothing to do
    rb = b.cursor()
    rb.execute(f"select k from {table_name}")
    assert rb.fetchall() == [(2,)]
    b.rollback()
    # Closing with a transaction open rolls it back.
    cur.execute(f"insert into {table_name} values (3)")
    a.close()
    rb.execute(f"select k from {table_name}")
    assert rb.fetchall() == [(2,)]
    b.close()


def test_import_joins_an_open_transaction_and_begins_none(server, table_name, tmp_path):
    path = tmp_path / "k.csv"
    path.write_bytes(b"1\n2\n")
    a = zt.connect(server.name)
    b = zt.connect(server.name)
    make_table(a, table_name, "(k int)")
    a.cursor().execute(f"insert into {table_name} values (0)")
    assert a.import_(table_name, str(path)) == 2
    a.rollback()
    cur = b.cursor()
    cur.execute(f"select k from {table_name}")
    assert cur.fetchall() == []
    b.commit()
    assert a.import_(table_name, str(path)) == 2
    assert not a.in_transaction
    cur.execute(f"select k from {table_name} order by k")
    assert cur.fetchall() == [(1,), (2,)]
    a.close()
    b.close()


def test_autocommit_commits_each_statement(server, table_name):
    a = zt.connect(server.name, autocommit=True)
    assert a.autocommit
    make_table(a, table_name, "(k int)")
    a.cursor().execute(f"insert into {table_name} values (1)")
    assert not a.in_transaction
    a.rollback()
    a.autocommit = False
    a.cursor().execute(f"insert into {table_name} values (2)")
    assert a.in_transaction
    a.autocommit = True  # commits what is open
    assert not a.in_transaction
    with zt.connect(server.name) as b:
        cur = b.cursor()
        cur.execute(f"select k from {table_name} order by k")
        assert cur.fetchall() == [(1,), (2,)]
    a.close()


def test_context_manager_commits_or_rolls_back_and_closes(server, table_name):
    with zt.connect(server.name) as c:
        make_table(c, table_name, "(k int)")
        c.cursor().execute(f"insert into {table_name} values (1)")
    assert c.closed
    with pytest.raises(RuntimeError):
        with zt.connect(server.name) as c:
            c.cursor().execute(f"insert into {table_name} values (2)")
            raise RuntimeError("leave")
    assert c.closed
    with zt.connect(server.name) as c, c.cursor() as cur:
        cur.execute(f"select k from {table_name}")
        assert cur.fetchall() == [(1,)]
    assert cur.closed


# ---------------------------------------------------------------------------------
def test_a_closed_connection_and_cursor_refuse_everything(server, table_name):
    c = zt.connect(server.name)
    make_table(c, table_name, "(k int)")
    cur = c.cursor()
    cur.execute(f"insert into {table_name} values (1)")
    cur.execute(f"select k from {table_name}")
    c.close()
    assert c.closed
    for call in [c.close, c.commit, c.rollback, c.cursor,
                 lambda: c.export(table_name, "/dev/null"),
                 lambda: c.import_(table_name, "/dev/null"),
                 lambda: cur.execute("select k from x"),
                 lambda: cur.executemany("insert into x values (?)", [(1,)]),
                 cur.fetchone, cur.fetchall, lambda: cur.fetchmany(2)]:
        with pytest.raises(zt.InterfaceError):
            call()
    with zt.connect(server.name) as d:
        other = d.cursor()
        other.close()
        assert other.closed
        for call in [other.close, lambda: other.execute("select k from x"), other.fetchone]:
            with pytest.raises(zt.InterfaceError):
                call()
        check = d.cursor()
        check.execute(f"select k from {table_name}")
        assert check.fetchall() == []  # the insert was rolled back at close


def test_a_new_statement_discards_the_unread_rest_of_a_result(conn, table_name):
    make_table(conn, table_name, "(k int)")
    cur = conn.cursor()
    cur.executemany(f"insert into {table_name} values (?)", [(i,) for i in range(100)])
    cur.execute(f"select k from {table_name} order by k")
    assert cur.fetchone() == (0,)
    cur.execute(f"select k from {table_name} where k < 2 order by k")
    assert cur.fetchall() == [(0,), (1,)]


def test_iteration_mixed_with_the_fetch_methods_keeps_every_row_once_in_order(
        server, table_name):
    """Iteration takes rows from the result a batch at a time: whatever it has taken and
    not yet handed out comes first from every fetch method, and counts once."""
    c = zt.connect(server.name)
    make_table(c, table_name, "(k int)")
    cur = c.cursor()
    total = 2500
    cur.executemany(f"insert into {table_name} values (?)", [(i,) for i in range(total)])
    cur.execute(f"select k from {table_name} order by k")
    got = [next(cur)[0] for _ in range(3)]
    got.append(cur.fetchone()[0])
    got += [k for (k,) in cur.fetchmany(5)]
    for (k,) in cur:
        got.append(k)
        if k == 1400:
            break
    got += [k for (k,) in cur.fetchmany(1000)]
    assert cur.rownumber == len(got)
    got.append(next(iter(cur))[0])
    got += [k for (k,) in cur.fetchall()]
    assert got == list(range(total))
    assert cur.rownumber == total
    assert cur.fetchone() is None and list(cur) == []
    # Rows taken ahead are not handed out once the connection is closed.
    cur.execute(f"select k from {table_name} order by k")
    assert next(cur) == (0,)
    c.close()
    for call in [lambda: next(cur), cur.fetchone, cur.fetchall]:
        with pytest.raises(zt.InterfaceError):
            call()


def test_cursors_of_one_connection_interleave(conn, table_name):
    """A result read in batches asked for ahead, and inserts on their way, share the
    link with whatever the other cursors of the connection send meanwhile."""
    src, dst = table_name, table_name + "d"
    for t in (src, dst):
        make_table(conn, t, "(k int, s char(12))")
    rows = [(k, f"row {k}") for k in range(30000)]
    reader, writer = conn.cursor(), conn.cursor()
    writer.executemany(f"insert into {src} values (?, ?)", rows)
    reader.execute(f"select k, s from {src} order by k")
    writer.executemany(f"insert into {dst} values (?, ?)", reader)
    assert writer.rowcount == len(rows)
    reader.execute(f"select k, s from {dst} order by k")
    assert reader.fetchmany(7) == rows[:7]
    writer.execute(f"update {dst} set s = ? where k < ?", ("changed", 3))
    writer.execute(f"select s from {dst} where k = ?", (0,))
    assert writer.fetchall() == [("changed",)]
    assert reader.fetchall() == rows[7:]
    reader.execute(f"select k from {dst}")
    reader.fetchone()
    conn.commit()  # with a batch of the result still asked for
    assert len(reader.fetchall()) == len(rows) - 1


def test_threads_share_the_module_each_on_its_own_connection(server, table_name):
    with zt.connect(server.name, autocommit=True) as c:
        make_table(c, table_name, "(t int, k int)")
    failures = []

    def work(t):
        try:
            with zt.connect(server.name, autocommit=True) as c:
                cur = c.cursor()
                for k in range(50):
                    cur.execute(f"insert into {table_name} values (?, ?)", (t, k))
                    cur.execute(f"select k from {table_name} where t = ?", (t,))
                    assert len(cur.fetchall()) == k + 1
        except Exception as e:  # reported below
            failures.append(e)
    threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert failures == []
