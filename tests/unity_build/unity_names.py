#!/usr/bin/env python3
"""Finds what one source file of a unity translation unit could do to another's name lookup.

A unity build compiles several .cpp files as one translation unit, so what each file meant to keep
to itself (anonymous-namespace and static names, namespace-scope constants, using-declarations
and aliases) is seen by the files after it. A clash that fails to compile is harmless; one that
compiles may quietly make a call pick another file's overload. So the check is conservative:

  * a name one file keeps to itself must not be written in another file of the same unit at all
    (other than after '.' or '->', where only members are found), in its code or in the body of
    a macro it defines (a call written only inside a #define is a call all the same);
  * a function a file defines with external linkage that no header of the file declares is, in
    effect, kept to that file: another file that writes its name may bind to it;
  * no file may have a 'using namespace' outside a function body, except of the namespaces that
    hold only literal operators (std::chrono_literals and the like: no call by name finds them);
  * no file may leave a macro it #defines without an #undef at its end, on every branch of the
    #if it was defined in: an #undef inside another branch does not end it;
  * no file may paste tokens (##) in a macro: the names such a macro declares cannot be seen, so
    the unit cannot be proven safe.

GoogleTest's TEST and TEST_F (and their kin) are read as what they declare, a class named after
the suite and the test, not as functions named TEST.

Usage:
  unity_names.py BUILD_DIR [SUBDIR...]   check the unity sources BUILD_DIR compiles under SUBDIR
  unity_names.py --files A.cpp B.cpp ...  check these files as one unit
  unity_names.py --self-test FIXTURES     run the cases under FIXTURES (see its README)

Exit status 0 when nothing is found, 1 with one line per finding, 2 when a file cannot be read
or parsed (a file the parser cannot follow is a finding too: it is not looked at blindly).
"""
import glob
import json
import os
import re
import sys

PUNCT3 = ("...", "<=>", "->*")
PUNCT2 = ("::", "->", "##", "&&", "||", "==", "!=", "<=", ">=", "+=", "-=", "*=", "/=", "%=",
          "&=", "|=", "^=", "++", "--", ".*")
CLASS_KEYS = {"struct", "class", "union", "enum"}
SPECIFIERS = {"static", "constexpr", "const", "inline", "extern", "thread_local", "consteval",
              "constinit", "volatile", "mutable", "virtual", "explicit", "friend", "typename",
              "unsigned", "signed", "long", "short", "auto", "noexcept"}
# GoogleTest's macros that define a test: each declares the class <first>_<second>_Test.
TEST_MACROS = {"TEST", "TEST_F", "TEST_P", "TYPED_TEST", "TYPED_TEST_P", "GTEST_TEST"}
# Namespaces that hold only literal operators: a using-directive of one reaches no call by name.
LITERAL_NAMESPACES = {"std::literals", "std::chrono_literals", "std::string_literals",
                      "std::string_view_literals", "std::complex_literals", "std::literals::chrono_literals",
                      "std::literals::string_literals", "std::literals::string_view_literals"}
BODY_PRECEDERS = {")", "}", "const", "noexcept", "override", "final", "mutable", "volatile", "&",
                  "&&", "try"}


class ParseError(Exception):
    pass


def comment_end(text, i):
    """Where the comment that starts at text[i] ends (a line comment at its newline, a block
    comment after its */), or None if none starts there."""
    if text.startswith("//", i):
        end = text.find("\n", i)
        return len(text) if end < 0 else end
    if text.startswith("/*", i):
        end = text.find("*/", i + 2)
        if end < 0:
            raise ParseError("unterminated comment")
        return end + 2
    return None


