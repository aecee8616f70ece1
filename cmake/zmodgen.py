#!/usr/bin/env python3
"""Turns a module's interface description into its descriptor sources.

Usage: zmodgen.py <description> <output directory> [<module name>]

Writes zmod_<name>_if.h (function table type, argument records, ENUM strings and entry
point prototypes) and zmod_<name>_if.c (the ENUM strings, the table and the descriptor
Zmod_<name>_Data with its JSON interface description and identifier).

Description syntax, one declaration per line, '#' starts a comment:

    module <name>
    event [<C function name>]                 the program lifecycle function
    function <TYPE> <name>(<arguments>)
    object <name>(<arguments>)                constructor arguments
    method <TYPE> <name>(<arguments>)         a method of the last object
    restrict <subroutine> ...                 limits the last function or method

An argument is `TYPE name`, `TYPE name = default` or a private-state kind (PRIV_TASK,
PRIV_CALL, PRIV_ZCL, optionally followed by its C name); an argument in brackets is
optional. An ENUM type lists its values: `ENUM {A, B} name = A`; a function may return
`ENUM {A, B}` too. Subroutines are written zcl_recv ... zcl_fini, or `client` and
`backend` for all of one side.
"""

import hashlib
import json
import os
import re
import sys

C_TYPES = {
    "VOID": "ZCL_VOID", "STRING": "ZCL_STRING", "STRANDS": "ZCL_STRANDS",
    "INT": "ZCL_INT", "REAL": "ZCL_REAL", "BOOL": "ZCL_BOOL", "BYTES": "ZCL_BYTES",
    "DURATION": "ZCL_DURATION", "TIME": "ZCL_TIME", "BLOB": "ZCL_BLOB",
    "ENUM": "ZCL_ENUM", "HEADER": "ZCL_HEADER", "HTTP": "ZCL_HTTP", "IP": "ZCL_IP",
    "ACL": "ZCL_ACL", "BACKEND": "ZCL_BACKEND", "PROBE": "ZCL_PROBE",
    "STEVEDORE": "ZCL_STEVEDORE", "CBOR": "ZCL_CBOR",
}
PRIV_KINDS = {"PRIV_TASK": "priv_task", "PRIV_CALL": "priv_call", "PRIV_ZCL": "priv_zcl"}
SUBROUTINES = [
    "recv", "pipe", "pass", "hash", "purge", "miss", "hit", "deliver", "synth",
    "connect", "backend_fetch", "backend_response", "backend_error", "zha_internal",
    "init", "fini",
]
RESTRICT_NAMES = {"zcl_" + s for s in SUBROUTINES} | {"client", "backend"}
IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
# Argument names that C++ reserves get a trailing underscore as record fields, so the
# generated header compiles as C++ too (the ZCL name is unchanged).
CXX_KEYWORDS = {
    "alignas", "alignof", "and", "asm", "bool", "catch", "class", "concept", "const_cast",
    "consteval", "constexpr", "constinit", "decltype", "delete", "dynamic_cast",
    "explicit", "export", "false", "friend", "mutable", "namespace", "new", "noexcept",
    "not", "nullptr", "operator", "or", "private", "protected", "public",
    "reinterpret_cast", "requires", "static_assert", "static_cast", "template", "this",
    "thread_local", "throw", "true", "try", "typeid", "typename", "using", "virtual",
    "wchar_t", "xor",
}


class DescriptionError(Exception):
    pass


class Arg:
    def __init__(self, kind, name, default, optional, enum_values):
        self.kind = kind            # a C_TYPES key or a PRIV_KINDS key
        self.name = name
        self.default = default      # text as written, or None
        self.optional = optional
        self.enum_values = enum_values

    def field(self):
        return self.name + "_" if self.name in CXX_KEYWORDS else self.name

    def ctype(self):
        if self.kind in PRIV_KINDS:
            return "struct zmod_priv *"
        return C_TYPES[self.kind] + " "

    def describe(self):
        if self.kind in PRIV_KINDS:
            return [self.kind]
        out = [self.kind, self.name, self.default]
        extra = {}
        if self.enum_values:
            extra["enum"] = self.enum_values
        if self.optional:
            extra["optional"] = True
        if extra:
            out.append(extra)
        return out


class Callable:
    """A function, constructor, destructor or method: one table member."""

    def __init__(self, member, cname, ret, ret_enum, args):
        self.member = member
        self.cname = cname
        self.ret = ret
        self.ret_enum = ret_enum
        self.args = args
        self.restrict = None

    def arg_struct(self):
        if any(a.optional for a in self.args):
            return "struct %s_arg" % self.cname
        return ""


