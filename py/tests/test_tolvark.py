"""The Tolvark class: construction and its methods."""
import json
import unittest

import tolvark._core as core
from fixtures import AWS_KEY, LOG, LOG_COMPRESSED, PYTHON_CODE, TEXT, TEXT_COMPRESSED, distinct_items


class ConstructorTest(unittest.TestCase):
    def test_empty_and_comment_only_texts_give_defaults(self):
        for text in ("", "# nothing here\n# at all\n", "\n\n"):
            with self.subTest(text=text):
                t = core.Tolvark(text)
                self.assertEqual(t.loop_state(),
                                 {"total_calls": 0, "tool_counts": {}, "current_max_repeats": 3})

    def test_text_by_keyword(self):
        t = core.Tolvark(config_yaml="loop_detection: {max_repeats: 7}")
        self.assertEqual(t.loop_state()["current_max_repeats"], 7)

    def test_refused_configurations(self):
        cases = [
            ("a: 1\n---\nb: 2\n",
             "Invalid configuration YAML: deserializing from YAML containing more than one document "
             "is not supported"),
            ("- a\n", "Invalid configuration YAML: invalid type: sequence, expected struct TolvarkConfig"),
            ("loop_detection:\n  max_repeats: 4294967296\n",
             "Invalid configuration YAML: loop_detection.max_repeats: invalid value: integer `4294967296`, "
             "expected u32 at line 2 column 16"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                with self.assertRaises(ValueError) as caught:
                    core.Tolvark(text)
                self.assertEqual(str(caught.exception), message)

    def test_huge_configuration_values(self):
        text = """
loop_detection:
  max_repeats: 4294967295
  history_window: 4294967295
  adaptive: {error_reduction: 4294967295, min_repeats: 4294967295}
compression:
  content_router: {max_input_tokens: 18446744073709551615}
  ccr: {ttl_seconds: 18446744073709551615}
"""
        t = core.Tolvark(text)
        self.assertEqual(t.loop_state()["current_max_repeats"], 4294967295)
        for _ in range(3):
            self.assertEqual(t.verify("t", "{}"), 0)
        self.assertEqual(t.loop_state()["total_calls"], 3)

    def test_nul_characters_in_the_configuration(self):
        with self.assertRaises(ValueError):
            core.Tolvark("loop_detection: {max_repeats: 1}\x00\n")


class VerifyTest(unittest.TestCase):
    def test_fourth_identical_call_is_blocked(self):
        t = core.Tolvark("")
        verdicts = [t.verify("read_file", '{"path": "a"}') for _ in range(4)]
        self.assertEqual(verdicts, [0, 0, 0, 2])
        self.assertEqual(t.loop_state(),
                         {"total_calls": 4, "tool_counts": {"read_file": 4}, "current_max_repeats": 3})

    def test_loop_state_key_order_and_types(self):
        t = core.Tolvark("")
        t.verify("a", "{}")
        t.verify("b", "{}")
        state = t.loop_state()
        self.assertEqual(list(state), ["total_calls", "tool_counts", "current_max_repeats"])
        self.assertEqual(state["tool_counts"], {"a": 1, "b": 1})
        self.assertIsNot(t.loop_state(), state)

    def test_instances_are_independent(self):
        one, two = core.Tolvark(""), core.Tolvark("")
        for _ in range(3):
            one.verify("t", "{}")
        self.assertEqual(two.loop_state()["total_calls"], 0)
        self.assertEqual(two.verify("t", "{}"), 0)

    def test_nul_bearing_tool_names_and_arguments(self):
        t = core.Tolvark("")
        for _ in range(3):
            t.verify("to\x00ol", '{"a": "x\\u0000"}')
        self.assertEqual(t.verify("to\x00ol", '{"a": "x\\u0000"}'), 2)
        self.assertEqual(t.verify("to\x00ol2", '{"a": "x\\u0000"}'), 0)
        self.assertEqual(t.loop_state()["tool_counts"], {"to\x00ol": 4, "to\x00ol2": 1})

    def test_deeply_nested_arguments_return(self):
        t = core.Tolvark("loop_detection: {rules: [{tool: '*', type: Regex, pattern: 'x'}]}")
        for args in ("[" * 100000 + "]" * 100000, '{"a":' * 50000 + "1" + "}" * 50000, "[" * 200000):
            with self.subTest(size=len(args)):
                self.assertIn(t.verify("deep", args), (0, 1, 2, 3))


class CompressTest(unittest.TestCase):
    def setUp(self):
        self.t = core.Tolvark("")

    def test_hints_choose_the_compressor(self):
        array = distinct_items(10)
        cases = [
            ("", LOG, LOG_COMPRESSED),
            ("LOGS", LOG, LOG_COMPRESSED),
            ("log", LOG, LOG_COMPRESSED),
            ("markdown", LOG, LOG.strip()),
            ("text", TEXT, TEXT_COMPRESSED),
            ("", TEXT, TEXT_COMPRESSED),
            ("json", "not json at all", "not json at all"),
            ("json", '"a scalar"', '"a scalar"'),
            ("json_object", "[1, 2]", "[1, 2]"),
            ("json", LOG, LOG),
        ]
        for hint, content, expected in cases:
            with self.subTest(hint=hint, content=content):
                self.assertEqual(self.t.compress(content, hint), expected)
        for hint in ("json", " JSON ", "Json_Array", "json_object", ""):
            with self.subTest(hint=hint):
                self.assertEqual(len(json.loads(self.t.compress(array, hint))), 3)

    def test_blank_hint_means_text(self):
        array = distinct_items(10)
        self.assertEqual(self.t.compress(array, "   "), array)
        self.assertEqual(self.t.compress(LOG, " \t"), LOG.strip())

    def test_code_hint_compresses_in_the_detected_language(self):
        compressed = self.t.compress(PYTHON_CODE, "code")
        self.assertIn("def compute(values):", compressed)
        self.assertIn("/* ... */", compressed)
        self.assertNotIn("total += value", compressed)
        self.assertEqual(self.t.compress(PYTHON_CODE, ""), compressed)
        no_language = "one\ntwo\nthree\nfour\nfive\nsix\nseven\n"
        self.assertEqual(self.t.compress(no_language, "code"), no_language)

    def test_compress_ignores_the_compressor_switches(self):
        t = core.Tolvark("compression: {compressors: {text_compressor: false, log_compressor: false}}")
        self.assertEqual(t.compress(TEXT, ""), TEXT_COMPRESSED)
        self.assertEqual(t.compress(LOG, "log"), LOG_COMPRESSED)

    def test_compress_does_not_redact(self):
        text = f"key {AWS_KEY} here"
        self.assertEqual(self.t.compress(text, "text"), text)

    def test_verify_does_not_change_the_ratio(self):
        array = distinct_items(40)
        for _ in range(5):
            self.t.verify("t", "{}")
        self.assertEqual(len(json.loads(self.t.compress(array, "json"))), 12)

    def test_nul_characters_survive(self):
        text = "a\x00b   \n\n\n\nc\x00"
        self.assertEqual(self.t.compress(text, "text"), "a\x00b\n\nc\x00")


class RedactTest(unittest.TestCase):
    def test_built_in_pattern_is_redacted(self):
        t = core.Tolvark("")
        self.assertEqual(t.redact(f"key={AWS_KEY};\x00after"), "key=[REDACTED];\x00after")
        self.assertEqual(t.redact("nothing secret"), "nothing secret")

    def test_switched_off_redaction_returns_the_text(self):
        t = core.Tolvark("security: {redaction_enabled: false}")
        self.assertEqual(t.redact(f"key={AWS_KEY}"), f"key={AWS_KEY}")

    def test_sensitive_json_fields(self):
        t = core.Tolvark("")
        self.assertEqual(json.loads(t.redact('{"password": "hunter2", "user": "me"}')),
                         {"password": "[REDACTED]", "user": "me"})

    def test_quoted_secret_inside_a_json_string(self):
        # An encoder writes the quotes of a .env line as \" inside the string.
        t = core.Tolvark("")
        text = json.dumps({"content": 'API_KEY="abcdefghijklmnopqrstuvwx12"\n'})
        self.assertEqual(t.redact(text), '{"content":"[REDACTED]\\n"}')
        result = t.process_tool("read_file", "{}", text)
        self.assertEqual(result["compressed_content"], '{"content":"[REDACTED]\\n"}')

    def test_deeply_nested_json_returns(self):
        t = core.Tolvark("")
        deep = '{"a":' * 100000 + '"x"' + "}" * 100000
        self.assertIsInstance(t.redact(deep), str)

    def test_invalid_custom_pattern_is_left_out(self):
        t = core.Tolvark("security: {custom_patterns: ['(unclosed', 'secret-[0-9]+']}")
        self.assertEqual(t.redact("a secret-123 (unclosed"), "a [REDACTED] (unclosed")


if __name__ == "__main__":
    unittest.main()
