#!/usr/bin/env python3
"""Refuses the coroutine forms that g++ 12 miscompiles.

Usage: check_coroutines.py [DIR ...]   (default: src/, tools/, bench/ and tests/ beside tools/)

The folders of FIXTURES hold forms on purpose (the check's own cases, the
layer check's tree): a scan passes over them unless it starts inside one.
All the folders scanned make one tree: a coroutine that one declares (the
library's, a test's helper) is known in every other.

g++ 12, the compiler of the program that ships, builds these forms into
crashes (a value destroyed twice, a use after free) or refuses them, while
the clang test build runs them without a fault:

1. A `co_await` inside the condition of an `if`, `while`, `for` or `switch`
   (a declaration as the condition included), inside a `?:`, or inside an
   `&&` / `||` chain, at any depth of its statement. Await into a named
   local first. `if (auto r = co_await f(); !r)` passes: the init-statement
   of an `if` or `switch` and the first part of a `for` are statements of
   their own; so does the range of a range-`for`, which is no condition.
   A GoogleTest assertion (`EXPECT_TRUE(...)`, `ASSERT_EQ(...)`, ...) tests
   its arguments in the condition of an `if`: a `co_await` inside one
   counts as in a condition.
2. A value passed by value straight into a coroutine call or into a call
   that a `co_await` waits on (or by reference into a call that a
   `co_await` waits on, where the value is made by braces: a braced list
   or `T{...}`, which g++ 12 destroys twice), when the argument as a whole
   is
   - a lambda that captures by copy (`[x]`, `[=]`, `[y = ...]`, `[*this]`);
     one that captures only by reference or `this` is trivially destroyed
     and passes (measured safe);
   - a braced list `{...}`;
   - a class temporary `T(...)` or `T{...}`: `T` a name in CamelCase, a
     class, struct or alias that the scanned sources declare, or a class of
     the standard library or Boost (LIBRARY_TYPES), qualified and with
     template arguments or not. An enum's cast and a temporary of a library
     type without a destructor of its own (TRIVIAL_LIBRARY_TYPES: durations,
     string views, buffers, endpoints) pass;
   - a `?:` result, unless a branch is a number, true, false or nullptr
     (a scalar);
   each of them in parentheses too. The calls a co_await waits on are the
   chain right after it and, in `co_await (a || b)` (the awaitable
   operators), the chain of each operand.
   Make the value a named local and pass `std::move(local)`.
3. A lambda coroutine that captures by copy, called at once where a
   co_await waits on it (`co_await [x]() -> awaitable<T> {...}()`): make
   the lambda a named local and await its call. One that captures only by
   reference passes (measured safe).

A coroutine call is a call of a name that the scanned sources declare with
an awaitable return type (`awaitable<...>`, `asio::awaitable<...>`,
`boost::asio::awaitable<...>`, leading or trailing; a function, a member or
a lambda kept in a named variable), or of the runtime kit's spawn_blocking,
whose value is passed on (as an argument, to a variable, by a return): a
call whose value is dropped or used in an operator or a condition is none,
as is a member call (`x.f()`) of a name only free functions return an
awaitable under, a free call outside any class of a name only members do,
a call that no such declaration takes the number of arguments of, and a
call qualified by the standard library's or Boost's namespace. Each call in
the chain right after a `co_await` counts whatever its name (an Asio
operation among them). An argument passes when its parameter is a
reference (`const T&`, `T&&`, `Args&&...`) in every awaitable declaration
of that name that takes that many arguments (overloads that differ count
as by value), unless it is made by braces and a co_await waits on the
call: a braced aggregate or a value converted from one (a variant's
alternative `Cmd{...}`) is destroyed twice there, as an aggregate with a
string or a map in it shows.

What this cannot see (it reads tokens, not types):
- a function-call prvalue of class type passed by value (`f(make_x())`,
  `f(a + b)`): measured safe, so it passes;
- an implicit conversion into a by-value parameter (a string literal to a
  `std::string`): measured safe, so it passes;
- a class named in snake_case that neither the scanned sources declare
  nor LIBRARY_TYPES holds, and a CamelCase name that is a function;
- a call through a `std::function` or another variable whose type returns
  an awaitable, unless a `co_await` waits on it directly;
- which of two same-named functions a call reaches: a by-value parameter
  of either counts;
- forms that a macro writes.

Prints "<file>:<line>: ..." for each breach, then how many source files and
`co_await`s it read, and exits with 1 when it found a breach or when a
folder it was given gave no source to read (missing, empty, or only
fixtures): a scan of nothing passes nothing.
"""

