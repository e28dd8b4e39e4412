#!/usr/bin/python3
"""Fetching and executemany through zt, beside psycopg2 against PostgreSQL on this machine.

    PYTHONPATH=build/python /usr/bin/python3 bench/python/bench_driver.py \
        --server build/server/ztServer [--fetch 1000000] [--many 100000]

Starts a ztServer (SQLite store, and the PostgreSQL store when --pg-store is given) and
one throwaway PostgreSQL cluster in temporary folders, loads the same rows everywhere,
and prints one line per measurement: what, rows, seconds, rows per second, and the
processor time the client and the server (ztServer, or the PostgreSQL backend) spent."""

import argparse
import glob
import os
import pwd
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import zt

COLUMNS = "(k int, name char(16), qty long)"


def row(k):
    return (k, f"item{k % 100000}", k * 7)


def report(what, rows, seconds, cpu=""):
    print(f"{what:<54} {rows:>9} rows {seconds:8.2f} s {rows / seconds:12.0f} rows/s{cpu}",
          flush=True)


FETCHES = ("fetchmany 10000", "fetchall", "iteration")


def fetched(cur, how):
    """Reads the cursor's whole result one of the FETCHES ways; the number of rows."""
    if how == "fetchall":
        return len(cur.fetchall())
    if how == "iteration":
        return sum(1 for _ in cur)
    n = 0
    while rows := cur.fetchmany(10000):
        n += len(rows)
    return n