def strip_source(text):
    """Returns (code, directives): the code with comments, strings and character literals
    blanked and preprocessor lines removed, and the directives as (line, text) pairs."""
    out = []
    directives = []
    i = 0
    n = len(text)
    line = 1
    at_line_start = True
    while i < n:
        c = text[i]
        if c == "\n":
            out.append(c)
            line += 1
            at_line_start = True
            i += 1
            continue
        if at_line_start and c in " \t":
            out.append(c)
            i += 1
            continue
        if at_line_start and c == "#":
            # A directive runs to the end of the line, with backslash continuations; comments in
            # it are dropped.
            start_line = line
            buf = []
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    i += 2
                    line += 1
                    out.append("\n")
                    continue
                end = comment_end(text, i)
                if end is not None:
                    if text.startswith("//", i):
                        i = end
                        break
                    newlines = text.count("\n", i, end)
                    line += newlines
                    out.append("\n" * newlines)
                    i = end
                    continue
                buf.append(text[i])
                i += 1
            directives.append((start_line, "".join(buf)))
            continue
        at_line_start = False
        end = comment_end(text, i)
        if end is not None and text.startswith("//", i):
            i = end
            continue
        if end is not None:
            newlines = text.count("\n", i, end)
            line += newlines
            out.append(" " + "\n" * newlines)
            i = end
            continue
        m = re.match(r'(?:u8|u|U|L)?R"([^ ()\\\t\n]{0,16})\(', text[i:i + 40])
        if m and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            close = ")" + m.group(1) + '"'
            end = text.find(close, i + m.end())
            if end < 0:
                raise ParseError("unterminated raw string")
            newlines = text.count("\n", i, end)
            line += newlines
            out.append('""' + "\n" * newlines)
            i = end + len(close)
            continue
        if c in "\"'":
            # A digit separator (1'000) is not a character literal.
            if c == "'" and i > 0 and text[i - 1].isalnum() and re.match(r"[0-9a-fA-F]", text[i + 1:i + 2] or " "):
                prev = i - 1
                while prev >= 0 and (text[prev].isalnum() or text[prev] in "_'."):
                    prev -= 1
                if text[prev + 1].isdigit():
                    i += 1
                    continue
            j = i + 1
            while j < n and text[j] != c:
                if text[j] == "\\":
                    j += 1
                elif text[j] == "\n":
                    raise ParseError(f"line {line}: unterminated literal")
                j += 1
            out.append('""' if c == '"' else "''")
            i = j + 1
            continue
        out.append(c)
        i += 1
    return "".join(out), directives


def tokenize(code):
    tokens = []
    i = 0
    n = len(code)
    line = 1
    while i < n:
        c = code[i]
        if c == "\n":
            line += 1
            i += 1
            continue
        if c.isspace():
            i += 1
            continue
        if c.isalpha() or c == "_":
            j = i + 1
            while j < n and (code[j].isalnum() or code[j] == "_"):
                j += 1
            tokens.append((code[i:j], line))
            i = j
            continue
        if c.isdigit():
            j = i + 1
            while j < n and (code[j].isalnum() or code[j] in "._'" or (code[j] in "+-" and code[j - 1] in "eEpP")):
                j += 1
            tokens.append(("0", line))
            i = j
            continue
        if code.startswith('""', i) or code.startswith("''", i):
            tokens.append(('""', line))
            i += 2
            continue
        for p in PUNCT3 + PUNCT2:
            if code.startswith(p, i):
                tokens.append((p, line))
                i += len(p)
                break
        else:
            tokens.append((c, line))
            i += 1
    return tokens


def is_ident(tok):
    return tok[:1].isalpha() or tok[:1] == "_"


def skip_group(tokens, i):
    """tokens[i] opens a (, [ or { group; returns the index after its closing token."""
    pairs = {"(": ")", "[": "]", "{": "}"}
    stack = []
    while i < len(tokens):
        t = tokens[i][0]
        if t in pairs:
            stack.append(pairs[t])
        elif t in (")", "]", "}"):
            if not stack or stack.pop() != t:
                raise ParseError(f"line {tokens[i][1]}: unbalanced '{t}'")
            if not stack:
                return i + 1
        i += 1
    raise ParseError("unbalanced brackets at end of file")