import bisect
import itertools
import pathlib
import re
import sys

SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".cc", ".inc", ".ipp"}

# Folders (from the repository's top) whose sources hold forms on purpose.
FIXTURES = ("tests/coroutine_forms", "tests/layers")

# The runtime kit's entry point that takes the work it runs by value (a
# function template, not itself a coroutine, so its declaration alone would
# not name it).
KIT = {"spawn_blocking"}

# Classes of the standard library and Boost whose names are in snake_case.
LIBRARY_TYPES = {
    "string", "wstring", "u8string", "string_view", "vector", "array", "map", "multimap",
    "unordered_map", "set", "multiset", "unordered_set", "deque", "list", "forward_list",
    "optional", "variant", "function", "pair", "tuple", "shared_ptr", "unique_ptr", "weak_ptr",
    "span", "duration", "time_point", "seconds", "milliseconds", "microseconds", "nanoseconds",
    "minutes", "hours", "days", "path", "exception_ptr", "error_code", "system_error",
    "runtime_error", "logic_error", "invalid_argument", "ostringstream", "istringstream",
    "stringstream", "any", "bitset", "monostate", "endpoint", "address", "address_v4",
    "address_v6", "const_buffer", "mutable_buffer", "steady_timer", "system_timer",
    "any_io_executor", "strand", "cancellation_signal", "flat_buffer", "multi_buffer",
    "static_buffer", "streambuf", "socket", "acceptor", "resolver", "io_context", "context",
    "stream", "basic_string", "basic_string_view", "byte", "json", "ordered_json",
}
# Those of them with no destructor of their own: a temporary of one is safe.
TRIVIAL_LIBRARY_TYPES = {
    "string_view", "span", "duration", "time_point", "seconds", "milliseconds", "microseconds",
    "nanoseconds", "minutes", "hours", "days", "monostate", "byte", "const_buffer", "mutable_buffer",
    "endpoint", "address", "address_v4", "address_v6", "error_code",
}
LIBRARY_NAMESPACES = {"std", "boost", "asio", "beast", "chrono", "filesystem", "nlohmann", "ip",
                      "tcp", "udp", "ssl", "http", "websocket", "system", "fmt", "date", "pmr"}

KEYWORDS = {
    "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char", "char8_t",
    "char16_t", "char32_t", "class", "co_await", "co_return", "co_yield", "concept", "const",
    "consteval", "constexpr", "constinit", "const_cast", "continue", "decltype", "default",
    "delete", "do", "double", "dynamic_cast", "else", "enum", "explicit", "export", "extern",
    "false", "float", "for", "friend", "goto", "if", "inline", "int", "long", "mutable",
    "namespace", "new", "noexcept", "not", "nullptr", "operator", "or", "private", "protected",
    "public", "register", "reinterpret_cast", "requires", "return", "short", "signed", "sizeof",
    "static", "static_assert", "static_cast", "struct", "switch", "template", "this",
    "thread_local", "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned",
    "using", "virtual", "void", "volatile", "wchar_t", "while", "override", "final",
}
ASSIGNMENTS = {"=", "+=", "-=", "*=", "/=", "%=", "|=", "&=", "^=", "<<=", ">>="}
CHAIN = {"&&", "||", "and", "or"}
OPEN = {"(": ")", "[": "]", "{": "}"}
CLOSE = {")", "]", "}"}
BRACKETS = set(OPEN) | CLOSE
CONDITION_KEYWORDS = ("if", "while", "switch", "for")
# GoogleTest's assertions, macros that put their arguments in an if's condition.
ASSERTION = re.compile(r"^(?:EXPECT|ASSERT)_[A-Z0-9_]+$")
SCALAR_WORDS = {"true", "false", "nullptr"}
# Tokens that may follow a call whose value is passed on (not one used in
# an operator or a member access, which no awaitable is).
PASSED_ON = {")", ",", ";", "}", "]", ":"}
CAMEL = re.compile(r"^[A-Z][A-Za-z0-9_]*[a-z][A-Za-z0-9_]*$")

# Comments, preprocessor lines and literals, each blanked out in one pass
# (a literal leaves "$", newlines stay where they were). A `#` stands
# outside a literal or a comment only in a preprocessor line.
BLANKED = re.compile(
    r"""(?=[#/"'uULR])(?:(?P<keep>\#(?:\\\n|[^\n])*|//[^\n]*|/\*.*?\*/)"""
    r'|(?:u8|u|U|L)?R"(?P<delim>[^ ()\\\t\n]{0,16})\(.*?\)(?P=delim)"'
    r'|(?:u8|u|U|L)?"(?:[^"\\\n]|\\.)*"'
    r"|(?<![0-9A-Za-z_])(?:u8|u|U|L)?'(?:[^'\\\n]|\\.)+')", re.S)
