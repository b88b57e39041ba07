"""Builds the .deb from the build tree into a temporary folder and checks what it installs: the
executable stripped, its debug information (when the build has any) in the -dbgsym package,
found by the build id, and no -dbgsym package when it has none; the build tree's own executable
stays as built for the tests and benchmarks; a manual page with every option; and no error or
warning of lintian on either package but those overridden with a reason in the package.

    check_deb.py <cpack> <CPackConfig.cmake> <build-tree executable> with-debug-info|without-debug-info"""
import glob
import gzip
import os
import subprocess
import sys
import tempfile
import unittest

CPACK, CONFIG, BUILT_EXE, DEBUG_INFO = sys.argv[1:5]
if DEBUG_INFO not in ("with-debug-info", "without-debug-info"):
    sys.exit("the fourth argument is with-debug-info or without-debug-info, not %r" % DEBUG_INFO)
WITH_DEBUG_INFO = DEBUG_INFO == "with-debug-info"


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
        cls.ddebs = glob.glob(os.path.join(cls.tmp.name, "*-dbgsym.ddeb"))
        for package in [cls.deb] + cls.ddebs:
            subprocess.run(["dpkg-deb", "-x", package, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_installed_executable_is_stripped(self):
        exe = os.path.join(self.root, "usr", "bin", "tuq-vpn")
        found = sections(exe)
        self.assertNotIn(".debug_info", found)
        self.assertNotIn(".symtab", found)
        # A link to separate debug information only where there is some.
        self.assertEqual(".gnu_debuglink" in found, WITH_DEBUG_INFO)

    def test_debug_information_in_the_dbgsym_package(self):
        if not WITH_DEBUG_INFO:
            self.assertEqual(self.ddebs, [], "a -dbgsym package from a build without debug information")
            return
        self.assertEqual(len(self.ddebs), 1)
        exe = os.path.join(self.root, "usr", "bin", "tuq-vpn")
        bid = build_id(exe)
        debug = os.path.join(self.root, "usr", "lib", "debug", ".build-id", bid[:2], bid[2:] + ".debug")
        self.assertIn(".debug_info", sections(debug))

    def test_build_tree_keeps_what_it_was_built_with(self):
        # The package's side follows this, so the two must agree.
        self.assertEqual(".debug_info" in sections(BUILT_EXE), WITH_DEBUG_INFO)

    def test_manual_page_lists_every_option(self):
        with gzip.open(os.path.join(self.root, "usr", "share", "man", "man1", "tuq-vpn.1.gz"), "rt") as f:
            page = f.read()
        for option in ("--minimized", "--add-sub", "--mode", "--connect", "--tun-helper", "zedada://"):
            self.assertIn(option.replace("-", "\\-"), page, option)

    def test_lintian_finds_no_error_or_warning(self):
        run = subprocess.run(["lintian", "--fail-on", "error,warning", "--show-overrides", self.deb]
                             + self.ddebs, capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
