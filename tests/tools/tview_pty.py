#!/usr/bin/env python3
"""Drives an interactive curses program in a pseudo-terminal and checks its screen.

usage: tview_pty.py --rows R --cols C [--stdin-null] [--env NAME=VALUE]... [--limit-kb N] [--pass-status]
                   -- program args...

Steps come on standard input, one per line, as JSON objects:
  {"send": "keys", "rows": {"0": "text", ...}, "resize": [rows, cols]}
Each step sends its keys (after resizing the terminal, when asked), then waits until every listed
screen row equals its text (trailing blanks ignored); "send" and "rows" may be empty. After the
last step the program must end by itself. The script exits with 0 when every step matched within
its time, the program exited with status 0 and the terminal is back in echo and line mode;
otherwise with 1 and, on standard output, the screen and what went wrong.

--limit-kb N sets an address-space limit of N KB on the program alone (as `ulimit -v` would).
--pass-status takes any exit status: the script prints the screen, passes the program's standard
error on as its own and exits with the program's status; a step that never matched or a terminal
left without echo or line mode still fails it, with 2.

The terminal is a minimal one described by its own terminfo entry (compiled with tic into a
scratch folder): cursor addressing, clears, attributes and colours, so that the curses library
under test draws with sequences this small interpreter understands.
"""
import json
import os
import resource
import select
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import fcntl
import time
import shutil

TERMINFO = r"""corvane-test|minimal terminal for the viewer tests,
	cols#80, lines#24, colors#8, pairs#64,
	clear=\E[H\E[2J, cup=\E[%i%p1%d;%p2%dH, el=\E[K, ed=\E[J, cr=\r,
	smul=\E[4m, rmul=\E[24m, bold=\E[1m, rev=\E[7m, sgr0=\E[0m,
	setaf=\E[3%p1%dm, setab=\E[4%p1%dm, op=\E[39;49m,
	kcub1=\E[D, kcuf1=\E[C, kcuu1=\E[A, kcud1=\E[B, kbs=^?, kent=\EOM,
	kLFT=\E[1;2D, kRIT=\E[1;2C,
"""

STEP_SECONDS = 20.0


class Screen:
    def __init__(self, rows, cols):
        self.resize(rows, cols)

    def resize(self, rows, cols):
        self.rows, self.cols = rows, cols
        self.cells = [[" "] * cols for _ in range(rows)]
        self.y = self.x = 0

    def clear_from(self, y, x):
        for r in range(y, self.rows):
            for c in range(x if r == y else 0, self.cols):
                self.cells[r][c] = " "

    def feed(self, data, state):
        buf = state + data
        i = 0
        n = len(buf)
        while i < n:
            ch = buf[i]
            if ch == 0x1B:
                if i + 1 >= n:
                    return buf[i:]
                if buf[i + 1] == ord("["):
                    j = i + 2
                    while j < n and not (0x40 <= buf[j] <= 0x7E):
                        j += 1
                    if j >= n:
                        return buf[i:]
                    self.csi(buf[i + 2:j].decode("latin-1"), chr(buf[j]))
                    i = j + 1
                    continue
                if i + 2 >= n:
                    return buf[i:]
                i += 3 if buf[i + 1] in b"()" else 2
                continue
            if ch == 0x0D:
                self.x = 0
            elif ch == 0x0A:
                self.y = min(self.y + 1, self.rows - 1)
            elif ch == 0x08:
                self.x = max(self.x - 1, 0)
            elif 0x20 <= ch < 0x7F:
                if self.x < self.cols and self.y < self.rows:
                    self.cells[self.y][self.x] = chr(ch)
                self.x += 1
            i += 1
        return b""

    def csi(self, params, final):
        args = [int(p) if p.isdigit() else 0 for p in params.split(";")] if params else []
        if final == "H":
            y = args[0] if len(args) > 0 and args[0] else 1
            x = args[1] if len(args) > 1 and args[1] else 1
            self.y, self.x = min(y - 1, self.rows - 1), min(x - 1, self.cols - 1)
        elif final == "J":
            if args and args[0] == 2:
                self.clear_from(0, 0)
            else:
                self.clear_from(self.y, self.x)
        elif final == "K":
            for c in range(self.x, self.cols):
                self.cells[self.y][c] = " "
        # attributes, colours and anything else do not change the text

    def row(self, r):
        return "".join(self.cells[r]).rstrip()

    def text(self):
        return "\n".join("%2d|%s" % (r, self.row(r)) for r in range(self.rows))