TOKEN = re.compile(
    r"\n|[A-Za-z_]\w*|\.?[0-9](?:[eEpP][+-]|'\w|[\w.])*|\.\.\.|<<=|>>=|->\*|::|->|&&|\|\||==|!="
    r"|<=|>=|<<|\+=|-=|\*=|/=|%=|\|=|&=|\^=|\+\+|--|\.\*|\S")


class Partners(dict):
    """The partner of each bracket; -1 for any other token."""

    def __missing__(self, key):
        return -1


def blank(match):
    newlines = "\n" * match.group(0).count("\n")
    return (" " if match.group("keep") is not None else " $ ") + newlines


def is_name(word):
    return word[:1].isalpha() or word[:1] == "_"


def is_number(word):
    return word[:1].isdigit() or (word[:1] == "." and word[1:2].isdigit())


class Source:
    """One source as tokens: `words` (a literal is "$"), `lines`, the
    partner of each bracket and the innermost bracket open around each."""

    def __init__(self, path, text):
        self.path = path
        found = TOKEN.findall(BLANKED.sub(blank, text))
        newline = [word == "\n" for word in found]
        kept = [not n for n in newline]
        self.words = list(itertools.compress(found, kept))
        self.lines = list(itertools.compress(itertools.accumulate(newline, initial=1), kept))
        self.size = len(self.words)
        # The brackets, each with its partner (-1: unbalanced) and the
        # innermost bracket open around it.
        self.brackets = [i for i, word in enumerate(self.words) if word in BRACKETS]
        partner = {}
        outer = {}
        stack = []
        for i in self.brackets:
            word = self.words[i]
            if word in OPEN:
                outer[i] = stack[-1] if stack else -1
                stack.append(i)
                continue
            # An opener of another kind is a stray bracket: dropped.
            while stack and OPEN[self.words[stack[-1]]] != word:
                stack.pop()
            if stack:
                j = stack.pop()
                partner[i], partner[j] = j, i
            outer[i] = stack[-1] if stack else -1
        self.partner = Partners(partner)
        self.outer = outer
        self.kinds = {}

    def parent(self, i):
        """The innermost open bracket around token i (-1: none)."""
        if i in self.outer:
            return self.outer[i]
        k = bisect.bisect_left(self.brackets, i) - 1
        if k < 0:
            return -1
        b = self.brackets[k]
        if self.words[b] in OPEN:
            return b if self.partner[b] < 0 or self.partner[b] > i else self.outer[b]
        return self.outer[b]

    def text(self, i):
        return self.words[i] if 0 <= i < self.size else ""

    def name(self, i):
        return 0 <= i < self.size and is_name(self.words[i])

    def angle_end(self, i, limit=None):
        """The index of the `>` closing the `<` at i, or -1 when the `<` is
        not a template's (a comparison)."""
        return self.angle_partner(i, 1, self.size if limit is None else limit)

    def angle_start(self, i):
        """The index of the `<` that the `>` at i closes, or -1."""
        return self.angle_partner(i, -1, -1)

    def angle_partner(self, i, step, end):
        """From the angle bracket at i, stepping by `step` (a bracket group on
        the way skipped whole) up to `end`: its partner, or -1 where a
        bracket closes around it or a `;`, `&&` or `||` comes first."""
        mine, partner = ("<", ">") if step > 0 else (">", "<")
        inward = OPEN if step > 0 else CLOSE
        depth = 0
        j = i
        while j != end:
            t = self.words[j]
            if t == mine:
                depth += 1
            elif t == partner:
                depth -= 1
                if depth == 0:
                    return j
            elif t in inward:
                if self.partner[j] < 0:
                    return -1
                j = self.partner[j]
            elif t in BRACKETS or t in (";", "&&", "||"):
                return -1
            j += step
        return -1

    def own_level(self, start, end):
        """The indices in [start, end) that stand at its own depth: bracket
        groups and template argument lists are passed over whole."""
        j = start
        while j < end:
            t = self.words[j]
            if t in OPEN and self.partner[j] > j:
                j = self.partner[j] + 1
                continue
            if t == "<" and j > start and self.name(j - 1):
                close = self.angle_end(j, end)
                if close > 0:
                    j = close + 1
                    continue
            yield j
            j += 1

    def split(self, start, end, separators=(",",)):
        """[start, end) cut at the separators that stand at its own depth:
        a list of (first, end) pairs."""
        parts = []
        first = start
        for j in self.own_level(start, end):
            if self.words[j] in separators:
                parts.append((first, j))
                first = j + 1
        parts.append((first, end))
        return parts

    # --- what a brace opens ---------------------------------------------------------------

    def is_block_brace(self, j):
        """Whether the `{` at j opens a block or a body rather than a braced
        initialiser."""
        before = self.text(j - 1)
        if before in ("=", "(", ",", "return", "co_return", "[", "?"):
            return False
        if before == "{":
            return self.is_block_brace(j - 1)
        if self.name(j - 1) and before not in KEYWORDS:
            return False
        if before == ">" and self.angle_start(j - 1) >= 0:
            # A template type's initialiser, unless a trailing return type.
            k = self.angle_start(j - 1) - 1
            while k >= 0 and (self.name(k) or self.words[k] == "::"):
                k -= 1
            return self.text(k) == "->"
        return True

    def brace_kind(self, brace):
        """"class", "member function", "initialiser" or "block"."""
        if brace in self.kinds:
            return self.kinds[brace]
        head = []
        j = brace - 1
        while j >= 0:
            t = self.words[j]
            if t in CLOSE and 0 <= self.partner[j] < j:
                head.append(j)
                j = self.partner[j] - 1
                continue
            if t in (";", "{", "}"):
                break
            head.append(j)
            j -= 1
        words = {self.words[k] for k in head}
        calls = [k for k in head if self.words[k] == ")"]
        if words & {"class", "struct", "union"} and "enum" not in words and not calls:
            kind = "class"
        elif not self.is_block_brace(brace):
            kind = "initialiser"
        elif any(self.text(self.partner[k] - 2) == "::" and self.text(self.partner[k] - 1) not in KEYWORDS
                 for k in calls):
            kind = "member function"
        else:
            kind = "block"
        self.kinds[brace] = kind
        return kind

    def in_class(self, i):
        """Whether token i stands inside a class body or a member's body."""
        p = self.parent(i)
        while p >= 0:
            if self.words[p] == "{" and self.brace_kind(p) in ("class", "member function"):
                return True
            p = self.parent(p)
        return False

    def directly_in_class(self, i):
        p = self.parent(i)
        return p >= 0 and self.words[p] == "{" and self.brace_kind(p) == "class"