def split_top(text):
    parts, depth, cur = [], 0, ""
    in_str = False
    for ch in text:
        if in_str:
            cur += ch
            if ch == '"':
                in_str = False
            continue
        if ch == '"':
            in_str = True
        elif ch in "{[":
            depth += 1
        elif ch in "}]":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(cur.strip())
            cur = ""
            continue
        cur += ch
    if cur.strip():
        parts.append(cur.strip())
    return parts


def parse_type(text):
    """Returns (kind, enum values or None, rest of the text)."""
    m = re.match(r"^ENUM\s*\{([^}]*)\}\s*(.*)$", text, re.S)
    if m:
        values = [v.strip() for v in m.group(1).split(",") if v.strip()]
        if not values:
            raise DescriptionError("ENUM without values")
        for v in values:
            if not IDENT.match(v):
                raise DescriptionError("ENUM value %r is not a C identifier" % v)
        if len(set(values)) != len(values):
            raise DescriptionError("ENUM lists a value twice")
        return "ENUM", values, m.group(2).strip()
    m = re.match(r"^([A-Z_]+)\s*(.*)$", text, re.S)
    if not m:
        raise DescriptionError("no type in %r" % text)
    kind = m.group(1)
    if kind == "ENUM":
        raise DescriptionError("ENUM needs its values: ENUM {A, B}")
    if kind not in C_TYPES and kind not in PRIV_KINDS:
        raise DescriptionError("unknown type %s" % kind)
    return kind, None, m.group(2).strip()


def parse_arg(text):
    optional = False
    if text.startswith("["):
        if not text.endswith("]"):
            raise DescriptionError("unbalanced brackets in %r" % text)
        optional = True
        text = text[1:-1].strip()
    kind, enum_values, rest = parse_type(text)
    default = None
    if "=" in rest:
        rest, default = [x.strip() for x in rest.split("=", 1)]
        if not default:
            raise DescriptionError("empty default in %r" % text)
    if kind in PRIV_KINDS:
        if default is not None or optional:
            raise DescriptionError("%s takes no default and is never optional" % kind)
        name = rest or PRIV_KINDS[kind]
    else:
        if kind == "VOID":
            raise DescriptionError("VOID is no argument type")
        name = rest
        if enum_values and default is not None and default not in enum_values:
            raise DescriptionError("default %s is not one of the ENUM values" % default)
    if not IDENT.match(name or ""):
        raise DescriptionError("bad argument name %r" % name)
    return Arg(kind, name, default, optional, enum_values)


def parse_signature(text, with_return):
    m = re.match(r"^(.*?)\((.*)\)\s*$", text, re.S)
    if not m:
        raise DescriptionError("expected name(arguments) in %r" % text)
    head, argtext = m.group(1).strip(), m.group(2)
    ret, ret_enum = None, None
    if with_return:
        ret, ret_enum, head = parse_type(head)
        if ret in PRIV_KINDS:
            raise DescriptionError("%s is no return type" % ret)
    if not IDENT.match(head):
        raise DescriptionError("bad name %r" % head)
    args = [parse_arg(a) for a in split_top(argtext)]
    names = [a.name for a in args]
    if len(set(names)) != len(names):
        raise DescriptionError("argument names repeat in %s" % head)
    for a in args:
        if a.name.startswith("valid_"):
            raise DescriptionError("argument names may not start with valid_")
    return head, ret, ret_enum, args


class Module:
    def __init__(self):
        self.name = None
        self.event = None           # C name of the event function
        self.entries = []           # ("func", Callable) or ("obj", name, [Callables])
        self.last = None

    def table(self):
        return "Zmod_%s_Func" % self.name

    def members(self):
        out = []
        for e in self.entries:
            if e[0] == "func":
                out.append(e[1])
            else:
                out.extend(e[2])
        return out

    def enum_values(self):
        vals = set()
        for c in self.members():
            if c.ret_enum:
                vals.update(c.ret_enum)
            for a in c.args:
                if a.enum_values:
                    vals.update(a.enum_values)
        return sorted(vals)


