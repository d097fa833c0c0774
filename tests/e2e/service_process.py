"""corvane as a child process on a data directory of its own, its output
collected, for the black-box tests that restart it and read its log."""

import os
import subprocess
import threading
import time

from conftest import stop_program


class ServiceProcess:
    """Subclasses set `binary`, `data_dir` and `port` and call `start`."""

    binary = None
    data_dir = None
    port = None
    proc = None
    listen_timeout = 90

    def start(self, **env_extra):
        if not hasattr(self, "lines") or self.lines is None:
            self.lines = []
        env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
        env.update(CORVANE_DATA_DIR=self.data_dir, ASAN_OPTIONS="detect_leaks=0", NO_COLOR="1", **env_extra)
        self.proc = subprocess.Popen([self.binary], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     env=env)
        threading.Thread(target=self._drain, args=(self.proc,), daemon=True).start()
        self.wait_listening(0)

    def _drain(self, proc):
        for line in proc.stdout:
            self.lines.append(line)

    def wait_listening(self, seen):
        """Waits for the `seen`+1-th "Web server listening" line (a restarted
        process writes its own)."""
        deadline = time.monotonic() + self.listen_timeout
        while time.monotonic() < deadline:
            if sum("Web server listening at" in line for line in list(self.lines)) > seen:
                return
            assert self.proc.poll() is None, "".join(self.lines)
            time.sleep(0.2)
        raise AssertionError("web server did not start: " + "".join(self.lines))

    def stop(self):
        """Stops the service; fails the test when it had ended by itself."""
        if self.proc:
            stop_program(self.proc, "the service", lambda: "".join(self.lines[-40:]))

    def url(self, path):
        return f"https://127.0.0.1:{self.port}{path}"
