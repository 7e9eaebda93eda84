"""Programs a benchmark script starts: each one's output goes to WORK/NAME.log, and stop() ends
them all, newest first, then removes WORK. Python 3 standard library only; imported by
bench/far_side/run.py, bench/tunnel/ttfb.py and bench/tunnel/churn.py."""
import os
import shutil
import subprocess
import sys
import tempfile
import time


class Procs:
    def __init__(self, prefix):
        self.work = tempfile.mkdtemp(prefix=prefix)
        self.procs = []

    def start(self, name, argv, env=None):
        with open(os.path.join(self.work, name + ".log"), "w") as log:
            p = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, env=env)
        p.log_path = log.name
        self.procs.append(p)
        return p

    def wait_line(self, p, needle, seconds=20):
        """The first line of p's output that holds `needle`; exits the script when none comes."""
        deadline = time.time() + seconds
        while time.time() < deadline:
            with open(p.log_path) as f:
                for line in f:
                    if needle in line:
                        return line.strip()
            if p.poll() is not None:
                break
            time.sleep(0.05)
        with open(p.log_path) as f:
            sys.exit(f"no '{needle}' from {p.args}; its log:\n{f.read()}")

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(self.work, ignore_errors=True)
