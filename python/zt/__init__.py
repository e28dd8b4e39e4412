"""zt: ztServer from Python, through the Python Database API 2.0.

    import zt
    with zt.connect("dbServer1") as conn:
        cur = conn.cursor()
        cur.execute("select * from parts where qty > ?", (10,))
        for row in cur:
            print(row)

Parameters are written as ``?`` and rendered as literals of the server's SQL: text
quoted with its quotes doubled, numbers exactly; no value can change what a statement
does.  See docs/python.md for the type and error mappings.
"""

import io as _io
import os as _os

from . import _zt

apilevel = "2.0"
# Threads may share the module and connections; the client library is entered by one
# thread at a time, and never while a thread holds Python's lock for it.  Cursors are
# not shared.
threadsafety = 2
paramstyle = "qmark"

__all__ = [
    "apilevel", "threadsafety", "paramstyle", "connect", "Connection", "Cursor",
    "Warning", "Error", "InterfaceError", "DatabaseError", "DataError",
    "OperationalError", "IntegrityError", "InternalError", "ProgrammingError",
    "NotSupportedError", "STRING", "BINARY", "NUMBER", "DATETIME", "ROWID",
    "Date", "Time", "Timestamp", "DateFromTicks", "TimeFromTicks",
    "TimestampFromTicks", "Binary",
]


# ---------------------------------------------------------------------------------
# Exceptions.  Each carries the error word of the client library (``code``, 0 when the
# driver itself refused) and its text (``text``, e.g. "parse error").

class Warning(Exception):  # noqa: A001 - the name PEP 249 gives it
    pass


class Error(Exception):
    def __init__(self, message="", code=0, text=""):
        super().__init__(message)
        self.code = code
        self.text = text


class InterfaceError(Error):
    pass


class DatabaseError(Error):
    pass


class DataError(DatabaseError):
    pass


class OperationalError(DatabaseError):
    pass


class IntegrityError(DatabaseError):
    pass


class InternalError(DatabaseError):
    pass


class ProgrammingError(DatabaseError):
    pass


class NotSupportedError(DatabaseError):
    pass


_M_UNIX, _M_LINK, _M_SKL, _M_RDB, _M_SQL = 0, 1, 15, 11, 30


def _code(cls, num):
    return (cls << 24) | num


# The error words of the server's answers and of the library, by the class a Python
# user expects.  Words not named here go by their class (below).
_ERROR_CLASSES = {
    _code(_M_SQL, 1): ProgrammingError,    # parse error
    _code(_M_RDB, 14): ProgrammingError,   # cannot find item name
    _code(_M_RDB, 15): ProgrammingError,   # no entry (no such table or view)
    _code(_M_RDB, 6): ProgrammingError,    # already exist
    _code(_M_RDB, 13): ProgrammingError,   # illegal search condition
    _code(_M_RDB, 7): DataError,           # invalid argument: a value that does not fit
    _code(_M_RDB, 2): OperationalError,    # table is busy
    _code(_M_RDB, 3): OperationalError,    # record is busy
    _code(_M_RDB, 17): OperationalError,   # server stop
    _code(_M_RDB, 20): OperationalError,   # table is locked
    _code(_M_RDB, 1): OperationalError,    # no memory
    _code(_M_RDB, 8): OperationalError,    # no space in disk
    _code(_M_RDB, 11): OperationalError,   # no cache space
    _code(_M_RDB, 16): OperationalError,   # retry over
    _code(_M_RDB, 4): InternalError,       # server status is confused
    _code(_M_RDB, 18): InternalError,      # invalid protocol type
    _code(_M_RDB, 19): InternalError,      # invalid table-file type
    _code(_M_RDB, 5): InterfaceError,      # invalid server-ID
    _code(_M_RDB, 9): InterfaceError,      # invalid table-ID
    _code(_M_RDB, 10): InterfaceError,     # invalid user-ID
    _code(_M_SKL, 1): InterfaceError,      # invalid argument (of a library call)
    _code(_M_SKL, 2): OperationalError,    # no memory
    _code(_M_SKL, 3): OperationalError,    # SIGTERM
}
_CLASS_OF_KIND = {
    "Warning": Warning, "Error": Error, "InterfaceError": InterfaceError,
    "DatabaseError": DatabaseError, "DataError": DataError,
    "OperationalError": OperationalError, "IntegrityError": IntegrityError,
    "InternalError": InternalError, "ProgrammingError": ProgrammingError,
    "NotSupportedError": NotSupportedError,
}


