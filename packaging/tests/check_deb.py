"""Builds the .deb from the build tree into a temporary folder and checks what it installs: the
executable without debug information (it sits in the -dbgsym package, found by the build id),
while the build tree's own executable keeps it for the tests and benchmarks.

    check_deb.py <cpack> <CPackConfig.cmake> <build-tree executable>"""
import glob
import os
import subprocess
import sys
import tempfile
import unittest

CPACK, CONFIG, BUILT_EXE = sys.argv[1:4]


def sections(path):
    out = subprocess.run(["readelf", "-S", "-W", path], capture_output=True, text=True, check=True).stdout
    return {line.split("]", 1)[1].split()[0] for line in out.splitlines() if line.strip().startswith("[")
            and "]" in line and line.split("]", 1)[1].split()}


def build_id(path):
    out = subprocess.run(["readelf", "-n", path], capture_output=True, text=True, check=True).stdout
    return [line.split(":", 1)[1].strip() for line in out.splitlines() if "Build ID" in line][0]


class DebTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="tuq-deb-")
        subprocess.run([CPACK, "-G", "DEB", "--config", CONFIG, "-B", cls.tmp.name], check=True,
                       stdout=subprocess.DEVNULL)
        cls.root = os.path.join(cls.tmp.name, "root")
        [cls.deb] = glob.glob(os.path.join(cls.tmp.name, "*_amd64.deb"))
        [cls.ddeb] = glob.glob(os.path.join(cls.tmp.name, "*-dbgsym.ddeb"))
        for package in (cls.deb, cls.ddeb):
            subprocess.run(["dpkg-deb", "-x", package, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_installed_executable_is_stripped(self):
        exe = os.path.join(self.root, "usr", "bin", "tuq-vpn")
        found = sections(exe)
        self.assertNotIn(".debug_info", found)
        self.assertNotIn(".symtab", found)
        self.assertIn(".gnu_debuglink", found)

    def test_debug_information_in_the_dbgsym_package(self):
        exe = os.path.join(self.root, "usr", "bin", "tuq-vpn")
        bid = build_id(exe)
        debug = os.path.join(self.root, "usr", "lib", "debug", ".build-id", bid[:2], bid[2:] + ".debug")
        self.assertIn(".debug_info", sections(debug))

    def test_build_tree_keeps_its_debug_information(self):
        self.assertIn(".debug_info", sections(BUILT_EXE))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
