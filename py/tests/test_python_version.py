import os
import shutil
import subprocess
import sys
import unittest

MESSAGE = "ImportError: tolvark needs Python 3.12 or later"


def import_with(interpreter, prelude=""):
    """Runs `import tolvark` in a fresh `interpreter` after `prelude`."""
    return subprocess.run([interpreter, "-c", prelude + "import tolvark"], capture_output=True, text=True,
                          env=dict(os.environ), timeout=60)


def older_interpreter():
    """The newest Python from 3.11 down to 3.8 on PATH that runs, or None."""
    for minor in range(11, 7, -1):
        path = shutil.which("python3.%d" % minor)
        if not path:
            continue
        probe = subprocess.run([path, "-c", "import sys; print(sys.version_info[:2] < (3, 12))"],
                               capture_output=True, text=True, timeout=60)
        if probe.returncode == 0 and probe.stdout.strip() == "True":
            return path
    return None


class PythonVersionTest(unittest.TestCase):
    def test_an_older_interpreter_is_told_which_version_is_needed(self):
        interpreter = older_interpreter()
        if not interpreter:
            self.skipTest("no Python older than 3.12 on PATH")
        done = import_with(interpreter)
        self.assertNotEqual(done.returncode, 0)
        self.assertEqual(done.stderr.strip().splitlines()[-1], MESSAGE)
        self.assertNotIn("undefined symbol", done.stderr)

    def test_the_check_reads_the_running_version(self):
        done = import_with(sys.executable, "import sys; sys.version_info = (3, 11, 9, 'final', 0); ")
        self.assertNotEqual(done.returncode, 0)
        self.assertEqual(done.stderr.strip().splitlines()[-1], MESSAGE)
        done = import_with(sys.executable, "import sys; sys.version_info = (3, 12, 0, 'final', 0); ")
        self.assertEqual(done.returncode, 0, done.stderr)


if __name__ == "__main__":
    unittest.main()