# --- declarations ---------------------------------------------------------------------------

def awaitable_type_end(src, i):
    """When an awaitable type starts at i (`awaitable<`, `asio::awaitable<`,
    `boost::asio::awaitable<`), the index just past its closing `>`."""
    if src.text(i - 1) == "::":
        return -1  # the middle of a longer name, seen from its start
    j = i
    while src.text(j) in ("boost", "asio") and src.text(j + 1) == "::":
        j += 2
    if src.text(j) != "awaitable" or src.text(j + 1) != "<":
        return -1
    close = src.angle_end(j + 1)
    return close + 1 if close > 0 else -1


class Signature:
    """The parameters of one declaration: for each, whether it is a
    reference; whether a trailing pack is one (None: no pack); how many
    arguments a call needs; whether it is a class member."""

    __slots__ = ("references", "pack", "needed", "member")

    def __init__(self, references, pack, needed, member):
        self.references, self.pack, self.needed, self.member = references, pack, needed, member

    def takes(self, count):
        return self.needed <= count and (count <= len(self.references) or self.pack is not None)

    def reference_at(self, index):
        return self.references[index] if index < len(self.references) else bool(self.pack)


def parameters(src, open_paren, member):
    references = []
    pack = None
    needed = 0
    for first, end in src.split(open_paren + 1, src.partner[open_paren]):
        if first >= end or (end - first == 1 and src.words[first] == "void"):
            continue
        declaration_end = src.split(first, end, ("=",))[0][1]
        words = {src.words[j] for j in src.own_level(first, declaration_end)}
        is_reference = bool(words & {"&", "&&"})
        is_pack = "..." in words
        if is_pack:
            pack = is_reference
        else:
            references.append(is_reference)
            if declaration_end == end:
                needed = len(references)
    return Signature(references, pack, needed, member)


