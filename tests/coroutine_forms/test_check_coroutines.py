#!/usr/bin/env python3
"""The coroutine-form check (tools/check_coroutines.py): each form g++ 12
miscompiles is found where it stands, and the forms that are safe pass."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

TOOLS = pathlib.Path(__file__).resolve().parents[2] / "tools"
sys.path.insert(0, str(TOOLS))
import check_coroutines  # noqa: E402

# Declarations the snippets call, as a header of the tree would give them.
DECLARATIONS = """
namespace asio = boost::asio;
using boost::asio::awaitable;
struct Request { std::string path; int retries = 3; };
enum class Kind { Plain, Tls };
struct Item { std::vector<std::string> lines; };
asio::awaitable<void> take(std::string s);
boost::asio::awaitable<int> job(Request r, const Options& o);
awaitable<void> put(const Item& item);
awaitable<void> put(Item item, int copies = 0);
awaitable<void> keep(const Item& item);
awaitable<void> forward(Item&& item);
awaitable<void> kind(Kind k);
template <class F>
auto spawn_blocking(BlockingPool& pool, F f) -> boost::asio::awaitable<std::invoke_result_t<F&>>;
class Server {
 public:
  boost::asio::awaitable<void> serve(Conn c);
  boost::asio::awaitable<void> send(Item item);
  boost::asio::awaitable<void> window(Item item);
};
awaitable<void> Server::serve(Conn c) { co_return; }
"""

CONDITION = "co_await inside the condition of"
TERNARY = "co_await inside a ?: expression"
CHAIN = "co_await inside an && / || chain"
TEMPORARY = "a class temporary passed by value"
BY_REFERENCE = "a class temporary passed by reference"
BRACED = "a braced list passed by value"
LAMBDA = "a lambda that captures by copy passed by value"
CONDITIONAL = "a ?: result passed by value"
CALLED_AT_ONCE = "a lambda coroutine that captures by copy called at once"

# (statements inside a coroutine's body, what the check says of them: None when they pass)
AWAIT_PLACEMENT = [
    ("if (co_await ready()) use();", CONDITION + " if"),
    ("if (auto r = co_await ready()) use(r);", CONDITION + " if"),
    ("if (!co_await ready()) co_return;", CONDITION + " if"),
    ("if constexpr (true) {} else if (co_await ready()) {}", CONDITION + " if"),
    ("if (auto r = co_await ready(); co_await more()) use(r);", CONDITION + " if"),
    ("while (co_await rx.changed()) ++n;", CONDITION + " while"),
    ("while (auto v = co_await rx.recv()) use(*v);", CONDITION + " while"),
    ("do { ++n; } while (co_await more());", CONDITION + " while"),
    ("for (int i = 0; co_await more(i); ++i) {}", CONDITION + " for"),
    ("for (;; co_await step()) {}", CONDITION + " for"),
    ("switch (co_await next_kind()) { default: break; }", CONDITION + " switch"),
    ("EXPECT_TRUE((co_await h.join()).has_value());", CONDITION + " EXPECT_TRUE"),
    ("EXPECT_EQ(co_await rx.recv(), 3) << \"third\";", CONDITION + " EXPECT_EQ"),
    ("auto x = c ? co_await ready() : 0;", TERNARY),
    ("auto x = (co_await ready()) ? 1 : 2;", TERNARY),
    ("use(c ? f(co_await ready()) : 0);", TERNARY),
    ("bool ok = a && co_await ready();", CHAIN),
    ("co_return cached || co_await ready();", CHAIN),
    ("ok = a and co_await ready();", CHAIN),
    ("use(a && g(co_await ready()));", CHAIN),
    ("auto v = std::vector<int>{a || co_await ready()};", CHAIN),
    # The wait is a statement of its own.
    ("if (auto r = co_await ready(); !r) co_return;", None),
    ("auto r = co_await ready(); if (!r) co_return;", None),
    ("switch (auto k = co_await next_kind(); k) { default: break; }", None),
    ("for (auto x = co_await first(); x < 3; ++x) {}", None),
    ("for (auto& item : co_await list()) use(item);", None),
    ("if (a && b) co_await ready(); else co_await more();", None),
    ("auto joined = co_await h.join(); EXPECT_TRUE(joined.has_value());", None),
    ("EXPECT_TRUE(run([&]() -> awaitable<bool> { co_return co_await ready(); }()));", None),
    ("if (ready) { auto r = co_await more(); use(r || c); }", None),
    ("auto&& r = co_await ready(a && b);", None),
    ("auto r = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));", None),
    ("spawn(ex, [&]() -> awaitable<void> { co_await ready(); });", None),
    ("if (std::any_of(v.begin(), v.end(), [](int x) { return x && y; })) co_await ready();", None),
    # Text that only looks like code.
    ('// if (co_await ready()) {}\n auto s = "while (co_await x) {}"; /* c ? co_await x : y */', None),
    ('auto s = R"x(if (co_await ready()) ")x"; char q = \'"\'; int n = 1\'000;', None),
]

ARGUMENTS = [
    ('co_await take(std::string("x"));', TEMPORARY),
    ('co_await job(Request{.path = "/"}, opts);', TEMPORARY),
    ("co_await job(Request(), opts);", TEMPORARY),
    ("co_await job(api::Request<int>(1), opts);", TEMPORARY),
    ("co_await job({1, 2}, opts);", BRACED),
    ("co_await take(c ? a : b);", CONDITIONAL),
    ("co_await spawn_blocking(pool, [trust = options.trust] { return trust.size(); });", LAMBDA),
    ("co_await spawn_blocking(pool, [=] { return 1; });", LAMBDA),
    ("co_await spawn_blocking(pool, [x, &y] { return x + y; });", LAMBDA),
    ("co_await spawn_blocking(pool, [*this] { return 1; });", LAMBDA),
    # The same values in parentheses, in an awaitable operator's operands,
    # or a lambda coroutine that owns its captures called at once.
    ("co_await spawn_blocking(pool, ([x] { return x; }));", LAMBDA),
    ("co_await take((c ? a : b));", CONDITIONAL),
    ('auto r = co_await (take(std::string("x")) || timer.async_wait(asio::use_awaitable));', TEMPORARY),
    ("auto r = co_await (spawn_blocking(pool, [x] { return x; }) || timer.sleep(1s));", LAMBDA),
    ('auto r = co_await ((ready() || take(std::string("x"))) && more());', TEMPORARY),
    ("auto n = co_await [x]() -> awaitable<int> { co_return x; }();", CALLED_AT_ONCE),
    ("auto n = co_await [=, &y]() mutable -> asio::awaitable<int> { co_return x + y; }();", CALLED_AT_ONCE),
    # An Asio operation: its parameters are not known.
    ("co_await asio::async_write(s, b, Progress(deadline, idle), token);", TEMPORARY),
    ("auto [ec, n] = co_await s.async_read_some(asio::buffer(b), Token{});", TEMPORARY),
    ("co_await server.send(Item{}).then(x);", TEMPORARY),
    # A coroutine called without a co_await, its awaitable passed on.
    ('runtime::spawn(ex, take(std::string("x")));', TEMPORARY),
    ("asio::co_spawn(ctx, run_job(job(Request{}, o)), asio::detached);", TEMPORARY),
    ("return take(std::optional<std::string>(v));", TEMPORARY),
    ("auto t = job(Request{}, o);", TEMPORARY),
    ("spawn(ex, server.serve(Conn{fd}));", TEMPORARY),
    ("co_await race(timer.sleep(1s), take(c ? a : b));", CONDITIONAL),
    ("auto step = [&](Request r) -> asio::awaitable<void> { co_return; };\n spawn(ex, step(Request{}));",
     TEMPORARY),
    # Overloads that differ: one takes the value.
    ("co_await put(Item{});", TEMPORARY),
    # Made by braces, into a reference of a call a co_await waits on.
    ("co_await job(r, Options{});", BY_REFERENCE),
    ("co_await keep(Item{});", BY_REFERENCE),
    ("co_await forward(Item{{\"a\"}});", BY_REFERENCE),
    ("co_await keep({});", "a braced list passed by reference"),
    ("auto n = co_await (keep(Item{}) || timer.async_wait(asio::use_awaitable));", BY_REFERENCE),
    # Named first, or safe by their kind.
    ('auto s = std::string("x"); co_await take(std::move(s));', None),
    ("co_await take(make_name());", None),
    ("co_await take(a + b);", None),
    ('co_await take("literal");', None),
    ("co_await job(r, Options());", None),
    ("co_await keep(Item());", None),
    ("auto t = keep(Item{});", None),
    ("co_await spawn_blocking(pool, [&] { return n; });", None),
    ("co_await spawn_blocking(pool, [this] { return n_; });", None),
    ("co_await spawn_blocking(pool, [&a, &b] { return a + b; });", None),
    ("co_await spawn_blocking(pool, [] { return 1; });", None),
    ("co_await spawn_blocking(pool, std::move(job));", None),
    ("co_await timer.sleep(std::chrono::seconds(5));", None),
    ("co_await write_current(enabled ? amps : 0.0f);", None),
    ("co_await kind(Kind(3));", None),
    ("co_await std::move(task);", None),
    ("co_await take(std::get<asio::awaitable<int>>(v));", None),
    ("co_await spawn_blocking(pool, ([&x] { return x; }));", None),
    ("auto r = co_await (take(std::move(s)) || timer.async_wait(asio::use_awaitable));", None),
    ("auto n = co_await [&]() -> awaitable<int> { co_return x; }();", None),
    ("auto f = [x]() -> awaitable<int> { co_return x; }; auto n = co_await f();", None),
    ("auto n = co_await [x] { return run(x); }.operator()();", None),
    # The same names in calls that no coroutine is.
    ("tx.send(Item{});", None),
    ("if (!tx.send(Item{})) co_return;", None),
    ("old = std::exchange(slot, {});", None),
    ("auto n = reader.take(a, Key{});", None),
    ("auto d = std::make_shared<Item>(Item{});", None),
]

# A function outside any class may call a free `window` but no member one.
FREE_FUNCTION = """
Item window(const char* start, std::vector<int> days);
void plan() {
  items = {window("06:00", {0, 1}), window("09:00", {})};
}
"""


def breaches(body, wrap=True):
    source = DECLARATIONS + ("awaitable<void> body() {\n" + body + "\n}\n" if wrap else body)
    checker = check_coroutines.Checker()
    checker.add(pathlib.Path("case.cpp"), source)
    return [message for _, _, message in checker.check()]


class Cases(unittest.TestCase):
    def run_table(self, table):
        for body, expected in table:
            with self.subTest(body=body):
                found = breaches(body)
                if expected is None:
                    self.assertEqual(found, [])
                else:
                    self.assertEqual(len(found), 1, found)
                    self.assertIn(expected, found[0])

    def test_await_placement(self):
        self.run_table(AWAIT_PLACEMENT)

    def test_arguments(self):
        self.run_table(ARGUMENTS)

    def test_free_function_is_not_a_member_coroutine(self):
        self.assertEqual(breaches(FREE_FUNCTION, wrap=False), [])

    def test_lines_and_exit_status(self):
        with tempfile.TemporaryDirectory() as root:
            folder = pathlib.Path(root) / "src" / "mod"
            folder.mkdir(parents=True)
            (folder / "a.hpp").write_text("boost::asio::awaitable<void> take(std::string s);\n")
            (folder / "b.cpp").write_text(
                '/* a comment\n over two lines */\nauto s = R"(raw\ntext)";\n'
                "boost::asio::awaitable<void> f() {\n"
                '  co_await take(std::string("x"));\n'
                "  if (co_await ready()) co_return;\n}\n")
            (folder / "c.cpp").write_text("boost::asio::awaitable<void> g() { auto r = co_await ready(); }\n")
            script = TOOLS / "check_coroutines.py"
            run = subprocess.run([sys.executable, str(script), str(pathlib.Path(root) / "src")],
                                 capture_output=True, text=True, check=False)
            self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
            lines = run.stdout.splitlines()
            self.assertEqual(len(lines), 3, lines)
            self.assertRegex(lines[0], r"src/mod/b\.cpp:6: a class temporary passed by value into "
                                       r"the call of `take` that a co_await waits on")
            self.assertRegex(lines[1], r"src/mod/b\.cpp:7: co_await inside the condition of if")
            self.assertEqual(lines[2], "check_coroutines: read 3 source files with 3 co_await")
            (folder / "b.cpp").unlink()
            run = subprocess.run([sys.executable, str(script), str(pathlib.Path(root) / "src")],
                                 capture_output=True, text=True, check=False)
            self.assertEqual((run.returncode, run.stdout),
                             (0, "check_coroutines: read 2 source files with 1 co_await\n"))

    def test_a_scan_that_reads_no_source_fails(self):
        # A folder that is missing, holds no source or only fixtures: a
        # check of nothing would pass whatever the tree holds.
        with tempfile.TemporaryDirectory() as root:
            top = pathlib.Path(root)
            (top / "src").mkdir()
            (top / "src" / "a.cpp").write_text("boost::asio::awaitable<void> f() { co_await g(); }\n")
            (top / "empty").mkdir()
            (top / "empty" / "notes.txt").write_text("co_await\n")
            script = TOOLS / "check_coroutines.py"
            for folder in ("missing", "empty"):
                with self.subTest(folder=folder):
                    run = subprocess.run([sys.executable, str(script), str(top / "src"), str(top / folder)],
                                         capture_output=True, text=True, check=False)
                    self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
                    self.assertEqual(run.stdout.splitlines(), [
                        "check_coroutines: read 1 source files with 1 co_await",
                        f"check_coroutines: no source read in {top / folder} (missing, or no source of its own "
                        "there)"])

    def test_default_run_scans_tests_but_not_fixtures(self):
        # Run without arguments from a tree of its own: tests/ counts, with
        # the coroutines that src/ declares; the fixture folders do not.
        with tempfile.TemporaryDirectory() as root:
            top = pathlib.Path(root)
            for folder in ("tools", "src", "bench", "tests/mod", "tests/coroutine_forms", "tests/layers/src"):
                (top / folder).mkdir(parents=True)
            script = top / "tools" / "check_coroutines.py"
            script.write_text((TOOLS / "check_coroutines.py").read_text())
            (top / "src" / "a.hpp").write_text("boost::asio::awaitable<void> take(std::string s);\n")
            for folder in ("tools", "bench"):
                (top / folder / "b.cpp").write_text("int main() {}\n")
            form = "boost::asio::awaitable<void> f() {\n  co_await take(std::string(\"x\"));\n}\n"
            for folder in ("tests/mod", "tests/coroutine_forms", "tests/layers/src"):
                (top / folder / "t.cpp").write_text(form)
            run = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, check=False)
            self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
            self.assertEqual([line.split(":")[:2] for line in run.stdout.splitlines()],
                             [["tests/mod/t.cpp", "2"], ["check_coroutines", " read 4 source files with 1 co_await"]])
            # Named as a root, a fixture folder is scanned.
            run = subprocess.run([sys.executable, str(script), str(top / "src"), str(top / "tests/layers/src")],
                                 capture_output=True, text=True, check=False)
            self.assertEqual(run.returncode, 1, run.stdout + run.stderr)


if __name__ == "__main__":
    unittest.main()