def _class_of(code):
    if code in _ERROR_CLASSES:
        return _ERROR_CLASSES[code]
    family = (code >> 24) & 0xFF
    if family in (_M_UNIX, _M_LINK):
        return OperationalError    # the link: refused, down, timed out, reset
    if family == _M_SQL:
        return ProgrammingError
    return DatabaseError


def _make_error(kind, code, message):
    cls = _CLASS_OF_KIND.get(kind) if kind else _class_of(code)
    text = _zt.error_text(code) if code else ""
    return cls(message, code, text)


_zt._set_error_factory(_make_error)


def _error_for(code, what):
    text = _zt.error_text(code)
    return _class_of(code)(f"{what}: {text}" if what else text, code, text)


# ---------------------------------------------------------------------------------
# Type objects and constructors.  The server's types: HEX, INT, UINT, FLOAT, STRING,
# LONG, ULONG; the type code of a column is its type's name.

class _DBAPITypeObject:
    def __init__(self, name, *values):
        self.name = name
        self.values = frozenset(values)

    def __eq__(self, other):
        if isinstance(other, _DBAPITypeObject):
            return self is other
        return other in self.values

    def __ne__(self, other):
        return not self == other

    def __hash__(self):
        return hash(self.name)

    def __repr__(self):
        return f"zt.{self.name}"


_TYPE_NAMES = {1: "HEX", 2: "INT", 3: "UINT", 4: "FLOAT", 5: "STRING", 6: "LONG", 7: "ULONG"}

STRING = _DBAPITypeObject("STRING", "STRING")
NUMBER = _DBAPITypeObject("NUMBER", "HEX", "INT", "UINT", "FLOAT", "LONG", "ULONG")
# The server has no binary, date or row-id columns: nothing compares equal to these.
BINARY = _DBAPITypeObject("BINARY")
DATETIME = _DBAPITypeObject("DATETIME")
ROWID = _DBAPITypeObject("ROWID")


def _no_dates(*_args):
    raise NotSupportedError("the server has no date or time types; store them as text "
                            "or numbers")


Date = Time = Timestamp = _no_dates


def DateFromTicks(ticks):
    return _no_dates(ticks)


def TimeFromTicks(ticks):
    return _no_dates(ticks)


def TimestampFromTicks(ticks):
    return _no_dates(ticks)


def Binary(data):
    """Bytes are sent as text (a STRING column keeps them as they are, NUL excepted)."""
    return bytes(data)


# ---------------------------------------------------------------------------------

def connect(server="dbServer1", autocommit=False):
    """A connection to ztServer: `server` is a port name (``dbServer1``, or a name set in
    the environment as NAME=host:port) or ``host:port``, as the programs take it."""
    return Connection(server, autocommit)


# A statement list sent by executemany stays below about this many bytes: the parser
# that checks it (here and in the server) keeps its tree in a pool of 1 MiB.
_LIST_BYTES = 32 << 10
# Rows taken from a result per call while iterating.
_ITER_ROWS = 1000