def collect_coroutines(src, into):
    """Adds name -> [Signature] for each declaration of src whose return
    type is an awaitable; returns the indices of the declared names."""
    declared = set()
    for i, word in enumerate(src.words):
        if word not in ("awaitable", "boost", "asio"):
            continue
        end = awaitable_type_end(src, i)
        if end < 0:
            continue
        qualified = False
        if src.text(i - 1) == "->":
            # A trailing return type: the parameter list stands before `->`,
            # maybe after qualifiers.
            j = i - 2
            while j >= 0 and src.words[j] in ("const", "noexcept", "mutable", "override", "&", "&&"):
                j -= 1
            if src.text(j) != ")" or src.partner[j] < 0:
                continue
            open_paren = src.partner[j]
            qualified = src.text(open_paren - 2) == "::"
        else:
            # A leading return type: [Class::]name ( ... ).
            j = end
            while src.name(j) and src.text(j + 1) == "::":
                qualified = True
                j += 2
            if not src.name(j) or src.words[j] == "operator" or src.text(j + 1) != "(" \
                    or src.partner[j + 1] < 0:
                continue
            open_paren = j + 1
        name_index = open_paren - 1
        if src.text(name_index) == "]" and src.partner[name_index] >= 0:
            # A lambda kept in a named variable: auto name = [...](...) -> awaitable<...>.
            k = src.partner[name_index]
            if src.text(k - 1) != "=" or not src.name(k - 2):
                continue
            name_index = k - 2
            member = False
        else:
            if not src.name(name_index) or src.words[name_index] in KEYWORDS:
                continue
            member = qualified or src.directly_in_class(name_index)
        declared.add(name_index)
        into.setdefault(src.words[name_index], []).append(parameters(src, open_paren, member))
    return declared


def collect_types(src, classes, enums):
    """Adds the names of the classes, aliases and enums src declares."""
    words = src.words
    for i, word in enumerate(words):
        if word in ("class", "struct", "union", "enum"):
            is_enum = word == "enum" or src.text(i - 1) == "enum"
            if word == "enum" and src.text(i + 1) in ("class", "struct"):
                continue  # the name follows the next word
            j = i + 1
            while src.text(j) == "[" and src.partner[j] > j:
                j = src.partner[j] + 1
            if src.name(j) and words[j] not in KEYWORDS:
                (enums if is_enum else classes).add(words[j])
            if word in ("class",) and src.text(i - 1) in ("<", ",") and src.name(i + 1):
                classes.add(words[i + 1])  # a template parameter
        elif word == "typename" and src.text(i - 1) in ("<", ",") and src.name(i + 1):
            classes.add(words[i + 1])  # a template parameter
        elif word == "using" and src.name(i + 1) and src.text(i + 2) == "=":
            classes.add(words[i + 1])


# --- the check ------------------------------------------------------------------------------

