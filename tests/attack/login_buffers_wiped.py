#!/usr/bin/env python3
"""Reproduction: after a DXtrade login, the login request body ({"password":"…","username":"…"})
must be gone from the host's memory (the login buffers are wiped). Runs brisklot-sim and
brisklot-gui --headless, then reads the host's memory through /proc/<pid>/mem (needs
CAP_SYS_PTRACE: the host is not dumpable). Usage: login_buffers_wiped.py BRISKLOT_SIM BRISKLOT_GUI
"""
import json, os, re, subprocess, sys, tempfile

sim_exe, gui_exe = sys.argv[1], sys.argv[2]
password = "pw-Wipe-7731-check"
needle = ('"password":"%s"' % password).encode()

sim = subprocess.Popen([sim_exe, "dxtrade", "--port", "0", "--username", "trader",
                        "--password", password, "--accounts", "PAPER1:paper"],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
port = sim.stdout.readline().strip()
appdata = tempfile.mkdtemp()
os.makedirs(appdata + "/brisklot")
with open(appdata + "/brisklot/config.toml", "w") as f:
    f.write('[broker]\nbroker_type = "dxtrade"\nbase_url = "http://127.0.0.1:%s"\n'
            'username = "trader"\npassword = "%s"\n[account]\nid = "PAPER1"\n' % (port, password))
env = dict(os.environ, APPDATA=appdata, BRISKLOT_KEYRING="memory")
host = subprocess.Popen([gui_exe, "--headless"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                        stderr=subprocess.DEVNULL, text=True, env=env)


def ask(id_, cmd, args=None):
    host.stdin.write(json.dumps({"id": id_, "cmd": cmd, "args": args or {}}) + "\n")
    host.stdin.flush()
    for line in host.stdout:
        msg = json.loads(line)
        if msg.get("id") == id_:
            return msg
    raise SystemExit("the host ended before answering " + cmd)


def count(pid, text):
    found = 0
    with open("/proc/%d/maps" % pid) as maps, open("/proc/%d/mem" % pid, "rb", 0) as mem:
        for line in maps:
            m = re.match(r"([0-9a-f]+)-([0-9a-f]+) (\S+)", line)
            start, end, perms = int(m.group(1), 16), int(m.group(2), 16), m.group(3)
            if "r" not in perms or "w" not in perms or end - start > (1 << 31):
                continue
            try:
                mem.seek(start)
                found += mem.read(end - start).count(text)
            except (OSError, ValueError, OverflowError):
                pass
    return found


try:
    assert ask(1, "connect").get("ok") is True, "connect failed"
    ask(2, "get_state")
    left = count(host.pid, needle)
    print("copies of the password itself (the in-memory store holds it):",
          count(host.pid, password.encode()))
    print("copies of the login body in the host's memory after the login:", left)
    if left:
        print("BROKEN: the login body outlives the login unwiped")
        sys.exit(1)
    print("held")
finally:
    host.kill()
    sim.kill()
    host.wait()
    sim.wait()