class Connection:
    Warning = Warning
    Error = Error
    InterfaceError = InterfaceError
    DatabaseError = DatabaseError
    DataError = DataError
    OperationalError = OperationalError
    IntegrityError = IntegrityError
    InternalError = InternalError
    ProgrammingError = ProgrammingError
    NotSupportedError = NotSupportedError

    def __init__(self, server="dbServer1", autocommit=False):
        self._link = _zt.Link(str(server))
        self._autocommit = bool(autocommit)
        self._in_transaction = False
        self._cursors = []

    # -- state
    @property
    def closed(self):
        return not self._link.open

    @property
    def server(self):
        return self._link.server

    @property
    def in_transaction(self):
        return self._in_transaction

    @property
    def autocommit(self):
        return self._autocommit

    @autocommit.setter
    def autocommit(self, value):
        self._check()
        value = bool(value)
        # Turning it on ends the transaction the way a commit would.
        if value and self._in_transaction:
            self.commit()
        self._autocommit = value

    def _check(self):
        if not self._link.open:
            raise InterfaceError("the connection is closed")

    # -- PEP 249
    def cursor(self):
        self._check()
        cur = Cursor(self)
        self._cursors.append(cur)
        return cur

    def commit(self):
        self._check()
        if self._in_transaction:
            self._end("commit")

    def rollback(self):
        self._check()
        if self._in_transaction:
            self._end("rollback")

    def close(self):
        """Closes the link; an open transaction is rolled back.  A second close raises."""
        self._check()
        for cur in self._cursors:
            cur._drop_result()
        self._cursors.clear()
        try:
            if self._in_transaction and self._link.alive:
                self._run("rollback")
        except Error:
            pass
        finally:
            self._in_transaction = False
            self._link.close()

    def __enter__(self):
        self._check()
        return self

    def __exit__(self, exc_type, exc, tb):
        """Commits when the block ends normally, rolls back when it raises; then closes."""
        if self.closed:
            return False
        try:
            if exc_type is None:
                self.commit()
            else:
                self.rollback()
        finally:
            if not self.closed:
                self.close()
        return False

    # -- beyond PEP 249: the programs' fast CSV paths
    def export(self, table, file_or_path, batch=1000):
        """Writes every record of `table` as ztExport does, to a path or a file object
        (binary, or text: undecodable bytes become surrogates).  Returns the number of
        records written."""
        self._check()
        return self._link.export(str(table), _sink(file_or_path), int(batch))

    def import_(self, table, file_or_path, batch=1000):
        """Inserts the lines of a CSV file (as ztExport writes them) into `table`, as
        ztImport does, `batch` records per request.  Returns the number inserted; a
        failure tells the line and how many records went in before it."""
        self._check()
        return self._link.import_(str(table), _source(file_or_path), int(batch))

    # -- inside
    def _begin_prefix(self):
        return "" if self._autocommit or self._in_transaction else "begin;"

    def _end(self, word):
        try:
            self._run(word)
        finally:
            self._in_transaction = False

    def _run(self, text):
        outcomes, _statements, code, lost = self._link.execute(text)
        if code:
            raise _error_for(code, "lost the link to the server" if lost else "")
        return outcomes


def _sink(target):
    if isinstance(target, (str, bytes, _os.PathLike)):
        return _os.fsdecode(target)
    write = target.write
    if isinstance(target, _io.TextIOBase):
        return lambda data: write(data.decode("utf-8", "surrogateescape"))
    return write


def _source(source):
    if isinstance(source, (str, bytes, _os.PathLike)):
        return _os.fsdecode(source)
    read = source.read

    def chunk(size):
        data = read(size)
        return data if data else None
    return chunk


