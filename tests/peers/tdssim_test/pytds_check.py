"""Checks tdssim with a second, independent TDS client: Debian's python3-tds.

Usage: pytds_check.py TDSSIM_BINARY SCENARIO_JSON
Starts the simulator on an ephemeral loopback port, logs in, runs the type round
trip, a parameterised statement, a server error and a refused login, then checks
the simulator's JSON-lines recording. Exits 77 (skipped) without pytds.
"""
import datetime
import decimal
import json
import os
import subprocess
import sys
import tempfile

try:
    import pytds
except ImportError:
    print("pytds is not installed; skipping")
    sys.exit(77)


def main():
    binary, scenario = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as tmp:
        record = os.path.join(tmp, "record.jsonl")
        proc = subprocess.Popen([binary, "--listen", "127.0.0.1:0", "--scenario", scenario, "--record", record],
                                stdout=subprocess.PIPE, text=True)
        try:
            line = proc.stdout.readline().split()
            assert line[:2] == ["listening", "127.0.0.1"], line
            port = int(line[2])
            run(port)
        finally:
            proc.terminate()
            proc.wait(timeout=10)
        check_record(record)
    print("1 passed, 0 failed")


def connect(port, user="monitor", password="s3cret!"):
    return pytds.connect(server="127.0.0.1", port=port, user=user, password=password, database="master",
                         autocommit=True, login_timeout=5, timeout=10)


def run(port):
    with connect(port) as conn:
        cur = conn.cursor()
        cur.execute("select @@servername, serverproperty('ProductVersion')")
        assert cur.fetchall() == [("SIMPY", "15.0.4123.1")], "builtins"

        cur.execute("select all_types")
        rows = cur.fetchall()
        names = [d[0] for d in cur.description]
        assert names[:3] == ["i", "bi", "si"], names
        r = rows[0]
        want = [-7, 9007199254740993, -300, 200, True, 2.5, decimal.Decimal("-1234.5678"),
                datetime.datetime(2024, 1, 2, 3, 4, 5, 123000), datetime.datetime(2024, 1, 2, 3, 4, 5, 123456),
                "café", "Grüße ✓", "ab ", b"\x00\xff\x10", 42]
        for i, w in enumerate(want):
            assert r[i] == w, (names[i], r[i], w)
        assert r[14] == "0123456789ABCDEF" * 327680, "nvarchar(max)"
        assert all(v is None for v in rows[1]), rows[1]

        cur.execute("select * from t where id = %(id)s and name = %(name)s", {"id": 5, "name": "x ✓"})
        assert cur.fetchall() == [(1,)]

        try:
            cur.execute("select * from missing")
            raise AssertionError("no error")
        except pytds.ProgrammingError as e:
            assert e.number == 208, e.number
        cur.execute("select @@spid")
        assert len(cur.fetchall()) == 1

    try:
        connect(port, password="wrong")
        raise AssertionError("login with a wrong password passed")
    except pytds.Error as e:
        assert getattr(e, "number", None) == 18456, e


def check_record(path):
    events = [json.loads(line) for line in open(path, encoding="utf-8")]
    logins = [e for e in events if e["kind"] == "login"]
    assert [(l["user"], l["password"], l["accepted"]) for l in logins] == [
        ("monitor", "s3cret!", True), ("monitor", "wrong", False)], logins
    rpcs = [e for e in events if e["kind"] == "rpc"]
    assert len(rpcs) == 1, rpcs
    params = {p["name"]: (p["type"], p["value"]) for p in rpcs[0]["params"]}
    assert params["@id"][1] == 5, params
    assert params["@name"] == ("nvarchar(4000)", "x ✓") or params["@name"][1] == "x ✓", params
    assert "where id = @id" in rpcs[0]["text"], rpcs[0]["text"]


if __name__ == "__main__":
    main()