def parse_description(text):
    mod = Module()
    names = set()
    for lineno, raw in enumerate(text.splitlines(), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        try:
            word, _, rest = line.partition(" ")
            rest = rest.strip()
            if word == "module":
                if mod.name or not IDENT.match(rest):
                    raise DescriptionError("one module line with a C identifier")
                mod.name = rest
                continue
            if not mod.name:
                raise DescriptionError("the module line comes first")
            if word == "event":
                if mod.event or mod.entries:
                    raise DescriptionError("one event line, before functions and objects")
                mod.event = rest or "zmod_event"
                if not IDENT.match(mod.event):
                    raise DescriptionError("bad event function name")
            elif word == "function":
                name, ret, ret_enum, args = parse_signature(rest, True)
                c = Callable(name, "zmod_" + name, ret, ret_enum, args)
                mod.entries.append(("func", c))
                mod.last = c
                if name in names:
                    raise DescriptionError("%s declared twice" % name)
                names.add(name)
            elif word == "object":
                name, _, _, args = parse_signature(rest, False)
                if name in names:
                    raise DescriptionError("%s declared twice" % name)
                names.add(name)
                init = Callable(name + "__init", "zmod_%s__init" % name, "VOID", None, args)
                fini = Callable(name + "__fini", "zmod_%s__fini" % name, "VOID", None, [])
                init.obj = fini.obj = name
                mod.entries.append(("obj", name, [init, fini]))
                mod.last = None
            elif word == "method":
                if not mod.entries or mod.entries[-1][0] != "obj":
                    raise DescriptionError("a method follows its object")
                obj = mod.entries[-1][1]
                name, ret, ret_enum, args = parse_signature(rest, True)
                member = "%s_%s" % (obj, name)
                if any(m.member == member for m in mod.entries[-1][2]):
                    raise DescriptionError("method %s declared twice" % name)
                c = Callable(member, "zmod_" + member, ret, ret_enum, args)
                c.obj = obj
                c.method = name
                mod.entries[-1][2].append(c)
                mod.last = c
            elif word == "restrict":
                if mod.last is None or mod.last.restrict is not None:
                    raise DescriptionError("restrict follows a function or method, once")
                subs = rest.split()
                if not subs:
                    raise DescriptionError("restrict names at least one subroutine")
                for s in subs:
                    if s not in RESTRICT_NAMES:
                        raise DescriptionError("unknown subroutine %s" % s)
                mod.last.restrict = subs
            else:
                raise DescriptionError("unknown declaration %r" % word)
        except DescriptionError as e:
            raise DescriptionError("line %d: %s" % (lineno, e))
    if not mod.name:
        raise DescriptionError("no module line")
    if not mod.entries:
        raise DescriptionError("the module declares nothing")
    members = [c.member for c in mod.members()]
    for m in members:
        if members.count(m) > 1:
            raise DescriptionError("table member %s declared twice" % m)
    return mod


def describe_callable(mod, c):
    ret = [c.ret] + (c.ret_enum or [])
    return [ret, "%s.%s" % (mod.table(), c.member), c.arg_struct()] + \
        [a.describe() for a in c.args]


def describe(mod):
    out = [["$ZMOD", "1.0"]]
    if mod.event:
        out.append(["$EVENT", "%s._event" % mod.table()])
    for e in mod.entries:
        if e[0] == "func":
            c = e[1]
            out.append(["$FUNC", c.member, describe_callable(mod, c)])
            if c.restrict:
                out.append(["$RESTRICT", c.restrict])
        else:
            name, calls = e[1], e[2]
            obj = ["$OBJ", name, {}, "struct zmod_%s_%s" % (mod.name, name),
                   ["$INIT", describe_callable(mod, calls[0])],
                   ["$FINI", describe_callable(mod, calls[1])]]
            for c in calls[2:]:
                obj.append(["$METHOD", c.method, describe_callable(mod, c)])
                if c.restrict:
                    obj.append(["$RESTRICT", c.restrict])
            out.append(obj)
    return json.dumps(out, indent=None, separators=(",", ":"))


def c_params(mod, c):
    if getattr(c, "obj", None) and c.member.endswith("__fini"):
        return ["struct zmod_%s_%s **" % (mod.name, c.obj)]
    params = ["ZRT_CTX"]
    if getattr(c, "obj", None):
        if c.member.endswith("__init"):
            params += ["struct zmod_%s_%s **" % (mod.name, c.obj), "const char *"]
        else:
            params.append("struct zmod_%s_%s *" % (mod.name, c.obj))
    if c.arg_struct():
        params.append(c.arg_struct() + " *")
    else:
        params += [a.ctype().strip() for a in c.args]
    return params


def prototypes(mod):
    lines = []
    for e in mod.entries:
        if e[0] == "obj":
            lines.append("struct zmod_%s_%s;" % (mod.name, e[1]))
    for c in mod.members():
        if c.arg_struct():
            lines.append("%s {" % c.arg_struct())
            for a in c.args:
                if a.optional:
                    lines.append("\tchar valid_%s;" % a.name)
            for a in c.args:
                lines.append("\t%s%s;" % (a.ctype(), a.field()))
            lines.append("};")
    if mod.event:
        lines.append("zmod_event_f %s;" % mod.event)
    for c in mod.members():
        lines.append("typedef %s td_%s_%s(%s);" % (C_TYPES[c.ret], mod.name, c.member,
                                                   ", ".join(c_params(mod, c))))
        lines.append("td_%s_%s %s;" % (mod.name, c.member, c.cname))
    for v in mod.enum_values():
        lines.append("extern const char zmod_enum_%s[];" % v)
    lines.append("struct %s {" % mod.table())
    if mod.event:
        lines.append("\tzmod_event_f *_event;")
    for c in mod.members():
        field = "\ttd_%s_%s *%s;" % (mod.name, c.member, c.member)
        if c.member in CXX_KEYWORDS:
            # The host compiles the table as C under the member's own name; C++ sources
            # (the module, its tests) see the same slot with a trailing underscore.
            lines += ["#ifdef __cplusplus",
                      "\ttd_%s_%s *%s_;" % (mod.name, c.member, c.member),
                      "#else", field, "#endif"]
        else:
            lines.append(field)
    for v in mod.enum_values():
        lines.append("\tconst char *enum_%s;" % v)
    lines.append("};")
    return "\n".join(lines) + "\n"


def c_string(text):
    out = []
    for line in text.splitlines(True):
        esc = line.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") \
                  .replace("\t", "\\t")
        out.append('\t"%s"' % esc)
    return "\n".join(out) if out else '\t""'


def c_string_chunks(text, width=80):
    # Split before escaping, so no escape sequence is cut in two.
    pieces = [text[i:i + width].replace("\\", "\\\\").replace('"', '\\"')
              for i in range(0, len(text), width)]
    return "\n".join('\t"%s"' % p for p in pieces) or '\t""'


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def generate(mod, outdir):
    desc = describe(mod)
    file_id = hashlib.sha256(desc.encode("utf-8")).hexdigest()
    proto = prototypes(mod)
    guard = "ZMOD_%s_IF_H" % mod.name.upper()
    header = (
        "/* Generated from the interface description of module %s; do not edit. */\n"
        "#ifndef %s\n#define %s\n\n#include \"host/host.h\"\n\nZT_BEGIN_DECLS\n\n"
        "%s\nZT_END_DECLS\n\n#endif\n" % (mod.name, guard, guard, proto))
    body = ["/* Generated from the interface description of module %s; do not edit. */"
            % mod.name, '#include "zmod_%s_if.h"' % mod.name, ""]
    for v in mod.enum_values():
        body.append('const char zmod_enum_%s[] = "%s";' % (v, v))
    body.append("")
    body.append("static const struct %s %s = {" % (mod.table(), mod.table()))
    if mod.event:
        body.append("\t%s," % mod.event)
    for c in mod.members():
        body.append("\t%s," % c.cname)
    for v in mod.enum_values():
        body.append("\tzmod_enum_%s," % v)
    body.append("};")
    body.append("")
    body.append("static const char zmod_%s_proto[] =\n%s;" % (mod.name, c_string(proto)))
    body.append("")
    body.append("static const char zmod_%s_json[] =\n%s;" % (mod.name, c_string_chunks(desc)))
    body.append("")
    body.append("ZT_API extern const struct zmod_data Zmod_%s_Data;" % mod.name)
    body.append("const struct zmod_data Zmod_%s_Data = {" % mod.name)
    body.append("\tZMOD_MAJOR,\n\tZMOD_MINOR,")
    body.append('\t"%s",' % file_id)
    body.append('\t"%s",' % mod.name)
    body.append("\t&%s,\n\tsizeof(%s),\n\t0," % (mod.table(), mod.table()))
    body.append("\tzmod_%s_proto,\n\tzmod_%s_json,\n\tZMOD_HOST_VERSION," % (mod.name, mod.name))
    body.append("};")
    write_if_changed(os.path.join(outdir, "zmod_%s_if.h" % mod.name), header)
    write_if_changed(os.path.join(outdir, "zmod_%s_if.c" % mod.name), "\n".join(body) + "\n")


def main(argv):
    if len(argv) not in (3, 4):
        sys.stderr.write("usage: zmodgen.py <description> <output directory> [<name>]\n")
        return 2
    try:
        with open(argv[1], encoding="utf-8") as f:
            mod = parse_description(f.read())
        if len(argv) == 4 and mod.name != argv[3]:
            raise DescriptionError("declares module %s, built as %s" % (mod.name, argv[3]))
    except (OSError, DescriptionError) as e:
        sys.stderr.write("%s: %s\n" % (argv[1], e))
        return 1
    os.makedirs(argv[2], exist_ok=True)
    generate(mod, argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
