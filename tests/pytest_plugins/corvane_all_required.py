"""Loaded into every black-box pytest run by ctest (`-p corvane_all_required`).

Under `make test` (CORVANE_ALL_TESTS_REQUIRED set) a test that would be
skipped, by `pytest.skip`, a skip mark, `importorskip` or a skipped module,
fails instead, saying why: pytest exits 0 for a skip, so ctest would count it
as passed, and a green `make test` must have run every test. Run by hand, a
skip stays a skip."""

import os

import pytest

REQUIRED = os.environ.get("CORVANE_ALL_TESTS_REQUIRED") is not None


def _reason(longrepr):
    # A skip's longrepr is (file, line, "Skipped: why").
    if isinstance(longrepr, tuple) and len(longrepr) == 3:
        return str(longrepr[2]).removeprefix("Skipped: ")
    return str(longrepr)


def _fail_skip(report):
    if REQUIRED and report.skipped and not hasattr(report, "wasxfail"):
        report.outcome = "failed"
        report.longrepr = f"this machine cannot run this test: {_reason(report.longrepr)}; make test runs every test"


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    _fail_skip(outcome.get_result())


@pytest.hookimpl(hookwrapper=True)
def pytest_make_collect_report(collector):
    outcome = yield
    _fail_skip(outcome.get_result())
