"""The one-shot module functions detect_loop and compress_text."""
import json
import unittest

import tolvark._core as core
from fixtures import ALL_OFF, AWS_KEY, LOG, LOG_COMPRESSED, TEXT, TEXT_COMPRESSED, distinct_items

BLOCK_RM = """
loop_detection:
  enabled: {enabled}
  rules:
    - {{tool: shell, on_match: {action}, type: Regex, pattern: "rm -rf"}}
"""


class DetectLoopTest(unittest.TestCase):
    def test_default_configuration_always_allows(self):
        for _ in range(6):
            self.assertEqual(core.detect_loop("read_file", '{"path": "a"}', ""), 0)
        self.assertIs(type(core.detect_loop("t", "", "")), int)

    def test_verdict_follows_from_the_configuration(self):
        cases = [
            ("loop_detection: {max_repeats: 0}", "t", "{}", 2),
            ("loop_detection: {max_repeats: 0, strictness: Strict}", "t", "{}", 0),
            ("loop_detection: {max_repeats: 0, strictness: Lenient}", "t", "{}", 0),
            ("loop_detection: {max_repeats: 0, enabled: false}", "t", "{}", 0),
            ("loop_detection: {tools: [{name: t, max_repeats: 0}]}", "t", "{}", 2),
            ("loop_detection: {tools: [{name: t, max_repeats: 0}]}", "u", "{}", 0),
            (BLOCK_RM.format(enabled="true", action="Block"), "shell", '{"cmd": "rm -rf /"}', 3),
            (BLOCK_RM.format(enabled="true", action="Block"), "shell", '{"cmd": "ls"}', 0),
            (BLOCK_RM.format(enabled="true", action="Block"), "other", '{"cmd": "rm -rf /"}', 0),
            (BLOCK_RM.format(enabled="true", action="Block"), "shell", "rm -rf /", 0),
            (BLOCK_RM.format(enabled="false", action="Block"), "shell", '{"cmd": "rm -rf /"}', 0),
            (BLOCK_RM.format(enabled="true", action="Warn"), "shell", '{"cmd": "rm -rf /"}', 0),
        ]
        for config, tool, args, verdict in cases:
            with self.subTest(config=config, tool=tool, args=args):
                self.assertEqual(core.detect_loop(tool, args, config), verdict)
                self.assertEqual(core.detect_loop(tool, args, config), verdict)

    def test_invalid_configuration(self):
        for config in ("loop_detection: [1]", "a: 1\n---\nb: 2\n", "loop_detection: {max_repeats: -1}"):
            with self.subTest(config):
                with self.assertRaises(ValueError) as caught:
                    core.detect_loop("t", "{}", config)
                self.assertTrue(str(caught.exception).startswith("Invalid configuration YAML: "))
        with self.assertRaises(ValueError) as caught:
            core.detect_loop("t", "{}", "- a\n")
        self.assertEqual(str(caught.exception),
                         "Invalid configuration YAML: invalid type: sequence, expected struct TolvarkConfig")


class CompressTextTest(unittest.TestCase):
    def test_json_array_keeps_three_tenths(self):
        items = json.loads(core.compress_text(distinct_items(10), ""))
        self.assertEqual(len(items), 3)
        self.assertTrue(all(item in json.loads(distinct_items(10)) for item in items))

    def test_json_object_comes_back_unchanged(self):
        text = '{"b": 1,   "a": [1, 2, 3]}'
        self.assertEqual(core.compress_text(text, ""), text)

    def test_compresses_by_detected_kind_whatever_the_switches(self):
        for config in ("", ALL_OFF):
            with self.subTest(config=config):
                self.assertEqual(core.compress_text(LOG, config), LOG_COMPRESSED)
                self.assertEqual(core.compress_text(TEXT, config), TEXT_COMPRESSED)
                self.assertEqual(len(json.loads(core.compress_text(distinct_items(10), config))), 3)

    def test_code_with_a_very_wide_syntax_tree_gets_an_answer(self):
        # Each has a syntax-tree node with 65,536 children or more; a parse
        # that the time limit cuts off leaves the text as it is.
        cases = [
            ("import os\ndef f():\n    return 1\n", "import os\ndef f():\n    /* ... */\n", "a:\n" * 32768),
            ("function f() {\n  return 1;\n}\n", "function f() {/* ... */}\n", "a:\n" * 32768),
            ("use x;\nfn f() {\n    g();\n}\n", "use x;\nfn f() {/* ... */}\n", "def f(:\n" * 65536),
        ]
        for head, compressed_head, junk in cases:
            with self.subTest(head=head):
                self.assertIn(core.compress_text(head + junk, ""), (compressed_head + junk, head + junk))

    def test_short_text_is_unchanged(self):
        for text in ("", "a  \n\n\n\nb", "ok\x00  \n\n\n"):
            with self.subTest(text=text):
                self.assertEqual(core.compress_text(text, ""), text)

    def test_secrets_are_not_redacted(self):
        text = f"the key is {AWS_KEY} and more"
        self.assertEqual(core.compress_text(text, ""), text)

    def test_invalid_configuration_is_refused_although_unused(self):
        with self.assertRaises(ValueError) as caught:
            core.compress_text("text", "compression: {enabled: maybe}")
        self.assertTrue(str(caught.exception).startswith("Invalid configuration YAML: compression.enabled: "))


if __name__ == "__main__":
    unittest.main()