class Checker:
    def __init__(self):
        self.coroutines = {}  # name -> [Signature]
        self.classes = set()
        self.enums = set()
        self.sources = []

    def add(self, path, text):
        src = Source(path, text)
        src.declared = collect_coroutines(src, self.coroutines)
        collect_types(src, self.classes, self.enums)
        self.sources.append(src)

    def check(self):
        """(path, line, message) of each breach."""
        breaches = set()
        names = set(self.coroutines) | KIT
        for src in self.sources:
            def report(line, message, src=src):
                breaches.add((str(src.path), line, message))

            awaited = set()
            for i, word in enumerate(src.words):
                if word != "co_await":
                    continue
                self.check_await_placement(src, i, report)
                for start in self.awaited_operands(src, i + 1):
                    if src.text(start) == "[":
                        self.check_lambda_called_at_once(src, start, report)
                        continue
                    for name_index, open_paren in self.awaited_calls(src, start):
                        awaited.add(name_index)
                        self.check_call(src, name_index, open_paren, report,
                                        self.coroutines.get(src.words[name_index], []), True)
            for i, word in enumerate(src.words):
                if word not in names or i in awaited or i in src.declared:
                    continue
                signatures = self.coroutine_call(src, i)
                if signatures is not None:
                    self.check_call(src, i, self.call_paren(src, i), report, signatures, False)
        return sorted(breaches)

    # --- co_await in conditions and chains -----------------------------------------------

    def check_await_placement(self, src, i, report):
        """From the co_await at i outwards, level by level up to its
        statement: a ?: or an && / || chain at any level, or a condition's
        parenthesis, is a breach."""
        line = src.lines[i]
        j = i
        level = src.parent(i)
        while True:
            start, end = self.expression_extent(src, j, level)
            operators = self.level_operators(src, start, end)
            if "?" in operators:
                report(line, "co_await inside a ?: expression: await into a named local first")
                return
            if "&&" in operators:
                report(line, "co_await inside an && / || chain: await into a named local first")
                return
            if level < 0:
                return
            opener = src.words[level]
            if opener == "{" and src.brace_kind(level) != "initialiser":
                return
            if opener == "(":
                keyword = src.text(level - 1)
                if ASSERTION.match(keyword):
                    report(line, f"co_await inside the condition of {keyword} (an assertion tests it in an if): "
                                 "await into a named local first")
                    return
                if keyword == "constexpr" and src.text(level - 2) == "if":
                    keyword = "if"
                if keyword in CONDITION_KEYWORDS:
                    parts = src.split(level + 1, src.partner[level], (";",))
                    where = next((k for k, (first, last) in enumerate(parts) if first <= j < last),
                                 len(parts) - 1)
                    if keyword == "for":
                        condition = len(parts) > 1 and where > 0  # not the range of a range-for
                    else:
                        condition = where == len(parts) - 1  # not an init-statement
                    if condition:
                        report(line, f"co_await inside the condition of {keyword}: "
                                     "await into a named local first")
                    return
            j = level
            level = src.parent(level)

    def expression_extent(self, src, i, level_open):
        """The tokens around i, at i's own depth inside the bracket that
        opens at level_open (-1: none), that make one expression: cut at
        `;`, `,`, assignments and the `:` of a range-for."""
        lo = level_open + 1 if level_open >= 0 else 0
        hi = src.partner[level_open] if level_open >= 0 else src.size
        j = i - 1
        while j >= lo:
            t = src.words[j]
            if t in CLOSE and lo <= src.partner[j] < j:
                j = src.partner[j] - 1
                continue
            if t in (";", ",") or t in ASSIGNMENTS or t in OPEN or t in CLOSE or (
                    t == ":" and self.range_for_colon(src, j)):
                break
            j -= 1
        start = j + 1
        j = src.partner[i] + 1 if src.words[i] in OPEN and src.partner[i] > i else i + 1
        while j < hi:
            t = src.words[j]
            if t in OPEN and src.partner[j] > j:
                j = src.partner[j] + 1
                continue
            if t in (";", ",") or t in ASSIGNMENTS or t in OPEN or t in CLOSE:
                break
            j += 1
        return start, j

    @staticmethod
    def range_for_colon(src, j):
        open_paren = src.parent(j)
        return open_paren >= 0 and src.words[open_paren] == "(" and src.text(open_paren - 1) == "for" \
            and len(src.split(open_paren + 1, src.partner[open_paren], (";",))) == 1

    @staticmethod
    def level_operators(src, start, end):
        found = set()
        for j in src.own_level(start, end):
            t = src.words[j]
            if t in CHAIN:
                found.add("&&")
            elif t == "?":
                found.add("?")
        return found

    # --- calls ---------------------------------------------------------------------------

    @staticmethod
    def call_paren(src, name_index):
        """For a name followed (maybe after template arguments) by `(`, the
        index of that `(`; otherwise -1."""
        j = name_index + 1
        if src.text(j) == "<":
            close = src.angle_end(j)
            if close < 0:
                return -1
            j = close + 1
        return j if src.text(j) == "(" and src.partner[j] > j else -1

    def awaited_operands(self, src, j):
        """Where each expression that a co_await waits on starts, j being
        the token after it: there, or in a parenthesis (`co_await (a || b)`,
        the awaitable operators), at each operand of its && / || chain."""
        if src.text(j) == "(" and src.partner[j] > j:
            starts = []
            for first, _ in src.split(j + 1, src.partner[j], tuple(CHAIN)):
                starts += self.awaited_operands(src, first)
            return starts
        return [j]

    def awaited_calls(self, src, j):
        """The (name index, open paren) of each call in the postfix chain
        that starts at j, an expression a co_await waits on."""
        calls = []
        if src.text(j) == "::":
            j += 1
        while src.name(j):
            open_paren = self.call_paren(src, j)
            if open_paren > 0:
                calls.append((j, open_paren))
                j = src.partner[open_paren] + 1
            elif src.text(j + 1) == "<" and src.angle_end(j + 1) > 0:
                j = src.angle_end(j + 1) + 1
            else:
                j += 1
            while src.text(j) == "[" and src.partner[j] > j:
                j = src.partner[j] + 1
            if src.text(j) not in (".", "->", "::"):
                break
            j += 1
        return calls

    def check_lambda_called_at_once(self, src, open_bracket, report):
        """Reports a lambda that captures by copy, starting at open_bracket
        and called at once where a co_await waits on it
        (`co_await [x]() -> awaitable<T> {...}()`)."""
        close = src.partner[open_bracket]
        if close <= open_bracket or not self.captures_by_copy(src, open_bracket, close):
            return
        j = close + 1
        while j < src.size and src.words[j] != "{":
            t = src.words[j]
            if t in OPEN and src.partner[j] > j:
                j = src.partner[j] + 1
            elif t in CLOSE or t in (";", ","):
                return
            else:
                j += 1
        body_end = src.partner[j] if j < src.size else -1
        if body_end > j and src.text(body_end + 1) == "(":
            report(src.lines[open_bracket], "a lambda coroutine that captures by copy called at once where a "
                                            "co_await waits on it: make the lambda a named local first")

    def coroutine_call(self, src, i):
        """For a call at i of a coroutine's name whose value is passed on
        (so may be an awaitable), the declarations it may call; else None."""
        kit = src.words[i] in KIT
        open_paren = self.call_paren(src, i)
        if open_paren < 0 or src.text(src.partner[open_paren] + 1) not in PASSED_ON:
            return None
        # Back over the qualifier and the object the call is made on.
        j = i - 1
        member = library = False
        while True:
            t = src.text(j)
            if t == "::":
                j -= 1
                if src.text(j) == ">" and src.angle_start(j) >= 0:
                    j = src.angle_start(j) - 1
                if src.name(j):
                    library = src.words[j] in LIBRARY_NAMESPACES
                    j -= 1
                continue
            if t in (".", "->"):
                member = True
                j -= 1
                while True:
                    t = src.text(j)
                    if t in CLOSE and 0 <= src.partner[j] < j:
                        j = src.partner[j] - 1
                    elif src.name(j):
                        j -= 1
                        break
                    else:
                        break
                continue
            break
        if library:
            return None
        before = src.text(j)
        if before == "(":
            # An argument: not a condition's, a grouping's or a cast's parenthesis.
            if src.text(j - 1) in CONDITION_KEYWORDS or not (
                    src.name(j - 1) or src.text(j - 1) in (">", ")", "]")):
                return None
        elif before == "{":
            if src.is_block_brace(j):
                return None
        elif before not in (",", "=", "return", "co_return", "?", ":"):
            return None
        declarations = self.coroutines.get(src.words[i], [])
        if member:
            declarations = [d for d in declarations if d.member]
        elif not src.in_class(i):
            declarations = [d for d in declarations if not d.member]
        return declarations if declarations or kit else None

    def check_call(self, src, name_index, open_paren, report, signatures, awaited):
        """Reports the risky arguments of a call. `signatures` are the
        declarations it may call; a call that a co_await waits on counts
        even when none of them takes its arguments (an Asio operation), and
        so does a call of the runtime kit."""
        name = src.words[name_index]
        arguments = src.split(open_paren + 1, src.partner[open_paren])
        if len(arguments) == 1 and arguments[0][0] >= arguments[0][1]:
            return
        signatures = [s for s in signatures if s.takes(len(arguments))]
        if not signatures and not awaited and name not in KIT:
            return
        for index, (first, end) in enumerate(arguments):
            what = self.risky_argument(src, first, end)
            if what is None:
                continue
            by_reference = bool(signatures) and all(s.reference_at(index) for s in signatures)
            # Into a reference a value made here passes, unless it is made
            # by braces and a co_await waits on the call: g++ 12 then
            # destroys that temporary twice.
            if by_reference and not (awaited and self.braced(src, first, end, what)):
                continue
            into = f"the call of `{name}` that a co_await waits on" if awaited else f"the coroutine `{name}`"
            how = "by reference" if by_reference else "by value"
            report(src.lines[first],
                   f"{what} passed {how} into {into}: make it a named local and pass std::move(local)")

    # --- the forms an argument may take -------------------------------------------------

    def risky_argument(self, src, first, end):
        """What makes the argument [first, end) a value at risk, or None."""
        first, end = self.unparenthesized(src, first, end)
        if first >= end:
            return None
        last = end - 1
        if src.words[first] == "{" and src.partner[first] == last:
            return "a braced list"
        if src.words[first] == "[" and src.partner[first] > first:
            close = src.partner[first]
            if src.words[last] == "}" and src.partner[last] > close and self.captures_by_copy(src, first, close):
                return "a lambda that captures by copy"
        if src.words[last] in (")", "}") and src.partner[last] > first:
            name_index = self.type_before(src, first, src.partner[last])
            if name_index >= 0 and self.is_class_name(src, first, name_index):
                return "a class temporary"
        parts = src.split(first, end, ("?", ":"))
        if len(parts) >= 3 and not any(self.is_scalar(src, a, b) for a, b in parts[1:]):
            return "a ?: result"
        return None

    @staticmethod
    def unparenthesized(src, first, end):
        """An argument in parentheses is the value inside them."""
        while first < end - 1 and src.words[first] == "(" and src.partner[first] == end - 1:
            first, end = first + 1, end - 1
        return first, end

    def braced(self, src, first, end, what):
        """Whether the risky argument [first, end) is a value made by
        braces: a braced list, or a class temporary `T{...}`."""
        first, end = self.unparenthesized(src, first, end)
        return what in ("a braced list", "a class temporary") and src.words[end - 1] == "}"

    @staticmethod
    def captures_by_copy(src, open_bracket, close_bracket):
        """Whether the lambda capture list [open_bracket, close_bracket]
        holds a capture by copy."""
        for first, end in src.split(open_bracket + 1, close_bracket):
            if first >= end:
                continue
            words = src.words[first:end]
            if words[0] == "&" and "=" not in words:
                continue  # [&] or [&name]
            if words == ["this"]:
                continue
            return True
        return False

    @staticmethod
    def type_before(src, first, init):
        """When [first, init) is a qualified name, with template arguments
        or not, the index of its last name; otherwise -1."""
        j = first
        if src.text(j) == "typename":
            j += 1
        if src.text(j) == "::":
            j += 1
        name_index = -1
        expect_name = True
        while j < init:
            if expect_name and src.name(j):
                name_index = j
                expect_name = False
                j += 1
            elif not expect_name and src.words[j] == "::":
                expect_name = True
                j += 1
            elif not expect_name and src.words[j] == "<" and j == name_index + 1:
                close = src.angle_end(j, init)
                if close < 0:
                    return -1
                j = close + 1
            else:
                return -1
        return -1 if expect_name else name_index

    def is_class_name(self, src, first, name_index):
        """Whether the name at name_index, qualified by the tokens from
        first on, names a class (with a destructor of its own, for the
        library's)."""
        name = src.words[name_index]
        if name in KEYWORDS or name in self.enums:
            return False
        qualifiers = [w for w in src.words[first:name_index] if is_name(w)]
        if qualifiers and qualifiers[0] in LIBRARY_NAMESPACES:
            return name in LIBRARY_TYPES and name not in TRIVIAL_LIBRARY_TYPES
        return bool(CAMEL.match(name)) or name in self.classes

    @staticmethod
    def is_scalar(src, first, end):
        """Whether [first, end) is a number, true, false or nullptr: a ?:
        with one such branch gives a scalar."""
        words = src.words[first:end]
        if words and words[0] in ("-", "+"):
            words = words[1:]
        return len(words) == 1 and (is_number(words[0]) or words[0] in SCALAR_WORDS)


