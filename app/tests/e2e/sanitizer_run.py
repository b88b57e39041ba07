"""Runs one end-to-end test of a sanitizer build and fails it when an instrumented program (the
client, a second start, the stand-ins) reported a fault. The reports go to files of their own:
on a standard error that the test only reads when something else fails, and from a process the
test ends anyway, a report would otherwise pass unseen.

Usage: sanitizer_run.py <report folder> <command...>"""
import glob
import os
import shutil
import subprocess
import sys

# Options given in the environment (by hand) come after these and win; the report files always
# go into the folder. The leak check runs in the stand-ins; the client itself ends with _Exit,
# which skips it (the unit tests look for its leaks).
ASAN = "halt_on_error=1:detect_leaks=1"
UBSAN = "halt_on_error=1:print_stacktrace=1"
# Stack traces with names: the symbolizer of the compiler the project builds with.
SYMBOLIZER = "/usr/lib/llvm-16/bin/llvm-symbolizer"


def options(defaults, given, path):
    return ":".join(part for part in (defaults, given, "log_path=" + path) if part)


def main():
    folder, command = sys.argv[1], sys.argv[2:]
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = options(ASAN, env.get("ASAN_OPTIONS", ""), os.path.join(folder, "asan"))
    env["UBSAN_OPTIONS"] = options(UBSAN, env.get("UBSAN_OPTIONS", ""), os.path.join(folder, "ubsan"))
    if "ASAN_SYMBOLIZER_PATH" not in env and os.access(SYMBOLIZER, os.X_OK):
        env["ASAN_SYMBOLIZER_PATH"] = SYMBOLIZER
    code = subprocess.call(command, env=env)
    reports = sorted(glob.glob(os.path.join(folder, "*")))
    for path in reports:
        with open(path, errors="replace") as f:
            print("== sanitizer report %s\n%s" % (path, f.read()), flush=True)
    if reports:
        print("FAILED: %d sanitizer report(s)" % len(reports), flush=True)
        return code or 1
    return code


if __name__ == "__main__":
    sys.exit(main())