def cpu_seconds(pid):
    """The processor time a process has used so far (user and system)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Clock:
    """Wall time of a measurement, and the processor time this process and the server
    serving it spent in it: on a machine others load, the processor times vary less."""

    def __init__(self, server_pid):
        self.server_pid = server_pid

    def start(self):
        self.wall = time.perf_counter()
        self.client = time.process_time()
        self.server = cpu_seconds(self.server_pid)

    def report(self, what, rows):
        client = time.process_time() - self.client
        server = cpu_seconds(self.server_pid) - self.server
        report(what, rows, time.perf_counter() - self.wall,
               f"   cpu: client {client:5.2f} s, server {server:5.2f} s")


class PgCluster:
    def __init__(self, top):
        found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"),
                       key=lambda p: int(p.split("/")[4]))
        if not found:
            raise SystemExit("PostgreSQL not found")
        self.bindir = os.path.dirname(found[-1])
        self.dir = tempfile.mkdtemp(prefix="zt-pgbench-", dir="/tmp")
        self.uid = self.gid = None
        if os.getuid() == 0:
            pw = pwd.getpwnam("nobody")
            self.uid, self.gid = pw.pw_uid, pw.pw_gid
            os.chown(self.dir, self.uid, self.gid)
        self.password = secrets.token_hex(16)
        pwfile = os.path.join(self.dir, "pw")
        self.passfile = os.path.join(self.dir, "pgpass")
        with open(pwfile, "w") as f:
            f.write(self.password + "\n")
        with open(self.passfile, "w") as f:
            f.write(f"{self.dir}:*:*:zt:{self.password}\n127.0.0.1:*:*:zt:{self.password}\n")
        os.chmod(self.passfile, 0o600)
        if self.uid is not None:
            os.chown(pwfile, self.uid, self.gid)
            os.chown(self.passfile, self.uid, self.gid)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        data = os.path.join(self.dir, "data")
        self.run(["initdb", "-D", data, "-U", "zt", "-A", "scram-sha-256",
                  f"--pwfile={pwfile}", "-E", "UTF8", "--locale=C", "--no-sync"])
        self.run(["pg_ctl", "start", "-w", "-D", data, "-l", os.path.join(self.dir, "log"),
                  "-o", f"-p {self.port} -k {self.dir} -c listen_addresses=127.0.0.1"])
        self.run(["createdb", "-h", self.dir, "-p", str(self.port), "-U", "zt", "zt"], True)

    def run(self, argv, as_client=False):
        def demote():
            if self.uid is not None and not as_client:
                os.setgroups([])
                os.setgid(self.gid)
                os.setuid(self.uid)
        env = dict(os.environ, PGPASSFILE=self.passfile)
        subprocess.run([os.path.join(self.bindir, argv[0])] + argv[1:], cwd=self.dir, env=env,
                       preexec_fn=demote, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def conninfo(self, tcp=False):
        host = "127.0.0.1" if tcp else self.dir
        return f"host={host} port={self.port} dbname=zt user=zt"

    def close(self):
        self.run(["pg_ctl", "stop", "-w", "-m", "fast", "-D", os.path.join(self.dir, "data")])
        shutil.rmtree(self.dir, ignore_errors=True)


def start_server(path, top, pg=None):
    name = f"ZTBENCH{len(os.listdir(top))}"
    folder = tempfile.mkdtemp(dir=top)
    args = [path, "-f", os.path.join(folder, "zt.db")]
    env = dict(os.environ, **{name: "127.0.0.1:0"})
    if pg is not None:
        args += ["-P", pg.conninfo(), "-s", "bench"]
        env["PGPASSFILE"] = pg.passfile
    # In a session of its own, as pg_ctl starts PostgreSQL: where the scheduler shares the
    # processor among sessions, a server in the bench's session would get less of it on a
    # loaded machine than PostgreSQL does.
    proc = subprocess.Popen(args + [name], stdout=subprocess.PIPE, env=env, cwd=folder,
                            start_new_session=True)
    line = proc.stdout.readline().decode()
    proc.stdout.close()
    os.environ[name] = "127.0.0.1:" + line.split(",")[0].rsplit(":", 1)[1]
    return name, proc


def bench_zt(label, server, server_pid, fetch_rows, many_rows, top):
    clock = Clock(server_pid)
    with zt.connect(server) as c:
        cur = c.cursor()
        cur.execute(f"create table many {COLUMNS}")
        cur.execute(f"create table big {COLUMNS}")
        c.commit()
        if many_rows:
            clock.start()
            cur.executemany("insert into many values (?, ?, ?)", map(row, range(many_rows)))
            c.commit()
            clock.report(f"zt/{label}: executemany", many_rows)
        path = os.path.join(top, f"big-{label}.csv")
        with open(path, "w") as f:
            f.writelines(f"{k},{n},{q}\n" for k, n, q in map(row, range(fetch_rows)))
        clock.start()
        c.import_("big", path, batch=1000)
        clock.report(f"zt/{label}: import_ (load)", fetch_rows)
        for how in FETCHES:
            clock.start()
            cur.execute("select k, name, qty from big")
            executed = time.perf_counter()
            n = fetched(cur, how)
            assert n == fetch_rows, n
            clock.report(f"zt/{label}: fetch ({how})", n)
            if how == FETCHES[0]:
                # The server reads the whole result before it answers the select: the two
                # parts.
                report(f"zt/{label}:   of which the select", n, executed - clock.wall)
                report(f"zt/{label}:   of which the rows", n, time.perf_counter() - executed)
        clock.start()
        c.export("big", os.path.join(top, "out.csv"), batch=1000)
        clock.report(f"zt/{label}: export", fetch_rows)


def bench_psycopg2(pg, fetch_rows, many_rows):
    try:
        import psycopg2
        import psycopg2.extras
    except ImportError:
        print("psycopg2: not installed (python3-psycopg2)")
        return
    os.environ["PGPASSFILE"] = pg.passfile
    for how, dsn in (("unix socket", pg.conninfo()), ("tcp loopback", pg.conninfo(True))):
        conn = psycopg2.connect(dsn)
        cur = conn.cursor()
        cur.execute("select pg_backend_pid()")
        clock = Clock(cur.fetchone()[0])
        cur.execute("drop table if exists many; drop table if exists big")
        cur.execute("create table many (k int, name varchar(16), qty bigint)")
        cur.execute("create table big (k int, name varchar(16), qty bigint)")
        conn.commit()
        if many_rows:
            clock.start()
            cur.executemany("insert into many values (%s, %s, %s)", map(row, range(many_rows)))
            conn.commit()
            clock.report(f"psycopg2/{how}: executemany", many_rows)
            cur.execute("truncate many")
            clock.start()
            psycopg2.extras.execute_values(cur, "insert into many values %s",
                                           map(row, range(many_rows)), page_size=1000)
            conn.commit()
            clock.report(f"psycopg2/{how}: execute_values", many_rows)
        cur.execute("insert into big select k, 'item' || (k %% 100000), k * 7 "
                    "from generate_series(0, %s) as k", (fetch_rows - 1,))
        conn.commit()
        # The cursor most scripts use (execute reads the whole result into the client), and
        # a named one (the result stays on the server and comes in pieces, 10,000 rows each).
        for fetch in FETCHES:
            clock.start()
            cur.execute("select k, name, qty from big")
            n = fetched(cur, fetch)
            clock.report(f"psycopg2/{how}: fetch ({fetch})", n)
        for fetch in FETCHES:
            if fetch == "fetchall":
                continue
            clock.start()
            named = conn.cursor(name="stream")
            named.itersize = 10000
            named.execute("select k, name, qty from big")
            n = fetched(named, fetch)
            named.close()
            clock.report(f"psycopg2/{how}: fetch (server-side, {fetch})", n)
        conn.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--server", required=True, help="the ztServer program")
    ap.add_argument("--fetch", type=int, default=1000000)
    ap.add_argument("--many", type=int, default=100000)
    ap.add_argument("--pg-store", action="store_true",
                    help="also through zt on ztServer's PostgreSQL store")
    args = ap.parse_args()
    args.server = os.path.abspath(args.server)
    top = tempfile.mkdtemp(prefix="zt-pybench-")
    procs = []
    pg = PgCluster(top)
    try:
        name, proc = start_server(args.server, top)
        procs.append(proc)
        bench_zt("sqlite store", name, proc.pid, args.fetch, args.many, top)
        if args.pg_store:
            name, proc = start_server(args.server, top, pg)
            procs.append(proc)
            # Single inserts are slow on this store: executemany is measured on fewer.
            bench_zt("postgresql store", name, proc.pid, args.fetch, args.many // 20, top)
        bench_psycopg2(pg, args.fetch, args.many)
    finally:
        for proc in procs:
            proc.terminate()
            proc.wait()
        pg.close()
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
