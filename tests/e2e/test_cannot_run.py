"""A test that this machine cannot run is skipped when run by hand and fails
under `make test` (CORVANE_ALL_TESTS_REQUIRED), saying why: ctest counts a
skipped GoogleTest case, and a pytest file whose tests skip, as passed. The
machine without IPv6
loopback is made here: a network namespace of its own whose loopback has
IPv6 turned off, where the web address tests need [::1]."""

import os
import subprocess
import sys

import pytest

from conftest import program_from


@pytest.mark.parametrize("required, code, says", [
    (None, 0, "[  SKIPPED ] WebAddress."),
    ("1", 1, "this machine cannot run this test: no IPv6 loopback here (WebAddress."),
], ids=["by-hand", "make-test"])
def test_no_ipv6_loopback(required, code, says):
    unit_test = program_from("CORVANE_TEST_WEB_CONFIG")
    env = {k: v for k, v in os.environ.items() if k != "CORVANE_ALL_TESTS_REQUIRED"}
    if required:
        env["CORVANE_ALL_TESTS_REQUIRED"] = required
    machine = ("echo 1 > /proc/sys/net/ipv6/conf/lo/disable_ipv6 && ip link set lo up && "
               f'exec "{unit_test}" --gtest_filter="WebAddress.*"')
    r = subprocess.run(["unshare", "-n", "sh", "-c", machine], env=env, capture_output=True, text=True, timeout=300)
    assert r.returncode == code, (r.stdout[-3000:], r.stderr[-3000:])
    assert says in r.stdout, r.stdout[-3000:]


# Every road by which a black-box test can skip: a call, a mark, a module that
# skips, an import that is missing.
SKIPPING = {
    "call": "import pytest\ndef test_it():\n    pytest.skip('no frobnicator here')\n",
    "mark": "import pytest\n@pytest.mark.skipif(True, reason='no frobnicator here')\ndef test_it():\n    pass\n",
    "module": "import pytest\npytest.skip('no frobnicator here', allow_module_level=True)\n"
              "def test_it():\n    pass\n",
    "import": "import pytest\npytest.importorskip('frobnicator_that_is_not_installed')\ndef test_it():\n    pass\n",
}


@pytest.mark.parametrize("road", SKIPPING)
@pytest.mark.parametrize("required", [None, "1"], ids=["by-hand", "make-test"])
def test_a_skipped_black_box_test_fails_under_make_test(tmp_path, road, required):
    (tmp_path / "test_skips.py").write_text(SKIPPING[road])
    env = {k: v for k, v in os.environ.items() if k != "CORVANE_ALL_TESTS_REQUIRED"}
    if required:
        env["CORVANE_ALL_TESTS_REQUIRED"] = required
    # As ctest runs every black-box file: the plugin comes by PYTHONPATH.
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-rs", "-p", "no:cacheprovider",
                        "-p", "corvane_all_required", str(tmp_path / "test_skips.py")],
                       cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    if required:
        assert r.returncode != 0, r.stdout
        assert "this machine cannot run this test: " in r.stdout, r.stdout
        assert "; make test runs every test" in r.stdout, r.stdout
    else:
        # 5: nothing ran, where the whole module skipped.
        assert r.returncode in (0, 5), r.stdout
        assert "1 skipped" in r.stdout, r.stdout