def after_group(stmt, start, opening, closing):
    """The index after the bracket group that opens at stmt[start], or None if it never closes."""
    depth = 0
    for k in range(start, len(stmt)):
        if stmt[k] == opening:
            depth += 1
        elif stmt[k] == closing:
            depth -= 1
            if depth == 0:
                return k + 1
    return None


def strip_prefix(stmt):
    """Drops template heads, attributes and alignas from the front of a statement."""
    changed = True
    while changed and stmt:
        changed = False
        end = None
        if stmt[0] == "template" and len(stmt) > 1 and stmt[1] == "<":
            end = after_group(stmt, 1, "<", ">")
            if end is None:
                raise ParseError("unterminated template head")
        elif stmt[0] == "[" and len(stmt) > 1 and stmt[1] == "[":
            end = after_group(stmt, 0, "[", "]")
        elif stmt[0] == "alignas" and len(stmt) > 1 and stmt[1] == "(":
            end = after_group(stmt, 1, "(", ")")
        if end is not None:
            stmt = stmt[end:]
            changed = True
    return stmt


def declared_names(stmt):
    """The names a namespace-scope statement declares, as (name, kind, qualified, specifiers).
    Brace groups in stmt are the single token '{}'."""
    stmt = strip_prefix(stmt)
    if not stmt:
        return []
    head = stmt[0]
    if head in ("static_assert", "asm", "__asm__"):
        return []
    if head == "using":
        if len(stmt) > 1 and stmt[1] == "namespace":
            return [("namespace " + "".join(stmt[2:]), "using-directive", False, set())]
        if len(stmt) > 2 and stmt[2] == "=":
            return [(stmt[1], "alias", False, set())]
        name = [t for t in stmt[1:] if is_ident(t) and t != "typename"]
        return [(name[-1], "using-declaration", False, set())] if name else []
    if head == "namespace" and len(stmt) > 2 and stmt[2] == "=":
        return [(stmt[1], "alias", False, set())]
    if head == "typedef":
        for k in range(len(stmt) - 2):
            if stmt[k] == "(" and stmt[k + 1] == "*" and is_ident(stmt[k + 2]):
                return [(stmt[k + 2], "typedef", False, set())]
        idents = [t for t in stmt if is_ident(t)]
        return [(idents[-1], "typedef", False, set())] if idents else []
    specs = set()
    k = 0
    while k < len(stmt) and stmt[k] in SPECIFIERS:
        specs.add(stmt[k])
        k += 1
    if k < len(stmt) and stmt[k] in CLASS_KEYS:
        key = k
        k += 1
        if k < len(stmt) and stmt[k] in ("class", "struct"):
            k += 1
        while k + 1 < len(stmt) and stmt[k] == "[" and stmt[k + 1] == "[":
            k = strip_prefix(stmt[k:]) and len(stmt) - len(strip_prefix(stmt[k:]))
        if k < len(stmt) and is_ident(stmt[k]):
            qualified = k + 1 < len(stmt) and stmt[k + 1] == "::"
            # 'struct tm* f()' and the like name a function, not the type.
            rest = stmt[k + 1:]
            if rest and rest[0] not in ("{}", ";", ":", "final", "<") and not qualified:
                return declarator_names(stmt[k + 1:], specs)
            return [(stmt[k], "type", qualified, specs | {stmt[key]})]
        return []
    return declarator_names(stmt[k:], specs)


