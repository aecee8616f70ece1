"""Runs python3 scripts one after another in this one process, as `python3 SCRIPT ARGS...
2>&1` would, for tests that ask an oracle script many questions: starting python3 and
importing the oracle's libraries again for every question cost the tests most of their
time, while what a script computes does not depend on a fresh interpreter.

A request on standard input is a count line, then for each argument (the script first) a
length line and its bytes. The answer on standard output is "<exit status> <length>" on a
line, then that many bytes of what the script wrote to its standard output and error,
in the order it wrote them. Each script runs with fresh globals as __main__, sys.argv
set, its folder first on sys.path and an empty standard input; exit statuses follow
python3's own rules.
"""
import os
import runpy
import sys
import tempfile
import traceback


def read_line(src):
    line = src.readline()
    if not line:
        return None
    return int(line)


def run(argv):
    sys.argv = argv
    sys.path.insert(0, os.path.dirname(os.path.abspath(argv[0])))
    try:
        runpy.run_path(argv[0], run_name="__main__")
        return 0
    except SystemExit as e:
        if e.code is None:
            return 0
        if isinstance(e.code, int):
            return e.code & 0xFF
        print(e.code, file=sys.stderr)
        return 1
    except BaseException:
        traceback.print_exc()
        return 1
    finally:
        del sys.path[0]


def main():
    # The requests and answers keep file descriptors of their own: the scripts (and any
    # program they start) write to 1 and 2, which point at a file of each request.
    src = os.fdopen(os.dup(0), "rb")
    dst = os.fdopen(os.dup(1), "wb")
    null = os.open(os.devnull, os.O_RDONLY)
    os.dup2(null, 0)
    os.close(null)
    while True:
        count = read_line(src)
        if count is None:
            return
        argv = []
        for _ in range(count):
            n = read_line(src)
            argv.append(os.fsdecode(src.read(n)))
        with tempfile.TemporaryFile() as out:
            sys.stdout.flush()
            sys.stderr.flush()
            os.dup2(out.fileno(), 1)
            os.dup2(out.fileno(), 2)
            status = run(argv)
            sys.stdout.flush()
            sys.stderr.flush()
            out.seek(0)
            text = out.read()
        dst.write(b"%d %d\n" % (status, len(text)))
        dst.write(text)
        dst.flush()


if __name__ == "__main__":
    main()
