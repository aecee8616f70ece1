#!/usr/bin/env python3
"""The descriptor generator: what it makes of a description, and what it refuses."""

import hashlib
import json
import os
import subprocess
import sys
import tempfile
import unittest

GENERATOR = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), "..", "..", "..", "cmake", "zmodgen.py")


def run(description, name=None):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "m.zmod")
        with open(path, "w", encoding="utf-8") as f:
            f.write(description)
        cmd = [sys.executable, GENERATOR, path, d] + ([name] if name else [])
        p = subprocess.run(cmd, capture_output=True, text=True)
        out = {}
        for fn in os.listdir(d):
            if fn.endswith((".h", ".c")):
                with open(os.path.join(d, fn), encoding="utf-8") as f:
                    out[fn] = f.read()
        return p.returncode, p.stderr, out


def description_of(c_text):
    """The JSON text embedded in a generated .c file."""
    start = c_text.index("_json[] =\n") + len("_json[] =\n")
    end = c_text.index(";\n", start)
    pieces = [line.strip()[1:-1] for line in c_text[start:end].splitlines()]
    return "".join(pieces).replace('\\"', '"').replace("\\\\", "\\")


class Generated(unittest.TestCase):
    DESC = """module m
function STRING get(PRIV_TASK, STRING search, STRING error = NULL, [ENUM {b, a} how])
restrict zcl_recv client
function VOID reset(PRIV_TASK task)
"""

    def test_description_table_and_identifier(self):
        rc, err, out = run(self.DESC, "m")
        self.assertEqual(rc, 0, err)
        text = description_of(out["zmod_m_if.c"])
        d = json.loads(text)
        self.assertEqual(d[0], ["$ZMOD", "1.0"])
        self.assertEqual(d[1], ["$FUNC", "get", [
            ["STRING"], "Zmod_m_Func.get", "struct zmod_get_arg", ["PRIV_TASK"],
            ["STRING", "search", None], ["STRING", "error", "NULL"],
            ["ENUM", "how", None, {"enum": ["b", "a"], "optional": True}]]])
        self.assertEqual(d[2], ["$RESTRICT", ["zcl_recv", "client"]])
        self.assertEqual(d[3], ["$FUNC", "reset", [["VOID"], "Zmod_m_Func.reset", "",
                                                   ["PRIV_TASK"]]])
        self.assertIn('"%s"' % hashlib.sha256(text.encode()).hexdigest(), out["zmod_m_if.c"])
        h = out["zmod_m_if.h"]
        self.assertIn("struct zmod_get_arg {\n\tchar valid_how;\n\tstruct zmod_priv *priv_task;"
                      "\n\tZCL_STRING search;\n\tZCL_STRING error;\n\tZCL_ENUM how;\n};", h)
        self.assertIn("typedef ZCL_VOID td_m_reset(ZRT_CTX, struct zmod_priv *);", h)
        # ENUM strings follow the functions in ASCII order of their values.
        self.assertIn("\ttd_m_reset *reset;\n\tconst char *enum_a;\n\tconst char *enum_b;\n};", h)
        self.assertIn('const char zmod_enum_a[] = "a";', out["zmod_m_if.c"])

    def test_event_objects_and_table_order(self):
        rc, err, out = run("""module m
event
object o(PRIV_ZCL, INT start = 0)
method INT next(ENUM {z, y} how = z)
restrict zcl_init
function VOID after()
""")
        self.assertEqual(rc, 0, err)
        d = json.loads(description_of(out["zmod_m_if.c"]))
        self.assertEqual(d[1], ["$EVENT", "Zmod_m_Func._event"])
        self.assertEqual(d[2], [
            "$OBJ", "o", {}, "struct zmod_m_o",
            ["$INIT", [["VOID"], "Zmod_m_Func.o__init", "", ["PRIV_ZCL"],
                       ["INT", "start", "0"]]],
            ["$FINI", [["VOID"], "Zmod_m_Func.o__fini", ""]],
            ["$METHOD", "next", [["INT"], "Zmod_m_Func.o_next", "",
                                 ["ENUM", "how", "z", {"enum": ["z", "y"]}]]],
            ["$RESTRICT", ["zcl_init"]]])
        self.assertEqual(d[3][:2], ["$FUNC", "after"])
        # The event function, then every member in declaration order, then the ENUMs.
        self.assertIn("\tzmod_event,\n\tzmod_o__init,\n\tzmod_o__fini,\n\tzmod_o_next,\n"
                      "\tzmod_after,\n\tzmod_enum_y,\n\tzmod_enum_z,\n};", out["zmod_m_if.c"])
        self.assertIn("\tZMOD_MAJOR,\n\tZMOD_MINOR,\n", out["zmod_m_if.c"])

    def test_member_named_by_a_cxx_keyword(self):
        rc, err, out = run("module m\nfunction VOID delete(STRING name)\nfunction INT count()\n")
        self.assertEqual(rc, 0, err)
        # C (the host) sees the member's own name, C++ the same slot with an underscore.
        self.assertIn("#ifdef __cplusplus\n\ttd_m_delete *delete_;\n#else\n"
                      "\ttd_m_delete *delete;\n#endif\n\ttd_m_count *count;\n",
                      out["zmod_m_if.h"])
        d = json.loads(description_of(out["zmod_m_if.c"]))
        self.assertEqual(d[1][2][1], "Zmod_m_Func.delete")

    def test_same_description_same_output(self):
        self.assertEqual(run(self.DESC)[2], run(self.DESC)[2])


class Refused(unittest.TestCase):
    CASES = [
        ("function VOID f()", "the module line comes first"),
        ("module m\n", "the module declares nothing"),
        ("module m\nfunction VOID f(FLOAT x)", "unknown type FLOAT"),
        ("module m\nfunction VOID f(STRING x, INT x)", "argument names repeat"),
        ("module m\nfunction VOID f()\nfunction INT f()", "f declared twice"),
        ("module m\nfunction VOID f(ENUM {a, b} e = c)", "not one of the ENUM values"),
        ("module m\nfunction VOID f(ENUM e)", "ENUM needs its values"),
        ("module m\nfunction VOID f(PRIV_TASK = 1)", "takes no default"),
        ("module m\nfunction VOID f([PRIV_CALL])", "never optional"),
        ("module m\nrestrict zcl_recv", "restrict follows a function"),
        ("module m\nfunction VOID f()\nrestrict zcl_nowhere", "unknown subroutine"),
        ("module m\nmethod VOID f()", "a method follows its object"),
        ("module m\nfunction VOID o_m()\nobject o()\nmethod VOID m()", "o_m declared twice"),
        ("module m\nfunction VOID f()\nevent", "before functions"),
        ("module m\nfunction VOID f(VOID v)", "VOID is no argument type"),
        ("module m\nfunction VOID f(STRING valid_x)", "may not start with valid_"),
        ("module m\nwidget x", "unknown declaration"),
    ]

    def test_refused_with_line_and_reason(self):
        for desc, reason in self.CASES:
            rc, err, out = run(desc)
            self.assertEqual(rc, 1, desc)
            self.assertIn(reason, err, desc)
            self.assertEqual(out, {}, desc)

    def test_module_name_must_match_the_build(self):
        rc, err, _ = run("module m\nfunction VOID f()", "n")
        self.assertEqual(rc, 1)
        self.assertIn("declares module m, built as n", err)


if __name__ == "__main__":
    unittest.main()