def declarator_names(stmt, specs):
    names = []
    depth = 0
    angle = 0
    prev = None
    k = 0
    expecting = True  # before the first declarator's name, or after a top-level comma
    while k < len(stmt):
        t = stmt[k]
        if t in ("(", "["):
            if depth == 0 and angle == 0 and expecting:
                if t == "(" and prev is not None and is_ident(prev):
                    name_at = k - 1
                    if prev == "operator":
                        name_at = k - 1
                    names.append(name_of(stmt, name_at, "function", specs))
                    expecting = False
                elif t == "[" and prev is not None and is_ident(prev):
                    names.append(name_of(stmt, k - 1, "variable", specs))
                    expecting = False
                elif t == "(" and prev == "operator":
                    pass
            depth += 1
        elif t in (")", "]"):
            depth -= 1
        elif t == "<" and depth == 0 and prev is not None and (is_ident(prev) or prev == ">"):
            angle += 1
        elif t == ">" and depth == 0 and angle > 0:
            angle -= 1
        elif depth == 0 and angle == 0:
            if t in ("=", "{}", ";", ":") and expecting and prev is not None and is_ident(prev):
                names.append(name_of(stmt, k - 1, "variable", specs))
                expecting = False
            elif t == ",":
                expecting = True
            elif t == "operator" and expecting:
                # operator==, operator<<, operator() ...: named by the tokens up to its '('.
                j = k + 1
                if j < len(stmt) and stmt[j] == "(":
                    j += 2
                while j < len(stmt) and stmt[j] != "(":
                    j += 1
                qualified = k > 0 and stmt[k - 1] == "::"
                names.append(("operator" + "".join(stmt[k + 1:j]), "function", qualified, specs))
                expecting = False
                k = j
                prev = "operator"
                continue
        prev = t
        k += 1
    if expecting and prev is not None and is_ident(prev) and len(stmt) > 1:
        names.append(name_of(stmt, len(stmt) - 1, "variable", specs))
    return names


def name_of(stmt, k, kind, specs):
    qualified = k > 0 and stmt[k - 1] == "::"
    # The const of 'const T* p' is the pointee's; of 'T* const p' or 'const T p' the object's.
    const_object = "constexpr" in specs or ("const" in specs and "*" not in stmt[:k]) or \
        (k > 0 and stmt[k - 1] == "const")
    return (stmt[k], kind, qualified, specs | ({"const-object"} if const_object else set()))


class FileFacts:
    def __init__(self, path):
        self.path = path
        self.internal = {}      # name -> (line, kind, enclosing named namespaces, what it stands for)
        self.declared = {}      # name -> what it stands for, of every alias and using-declaration
        self.using_directives = []  # (line, text)
        self.mentions = {}      # identifier -> [(line, qualifier)], not after '.' or '->'
        self.open_macros = []   # (name, line) of each #define no #undef ends on all its paths
        self.pasting_macros = {}  # name -> line, of every macro that pastes tokens
        self.defined_functions = {}  # name -> line, of external functions this file defines
        self.header_names = None     # every identifier its headers write, once read