class Cursor(_zt.CursorBase):
    def __init__(self, connection):
        self._connection = connection
        self._result = None
        # Rows iteration has taken from the result, a batch at a time, not one call into
        # the core per row; those before _ahead_at are handed out.
        self._ahead = []
        self._ahead_at = 0
        self._rows_fetched = 0
        self.arraysize = 1
        self.rowcount = -1
        self.description = None
        self.lastrowid = None
        self._closed = False

    @property
    def connection(self):
        return self._connection

    @property
    def closed(self):
        return self._closed

    def _check(self):
        if self._closed:
            raise InterfaceError("the cursor is closed")
        self._connection._check()

    def _drop_result(self):
        self._ahead = []
        self._ahead_at = 0
        result, self._result = self._result, None
        if result is not None:
            try:
                result.close()
            except Error:
                pass

    def close(self):
        self._check()
        self._drop_result()
        self._closed = True
        try:
            self._connection._cursors.remove(self)
        except ValueError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if not self._closed and not self._connection.closed:
            self.close()
        return False

    def setinputsizes(self, sizes):
        self._check()

    def setoutputsize(self, size, column=None):
        self._check()

    def callproc(self, procname, parameters=()):
        raise NotSupportedError("the server has no stored procedures")

    def nextset(self):
        raise NotSupportedError("a statement gives at most one result set")

    # -- statements
    def execute(self, operation, parameters=None):
        """Runs one statement (or a list of statements separated by ";"), its ``?``
        placeholders filled with `parameters`."""
        self._check()
        self._drop_result()
        self.description = None
        self.rowcount = -1
        conn = self._connection
        prefix = conn._begin_prefix()
        if parameters is None:
            parameters = ()
        text = _zt.render(operation, parameters)
        if prefix:
            text = prefix.encode() + text
        outcomes, statements, code, lost = conn._link.execute(text)
        if prefix and outcomes:
            conn._in_transaction = True
            outcomes = outcomes[1:]
        if code:
            raise _error_for(code, "lost the link to the server" if lost else "")
        rowcount = 0
        result = None
        for out in outcomes:
            if isinstance(out, int):
                rowcount += out
            elif result is None:
                result = out
            else:
                out.close()
        if result is not None:
            self._result = result
            self._rows_fetched = 0
            self.description = tuple(
                (name, _TYPE_NAMES.get(type_, str(type_)), None, length, None, None, False)
                for name, _attr, type_, length in result.columns)
            self.rowcount = result.total
        else:
            self.rowcount = rowcount
        return self

    def executemany(self, operation, seq_of_parameters):
        """Runs the statement once for each parameter sequence, many statements per
        request; rowcount is the records touched by them all."""
        self._check()
        self._drop_result()
        self.description = None
        self.rowcount = -1
        conn = self._connection
        # The transaction begins on its own, before any row is rendered: a row refused
        # after earlier lists went out must not leave it begun without our knowing.
        if conn._begin_prefix():
            conn._run("begin")
            conn._in_transaction = True
        affected, done, code, lost = conn._link.execute_many(
            operation, seq_of_parameters, _LIST_BYTES)
        if code:
            raise _error_for(code, ("lost the link to the server after " if lost else
                                    "failed after ") + f"{done} statements")
        self.rowcount = affected
        return self

    # -- results
    def _need_result(self):
        self._check()
        if self._result is None:
            raise ProgrammingError("no result: the last statement was not a select")
        return self._result

    # Rows iteration took ahead come first, in their order.
    def _taken(self, size):
        ahead, at = self._ahead, self._ahead_at
        end = len(ahead) if size < 0 else min(at + size, len(ahead))
        if end <= at:
            return []
        if end == len(ahead):
            # All handed out: the list goes, and the rows with it once the caller lets go.
            self._ahead, self._ahead_at = [], 0
        else:
            self._ahead_at = end
        return ahead[at:end]

    def fetchone(self):
        result = self._need_result()
        taken = self._taken(1)
        row = taken[0] if taken else result.fetchone()
        if row is not None:
            self._rows_fetched += 1
        return row

    def fetchmany(self, size=None):
        if size is None:
            size = self.arraysize
        size = max(int(size), 0)
        result = self._need_result()
        rows = self._taken(size)
        if not rows:
            rows = result.fetch(size)
        elif len(rows) < size:
            rows += result.fetch(size - len(rows))
        self._rows_fetched += len(rows)
        return rows

    def fetchall(self):
        result = self._need_result()
        rows = self._taken(-1)
        rows = rows + result.fetch(-1) if rows else result.fetch(-1)
        self._rows_fetched += len(rows)
        return rows

    @property
    def rownumber(self):
        return self._rows_fetched if self._result is not None else None

    # Iteration (iter(cursor) is the cursor, next(cursor) its next row) is CursorBase's:
    # it hands out the rows this takes from the result a batch at a time.  False at the
    # end of the result.
    def _iter_rows(self):
        self._ahead = self._need_result().fetch(_ITER_ROWS)
        self._ahead_at = 0
        return bool(self._ahead)
