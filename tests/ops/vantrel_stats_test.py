#!/usr/bin/env python3
"""vantrel-stats draws a stats file into a PNG, and refuses what is not one with one line.

usage: vantrel_stats_test.py PATH-TO-vantrel-stats   (exit 77: skipped, no gnuplot)
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOOL = None


class VantrelStatsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vantrel-stats-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def run_tool(self, text, *extra):
        path = os.path.join(self.tmp, "stats.csv")
        with open(path, "w") as f:
            f.write(text)
        return path, subprocess.run([sys.executable, TOOL, path, *extra], capture_output=True,
                                    text=True, timeout=60)

    def test_a_stats_file_becomes_a_png(self):
        header = "Unix,BytesSent,BytesReceived,MaxConn,RetransSegs,Sessions,RttMs\n"
        rows = "".join(f"{1000 + i},{i * 3000000},{i * 1000},1,{i * i},1,{30 + i}\n"
                       for i in range(30))
        out = os.path.join(self.tmp, "plot.png")
        _, r = self.run_tool(header + rows, "-o", out, "--title", "the gateway's run")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.strip(), out)
        with open(out, "rb") as f:
            head = f.read(24)
        self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
        width, height = int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")
        self.assertEqual((width, height), (1000, 900))

    def test_the_drop_columns_behind_the_older_ones_change_nothing(self):
        older = "Unix,BytesSent,BytesReceived,RetransSegs,Sessions,RttMs"
        drops = ",".join("Dropped" + r for r in ("NotOpening", "ClosedConv", "Refused", "Backlog",
                                                  "Unauthentic", "Replayed", "Stale",
                                                  "SourceRate"))
        row = lambda i: f"{1000 + i},{i * 1000},{i * 10},{i},1,20," + ",".join(["3"] * 8)
        rows = "".join(row(i) + "\n" for i in range(5))
        # A new file, and an old one that a newer program went on appending to.
        for name, header in [("new header", older + "," + drops), ("old header", older)]:
            with self.subTest(name):
                out = os.path.join(self.tmp, "plot.png")
                _, r = self.run_tool(header + "\n" + rows, "-o", out)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
                os.unlink(out)

    def test_what_is_not_a_stats_file_is_refused_with_one_line(self):
        for name, text in [("other columns", "a,b\n1,2\n3,4\n"),
                           ("one row", "Unix,BytesSent,BytesReceived,RetransSegs,RttMs\n1,2,3,4,5\n"),
                           ("not numbers",
                            "Unix,BytesSent,BytesReceived,RetransSegs,RttMs\n1,2,3,4,5\nx,2,3,4,5\n"),
                           ("empty", "")]:
            with self.subTest(name):
                _, r = self.run_tool(text)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)
                self.assertTrue(r.stderr.startswith("vantrel-stats: "), r.stderr)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    if shutil.which("gnuplot") is None:
        print("skipped: gnuplot is not installed (Debian package gnuplot-nox)")
        sys.exit(77)
    unittest.main(verbosity=2)