def analyse(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    code, directives = strip_source(text)
    facts = FileFacts(path)
    # Each directive's place among the #if branches: a tuple of (#if number, branch number). An
    # #undef ends a #define when it stands on every path the #define stands on.
    branches = []
    opened = 0
    defined_at = {}  # macro -> [(line, branch path)] of each #define not yet ended
    macro_mentions = []
    for line, d in directives:
        word = re.match(r"\s*#\s*(\w+)", d)
        word = word.group(1) if word else ""
        if word in ("if", "ifdef", "ifndef"):
            opened += 1
            branches.append((opened, 0))
        elif word in ("elif", "else", "elifdef", "elifndef") and branches:
            branches[-1] = (branches[-1][0], branches[-1][1] + 1)
        elif word == "endif" and branches:
            branches.pop()
        m = re.match(r"\s*#\s*define\s+([A-Za-z_]\w*)(\([^)]*\))?(.*)", d)
        if m:
            defined_at.setdefault(m.group(1), []).append((line, tuple(branches)))
            params = set(re.findall(r"[A-Za-z_]\w*", m.group(2) or ""))
            body = m.group(3)
            if "##" in body:
                facts.pasting_macros[m.group(1)] = line
            for k, (t, _) in enumerate(tokenize(strip_source(body)[0])):
                if is_ident(t) and t not in params and t != "__VA_ARGS__":
                    macro_mentions.append((t, line))
        m = re.match(r"\s*#\s*undef\s+([A-Za-z_]\w*)", d)
        if m and m.group(1) in defined_at:
            here = tuple(branches)
            defined_at[m.group(1)] = [(l, where) for l, where in defined_at[m.group(1)] if where[:len(here)] != here]
    facts.open_macros = [(name, line) for name, defines in defined_at.items() for line, _ in defines]
    tokens = tokenize(code)
    for t, line in macro_mentions:
        facts.mentions.setdefault(t, []).append((line, None))
    for k, (t, line) in enumerate(tokens):
        if not is_ident(t) or (k > 0 and tokens[k - 1][0] in (".", "->")):
            continue
        # X::name finds only what namespace X holds; ::name what the global namespace holds.
        qualifier = None
        if k > 0 and tokens[k - 1][0] == "::":
            qualifier = tokens[k - 2][0] if k > 1 and is_ident(tokens[k - 2][0]) else ""
        facts.mentions.setdefault(t, []).append((line, qualifier))
    walk(tokens, 0, len(tokens), [], facts)
    return facts


def walk(tokens, i, end, path, facts):
    """Walks a namespace-scope region tokens[i:end] (the file, or a namespace's braces)."""
    stmt = []
    stmt_line = None
    while i < end:
        t, line = tokens[i]
        if stmt_line is None:
            stmt_line = line
        if t == ";":
            record(stmt, stmt_line, path, facts)
            stmt, stmt_line = [], None
            i += 1
            continue
        if t == "}":
            raise ParseError(f"line {line}: unbalanced '}}'")
        if t in ("(", "["):
            close = skip_group(tokens, i)
            stmt.extend(tok for tok, _ in tokens[i:close])
            i = close
            if is_macro_statement(stmt, tokens[i][0] if i < end else None):
                # A macro used as a statement (its expansion is not looked at).
                stmt, stmt_line = [], None
            continue
        if t == "{":
            close = skip_group(tokens, i)
            head = strip_prefix(stmt)
            if head[:1] == ["namespace"] or head[:2] == ["inline", "namespace"]:
                named = [x for x in head if x not in ("inline", "namespace", "::")]
                walk(tokens, i + 1, close - 1, path + (named or [None]), facts)
                stmt, stmt_line = [], None
            elif head[:2] == ["extern", '""']:
                walk(tokens, i + 1, close - 1, path, facts)
                stmt, stmt_line = [], None
            elif len(stmt) >= 6 and stmt[0] in TEST_MACROS and stmt[1] == "(" and stmt[-1] == ")":
                record_test(stmt, stmt_line, path, facts)
                stmt, stmt_line = [], None
            else:
                stmt.append("{}")
                if is_function_body(stmt):
                    record(stmt[:-1], stmt_line, path, facts, defined=True)
                    stmt, stmt_line = [], None
            i = close
            continue
        stmt.append(t)
        i += 1
    if strip_prefix(stmt):
        raise ParseError(f"line {stmt_line}: declaration without an end: {' '.join(stmt[:12])}")


def is_macro_statement(stmt, next_token):
    if len(stmt) < 3 or not re.fullmatch(r"[A-Z][A-Z0-9_]*", stmt[0]) or stmt[1] != "(" or stmt[-1] != ")":
        return False
    if skip_group([(t, 0) for t in stmt], 1) != len(stmt):
        return False
    return next_token is None or next_token == "}" or (
        is_ident(next_token) and next_token not in ("const", "noexcept", "override", "final", "mutable",
                                                    "requires", "try", "volatile"))


def is_function_body(stmt):
    """stmt ends with a brace group: is it a function's body (the statement ends there) rather
    than a class body or a braced initialiser (the statement goes on to a ';')?"""
    head = strip_prefix(stmt[:-1])
    specs = 0
    while specs < len(head) and head[specs] in SPECIFIERS:
        specs += 1
    if specs < len(head) and head[specs] in CLASS_KEYS | {"typedef", "using"}:
        return False
    depth = 0
    params_close = None
    for k, t in enumerate(head):
        if t == "=" and depth == 0 and params_close is None and not (k > 0 and head[k - 1] == "operator"):
            return False
        if t == "(":
            depth += 1
        elif t == ")":
            depth -= 1
            if depth == 0 and params_close is None:
                params_close = k
    if params_close is None:
        return False
    after = head[params_close + 1:]
    if ":" in after:
        # A constructor's initialiser list: its members' braces follow a name, the body follows
        # the last initialiser's ')' or '}'.
        return bool(after) and after[-1] in (")", "{}")
    return True


def record_test(stmt, line, path, facts):
    """TEST(Suite, Name) { ... }: the class Suite_Name_Test, kept to the file in an unnamed
    namespace as any other class."""
    parts = [t for t in stmt[2:-1] if t != ","]
    if len(parts) >= 2 and None in path:
        facts.internal.setdefault(f"{parts[0]}_{parts[1]}_Test", (line, "test", [x for x in path if x], None))


def record(stmt, line, path, facts, defined=False):
    anonymous = None in path
    for name, kind, qualified, specs in declared_names(stmt):
        if kind == "using-directive":
            facts.using_directives.append((line, "using " + name))
            continue
        if qualified:
            continue
        internal = anonymous or kind in ("alias", "using-declaration", "typedef") or "static" in specs \
            or (kind == "variable" and "const-object" in specs and "extern" not in specs
                and "inline" not in specs)
        target = None
        if kind in ("alias", "using-declaration"):
            target = " ".join(strip_prefix(stmt))
            target = target[target.find("=") + 1:].strip() if kind == "alias" else target
            facts.declared.setdefault(name, target)
        if internal:
            facts.internal.setdefault(name, (line, kind, [x for x in path if x], target))
        elif defined and kind == "function" and name != "main" and "extern" not in specs:
            facts.defined_functions.setdefault(name, (line, [x for x in path if x]))


def header_names(path, seen=None):
    """Every identifier written in the headers `path` includes with quotes, and theirs in turn:
    a header is looked for beside the including file, then in each src/ and tests/ folder above
    it (the include roots of the build)."""
    seen = set() if seen is None else seen
    names = set()
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return names
    roots = [os.path.dirname(path)]
    folder = os.path.dirname(os.path.abspath(path))
    while True:
        roots += [os.path.join(folder, "src"), os.path.join(folder, "tests")]
        parent = os.path.dirname(folder)
        if parent == folder:
            break
        folder = parent
    for name in re.findall(r'^\s*#\s*include\s*"([^"]+)"', text, re.M):
        for root in roots:
            header = os.path.normpath(os.path.join(root, name))
            if os.path.isfile(header):
                if header not in seen:
                    seen.add(header)
                    with open(header, encoding="utf-8", errors="replace") as f:
                        names.update(t for t, _ in tokenize(strip_source(f.read())[0]) if is_ident(t))
                    names |= header_names(header, seen)
                break
    return names


def check_unit(paths, findings):
    facts = []
    for p in paths:
        try:
            facts.append(analyse(p))
        except (OSError, ParseError) as e:
            findings.append(f"{p}: cannot be checked: {e}")
    for f in facts:
        for line, text in f.using_directives:
            if text.removeprefix("using namespace ") in LITERAL_NAMESPACES:
                continue
            findings.append(f"{f.path}:{line}: '{text}' outside a function reaches the files after it")
        for name, line in sorted(f.open_macros):
            findings.append(f"{f.path}:{line}: macro {name} is not #undef'd at the end of the file")
        for name, line in sorted(f.pasting_macros.items()):
            findings.append(f"{f.path}:{line}: macro {name} pastes tokens: the names it declares cannot be seen")
    for a in facts:
        for name, (line, namespaces) in sorted(a.defined_functions.items()):
            writers = [b for b in facts if b is not a and name in b.mentions]
            if not writers:
                continue
            if a.header_names is None:
                a.header_names = header_names(a.path)
            if name in a.header_names:
                continue
            b = writers[0]
            findings.append(f"{a.path}:{line}: function '{name}' is declared in no header, and "
                            f"{b.path}:{b.mentions[name][0][0]} writes it")
    for a in facts:
        for name, (line, kind, namespaces, target) in sorted(a.internal.items()):
            for b in facts:
                if b is a or name not in b.mentions:
                    continue
                # The same alias or using-declaration in both files names the same thing.
                if target is not None and b.declared.get(name) == target:
                    continue
                reached = [l for l, q in b.mentions[name]
                           if q is None or (q == "" and not namespaces) or q in namespaces]
                if reached:
                    findings.append(f"{a.path}:{line}: {kind} '{name}' kept to this file is also written in "
                                    f"{b.path}:{reached[0]}")


def unity_units(build_dir, subdirs):
    """The unity sources the build compiles, from its compile_commands.json (a folder may still
    hold the units of an earlier configuration), else every one found under it."""
    units = []
    roots = [os.path.realpath(os.path.join(build_dir, s)) for s in subdirs] if subdirs else \
        [os.path.realpath(build_dir)]
    commands = os.path.join(build_dir, "compile_commands.json")
    if os.path.exists(commands):
        with open(commands, encoding="utf-8") as f:
            files = {os.path.realpath(os.path.join(e["directory"], e["file"])) for e in json.load(f)}
    else:
        files = {os.path.realpath(p) for root in roots
                 for p in glob.glob(os.path.join(root, "**", "Unity", "unity_*.cxx"), recursive=True)}
    for cxx in sorted(files):
        if re.search(r"/Unity/unity_[^/]*\.cxx$", cxx) and any(cxx.startswith(r + os.sep) for r in roots):
            with open(cxx, encoding="utf-8") as f:
                included = re.findall(r'^\s*#\s*include\s+"([^"]+)"', f.read(), re.M)
            units.append((cxx, included))
    return units


def self_test(fixtures):
    """Each case folder holds a unit's .cpp files and expected.txt: one line per text a finding
    must contain, or no lines when the unit must pass."""
    failures = 0
    cases = sorted(d for d in os.listdir(fixtures) if os.path.isdir(os.path.join(fixtures, d)))
    if not cases:
        print(f"no cases under {fixtures}")
        return 1
    for case in cases:
        folder = os.path.join(fixtures, case)
        sources = sorted(glob.glob(os.path.join(folder, "*.cpp")))
        with open(os.path.join(folder, "expected.txt"), encoding="utf-8") as f:
            expected = [l.strip() for l in f if l.strip()]
        findings = []
        check_unit(sources, findings)
        missing = [e for e in expected if not any(e in x for x in findings)]
        if not expected and findings:
            print(f"FAIL {case}: expected no finding, got:\n  " + "\n  ".join(findings))
            failures += 1
        elif missing:
            print(f"FAIL {case}: no finding contains {missing}; got:\n  " + "\n  ".join(findings or ["nothing"]))
            failures += 1
        elif expected and len(findings) != len(expected):
            print(f"FAIL {case}: expected {len(expected)} findings, got:\n  " + "\n  ".join(findings))
            failures += 1
        else:
            print(f"ok   {case}")
    return 1 if failures else 0


def main(argv):
    if len(argv) >= 2 and argv[0] == "--self-test":
        return self_test(argv[1])
    findings = []
    if argv[:1] == ["--files"]:
        check_unit(argv[1:], findings)
        units = 1
    elif argv:
        unit_list = unity_units(argv[0], argv[1:])
        if not unit_list:
            print(f"no unity sources under {argv[0]}: nothing was checked")
            return 2
        for _, included in unit_list:
            check_unit(included, findings)
        units = len(unit_list)
    else:
        print(__doc__)
        return 2
    for x in findings:
        print(x)
    if any("cannot be checked" in x for x in findings):
        return 2
    if findings:
        return 1
    print(f"{units} unit(s): no name, using-directive or macro reaches another file")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
