"""Fixtures of the driver's tests: a real ztServer on a free loopback port with a fresh
database in a temporary directory, named through an environment variable as the programs
name it; on SQLite, and on one throwaway PostgreSQL cluster for the tests that compare the
stores."""

import glob
import os
import pwd
import secrets
import shutil
import socket
import subprocess
import tempfile
import itertools

import pytest

SERVER = os.environ.get("ZT_SERVER_PATH", "")
TOOLS = os.environ.get("ZT_TOOLS_DIR", "")

_names = itertools.count()


def child_env(extra=None):
    """The environment of the programs the tests start: the sanitizer's settings of the
    programs themselves when this Python runs under a preloaded one."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    if "ZT_CHILD_ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] = env["ZT_CHILD_ASAN_OPTIONS"]
    env.update(extra or {})
    return env


class Server:
    """One ztServer; `name` is the port name clients give (set in os.environ)."""

    def __init__(self, tmpdir, store=None):
        self.dir = tmpdir
        self.store = store
        self.name = f"ZTPY{os.getpid()}_{next(_names)}"
        self.port = 0
        self.proc = None
        self.start()

    def start(self):
        where = f"127.0.0.1:{self.port}"
        args = [SERVER, "-f", os.path.join(self.dir, "zt.db")]
        extra = {self.name: where}
        if self.store is not None:
            args += ["-P", self.store.conninfo(), "-s", f"s{os.getpid()}_{next(_names)}"]
            extra["PGPASSFILE"] = self.store.passfile
        args.append(self.name)
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, env=child_env(extra),
                                     cwd=self.dir)
        line = self.proc.stdout.readline().decode()
        self.proc.stdout.close()
        assert line.startswith("ztServer: listening on "), line
        self.port = int(line.split(",")[0].rsplit(":", 1)[1])
        os.environ[self.name] = f"127.0.0.1:{self.port}"

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=30)


class PgCluster:
    """A throwaway PostgreSQL cluster: initdb into a fresh folder, a free loopback port,
    password authentication with the password in a passfile; run as `nobody` under
    root."""

    def __init__(self):
        self.why = ""
        self.ready = False
        found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"),
                       key=lambda p: int(p.split("/")[4]))
        bindir = os.environ.get("ZT_PG_BINDIR") or (os.path.dirname(found[-1]) if found else "")
        if not bindir or not os.access(os.path.join(bindir, "initdb"), os.X_OK):
            self.why = "PostgreSQL not found"
            return
        self.bindir = bindir
        self.dir = tempfile.mkdtemp(prefix="zt-pgpy-", dir="/tmp")
        self.uid = self.gid = None
        if os.getuid() == 0:
            pw = pwd.getpwnam("nobody")
            self.uid, self.gid = pw.pw_uid, pw.pw_gid
        password = secrets.token_hex(16)
        pwfile = os.path.join(self.dir, "pw")
        self.passfile = os.path.join(self.dir, "pgpass")
        with open(pwfile, "w") as f:
            f.write(password + "\n")
        with open(self.passfile, "w") as f:
            f.write(f"{self.dir}:*:*:zt:{password}\n127.0.0.1:*:*:zt:{password}\n")
        os.chmod(self.passfile, 0o600)
        if self.uid is not None:
            for p in (self.dir, pwfile, self.passfile):
                os.chown(p, self.uid, self.gid)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        data = os.path.join(self.dir, "data")
        if not self._run(["initdb", "-D", data, "-U", "zt", "-A", "scram-sha-256",
                          f"--pwfile={pwfile}", "-E", "UTF8", "--locale=C", "--no-sync"]):
            self.why = "initdb failed"
            return
        os.unlink(pwfile)
        options = (f"-p {self.port} -k {self.dir} -c listen_addresses=127.0.0.1 "
                   "-c max_connections=100 -c fsync=off")
        if not self._run(["pg_ctl", "start", "-w", "-t", "60", "-D", data, "-l",
                          os.path.join(self.dir, "server.log"), "-o", options]):
            self.why = "the PostgreSQL server did not start"
            return
        self.running = True
        if not self._run(["createdb", "-h", self.dir, "-p", str(self.port), "-U", "zt", "zt"],
                         as_client=True):
            self.why = "createdb failed"
            return
        self.ready = True

    def conninfo(self, tcp=False):
        host = "127.0.0.1" if tcp else self.dir
        return f"host={host} port={self.port} dbname=zt user=zt"

    def _run(self, argv, as_client=False):
        def demote():
            if self.uid is not None and not as_client:
                os.setgroups([])
                os.setgid(self.gid)
                os.setuid(self.uid)
        env = child_env({"PGPASSFILE": self.passfile})
        done = subprocess.run([os.path.join(self.bindir, argv[0])] + argv[1:], cwd=self.dir,
                              env=env, preexec_fn=demote, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT)
        self.output = done.stdout.decode(errors="replace")
        return done.returncode == 0

    def close(self):
        if getattr(self, "running", False):
            self._run(["pg_ctl", "stop", "-w", "-m", "fast", "-D", os.path.join(self.dir, "data")])
        if getattr(self, "dir", None):
            shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture(scope="session")
def pg_cluster():
    cluster = PgCluster()
    yield cluster
    cluster.close()


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    """A SQLite-store server shared by a module's tests (each test makes its own tables)."""
    s = Server(str(tmp_path_factory.mktemp("srv")))
    yield s
    s.stop()


@pytest.fixture
def own_server(tmp_path):
    """A server of the test's own, for what ends a server."""
    s = Server(str(tmp_path))
    yield s
    s.kill()


@pytest.fixture(params=["sqlite", "postgresql"], scope="module")
def any_server(request, tmp_path_factory, pg_cluster):
    """A server on each store, for what both stores must answer the same way."""
    if request.param == "postgresql" and not pg_cluster.ready:
        pytest.skip(f"PostgreSQL store: {pg_cluster.why}")
    s = Server(str(tmp_path_factory.mktemp("srv")),
               pg_cluster if request.param == "postgresql" else None)
    yield s
    s.stop()


_tables = itertools.count()


@pytest.fixture
def table_name():
    return f"t{os.getpid()}_{next(_tables)}"