class Scan:
    """What a scan found: `breaches` (path, line, message), how many
    source `files` and `awaits` (co_await) it read, and the roots in which
    it read no source (`empty`: a folder that is missing, holds none, or
    only fixtures)."""

    def __init__(self, breaches, files, awaits, empty):
        self.breaches, self.files, self.awaits, self.empty = breaches, files, awaits, empty


def scan(roots, fixtures=()):
    """Scans the sources below `roots`, the folders of `fixtures` passed
    over (unless a root lies inside one)."""
    checker = Checker()
    fixtures = [pathlib.Path(f).resolve() for f in fixtures]
    empty = []
    for root in roots:
        root = pathlib.Path(root)
        skipped = [f for f in fixtures if not root.resolve().is_relative_to(f)]
        before = len(checker.sources)
        for path in sorted(root.rglob("*")):
            if path.suffix in SOURCE_SUFFIXES and path.is_file() \
                    and not any(path.resolve().is_relative_to(f) for f in skipped):
                checker.add(path, path.read_text(encoding="utf-8", errors="replace"))
        if len(checker.sources) == before:
            empty.append(root)
    awaits = sum(src.words.count("co_await") for src in checker.sources)
    return Scan(checker.check(), len(checker.sources), awaits, empty)


def main(argv):
    here = pathlib.Path(__file__).resolve().parent
    top = here.parent
    roots = [pathlib.Path(a) for a in argv] if argv else [top / "src", here, top / "bench", top / "tests"]
    found = scan(roots, [top / f for f in FIXTURES])
    for path, line, message in found.breaches:
        shown = pathlib.Path(path)
        try:
            shown = shown.resolve().relative_to(here.parent)
        except ValueError:
            pass
        print(f"{shown}:{line}: {message}")
    print(f"check_coroutines: read {found.files} source files with {found.awaits} co_await")
    for root in found.empty:
        print(f"check_coroutines: no source read in {root} (missing, or no source of its own there)")
    return 1 if found.breaches or found.empty else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
