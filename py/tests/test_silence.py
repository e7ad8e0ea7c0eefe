"""The module writes nothing of its own, whatever the engine meets."""
import os
import subprocess
import sys
import unittest

SCRIPT = r'''
import tolvark._core as core
config = """
loop_detection:
  rules:
    - {tool: shell, on_match: Block, type: Regex, pattern: "rm -rf"}
    - {tool: shell, on_match: Warn, type: Regex, pattern: "(unclosed"}
security:
  custom_patterns: ["[broken"]
"""
t = core.Tolvark(config)
for _ in range(6):
    t.process_tool("read", "{}", "AKIAABCDEFGHIJKLMNOP", True)
t.process_tool("shell", '{"cmd": "rm -rf /"}', "x")
for _ in range(5):
    t.verify("read", "{}")
t.redact('{"password": "p", "token": "AKIAABCDEFGHIJKLMNOP"}')
t.compress("[1, 2, 3, 4]", "json")
core.detect_loop("shell", '{"cmd": "rm -rf /"}', config)
core.compress_text("[INFO] a\n[INFO] a\n[INFO] a\n", config)
assert t.savings_report()["total_calls_blocked"] >= 4
'''


class SilenceTest(unittest.TestCase):
    def test_blocked_calls_print_nothing(self):
        env = dict(os.environ, TOLVARK_LOG="trace")
        done = subprocess.run([sys.executable, "-X", "dev", "-W", "error", "-c", SCRIPT],
                              capture_output=True, env=env, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, b"")
        self.assertEqual(done.stderr, b"")


if __name__ == "__main__":
    unittest.main()