def set_size(fd, rows, cols):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


def main():
    argv = sys.argv[1:]
    rows, cols, stdin_null, env = 24, 80, False, dict(os.environ)
    limit_kb, pass_status = None, False
    while argv and argv[0] != "--":
        opt = argv.pop(0)
        if opt == "--rows":
            rows = int(argv.pop(0))
        elif opt == "--cols":
            cols = int(argv.pop(0))
        elif opt == "--stdin-null":
            stdin_null = True
        elif opt == "--env":
            k, v = argv.pop(0).split("=", 1)
            env[k] = v
        elif opt == "--limit-kb":
            limit_kb = int(argv.pop(0))
        elif opt == "--pass-status":
            pass_status = True
        else:
            sys.exit("unknown option " + opt)
    cmd = argv[1:]
    steps = [json.loads(line) for line in sys.stdin if line.strip()]

    scratch = tempfile.mkdtemp(prefix="tview-pty-")
    try:
        src = os.path.join(scratch, "corvane-test.ti")
        with open(src, "w") as f:
            f.write(TERMINFO)
        subprocess.run(["tic", "-x", "-o", scratch, src], check=True)
        env.update({"TERM": "corvane-test", "TERMINFO": scratch, "ESCDELAY": "25"})
        env.pop("LINES", None)
        env.pop("COLUMNS", None)
        return run(cmd, steps, rows, cols, stdin_null, env, scratch, limit_kb, pass_status)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def run(cmd, steps, rows, cols, stdin_null, env, scratch, limit_kb=None, pass_status=False):
    master, slave = os.openpty()
    set_size(slave, rows, cols)
    err_path = os.path.join(scratch, "stderr")
    err = open(err_path, "wb")

    def child_setup():
        os.setsid()
        fcntl.ioctl(0 if not stdin_null else 1, termios.TIOCSCTTY, 0)
        if limit_kb is not None:
            resource.setrlimit(resource.RLIMIT_AS, (limit_kb * 1024, limit_kb * 1024))

    stdin = subprocess.DEVNULL if stdin_null else slave
    proc = subprocess.Popen(cmd, stdin=stdin, stdout=slave, stderr=err, env=env, preexec_fn=child_setup)
    screen = Screen(rows, cols)
    pending = b""
    problems = []

    def pump(timeout):
        nonlocal pending
        r, _, _ = select.select([master], [], [], timeout)
        if not r:
            return False
        try:
            data = os.read(master, 65536)
        except OSError:
            return False
        pending = screen.feed(data, pending)
        return True

    try:
        for k, step in enumerate(steps):
            if "resize" in step:
                r, c = step["resize"]
                set_size(master, r, c)
                screen.resize(r, c)
                os.killpg(proc.pid, signal.SIGWINCH)
            if step.get("send"):
                os.write(master, step["send"].encode("latin-1"))
            want = {int(r): t for r, t in step.get("rows", {}).items()}
            deadline = time.monotonic() + STEP_SECONDS
            while True:
                if all(r < screen.rows and screen.row(r) == t.rstrip() for r, t in want.items()):
                    break
                if time.monotonic() > deadline or (proc.poll() is not None and not pump(0.05)):
                    problems.append("step %d: the screen never showed %r" % (k, want))
                    break
                pump(0.05)
            if problems:
                break
        deadline = time.monotonic() + STEP_SECONDS
        while proc.poll() is None and time.monotonic() < deadline:
            pump(0.05)
        if proc.poll() is None:
            problems.append("the program did not end")
            proc.kill()
        status = proc.wait()
        while pump(0.01):
            pass
        mode = termios.tcgetattr(slave)
        if not problems and status != 0 and not pass_status:
            problems.append("exit status %d" % status)
        if not problems and not (mode[3] & termios.ECHO and mode[3] & termios.ICANON):
            problems.append("the terminal was left without echo or line mode")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        err.close()
        os.close(master)
        os.close(slave)
    if problems:
        print("\n".join(problems))
        print(screen.text())
        with open(err_path, "rb") as f:
            print("stderr:", f.read().decode("latin-1"))
        return 2 if pass_status else 1
    print(screen.text())
    if pass_status:
        sys.stdout.flush()
        with open(err_path, "rb") as f:
            sys.stderr.buffer.write(f.read())
        return status if status >= 0 else 128 - status
    return 0


if __name__ == "__main__":
    sys.exit(main())
