"""process_tool, savings_report and the loop state they leave behind."""
import json
import math
import unittest

import tolvark._core as core
from fixtures import AWS_KEY, LOG, LOG_COMPRESSED, TEXT, distinct_items

# Healing proposals depend on the tool; without them the hint of a blocked
# call comes only from the coupling template and the advice texts.
NO_HEALING = "self_healing: {enabled: false}\n"
ERROR_LOOP_HINT = "You are looping on 'read'. Try a completely different approach."
STEP_BACK = ("Take a step back. You are repeatedly trying failing actions. Review the documentation "
             "or try a completely different approach.")


def outcome(verdict=0, content="", original=0, compressed=0, kind="", hint=None):
    names = ["Allow", "Warn", "BlockRetry", "BlockHalt"]
    return {"verdict": verdict, "verdict_name": names[verdict], "is_blocked": verdict >= 2,
            "compressed_content": content, "original_tokens": original,
            "compressed_tokens": compressed, "content_type": kind, "injection_hint": hint}


def compact(json_text):
    """The JSON text as redaction re-emits it: compact, keys sorted."""
    return json.dumps(json.loads(json_text), separators=(",", ":"), sort_keys=True)


def tokens(text):
    return math.ceil(len(text.encode()) / 4)


def fake_numpy_bool(truth, on_bool=None):
    """A value typed like numpy's boolean scalar: its type's __module__ is numpy."""
    def to_bool(self):
        if on_bool is not None:
            on_bool()
        return truth
    return type("bool_", (), {"__module__": "numpy", "__bool__": to_bool})()


class ProcessToolTest(unittest.TestCase):
    def test_call_without_result(self):
        t = core.Tolvark("")
        result = t.process_tool("read", '{"path": "a"}')
        self.assertEqual(result, outcome())
        self.assertEqual(list(result), ["verdict", "verdict_name", "is_blocked", "compressed_content",
                                        "original_tokens", "compressed_tokens", "content_type",
                                        "injection_hint"])
        self.assertEqual(t.loop_state()["total_calls"], 1)
        self.assertEqual(t.savings_report(), dict.fromkeys(
            ["total_compression_savings", "total_loop_savings", "total_calls_blocked",
             "total_original_tokens", "total_compressed_tokens"], 0))

    def test_allowed_results_by_kind(self):
        array = distinct_items(10)
        cases = [
            (TEXT, outcome(content=TEXT, original=tokens(TEXT), compressed=tokens(TEXT), kind="text")),
            (LOG, outcome(content=LOG_COMPRESSED, original=tokens(LOG), compressed=tokens(LOG_COMPRESSED),
                          kind="log")),
            ('{"b": 1, "a": 2}', outcome(content='{"a":2,"b":1}', original=4, compressed=4,
                                         kind="json_object")),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(core.Tolvark("").process_tool("read", "{}", text), expected)
        result = core.Tolvark("").process_tool("read", "{}", array)
        self.assertEqual(result["content_type"], "json_array")
        self.assertEqual(len(json.loads(result["compressed_content"])), 3)
        self.assertEqual(result["original_tokens"], tokens(compact(array)))
        self.assertEqual(result["compressed_tokens"], tokens(result["compressed_content"]))

    def test_savings_follow_the_calls(self):
        t = core.Tolvark(NO_HEALING)
        array = distinct_items(10)
        first = t.process_tool("read", "{}", array)
        t.process_tool("read", "{}", TEXT)
        t.process_tool("read", "{}", "x")
        blocked = t.process_tool("read", "{}", "0123456789")
        self.assertTrue(blocked["is_blocked"])
        original = tokens(compact(array)) + tokens(TEXT) + 1
        compressed = first["compressed_tokens"] + tokens(TEXT) + 1
        report = t.savings_report()
        self.assertEqual(list(report), ["total_compression_savings", "total_loop_savings",
                                        "total_calls_blocked", "total_original_tokens",
                                        "total_compressed_tokens"])
        self.assertEqual(report, {"total_compression_savings": original - compressed,
                                  "total_loop_savings": 3, "total_calls_blocked": 1,
                                  "total_original_tokens": original,
                                  "total_compressed_tokens": compressed})

    def test_blocked_calls_and_their_hints(self):
        t = core.Tolvark(NO_HEALING)
        for _ in range(3):
            self.assertEqual(t.process_tool("read", "{}", "ok"), outcome(content="ok", original=1,
                                                                          compressed=1, kind="text"))
        # Detected with the default coupling: no template, error rate 0: no hint.
        self.assertEqual(t.process_tool("read", "{}", "ok"), outcome(verdict=2))
        # A failed blocked call is an error loop and gets the template.
        self.assertEqual(t.process_tool("read", "{}", "boom", is_error=True),
                         outcome(verdict=2, hint=ERROR_LOOP_HINT))
        self.assertEqual(t.savings_report()["total_calls_blocked"], 2)

        failing = core.Tolvark(NO_HEALING)
        for _ in range(3):
            failing.process_tool("read", "{}", "boom", is_error=True)
        self.assertEqual(failing.process_tool("read", "{}", "boom", is_error=True),
                         outcome(verdict=2, hint=ERROR_LOOP_HINT + "\n\n" + STEP_BACK))

    def test_warned_call_is_compressed_like_an_allowed_one(self):
        t = core.Tolvark("loop_detection: {strictness: Lenient}")
        for _ in range(4):
            t.process_tool("read", "{}", "ok")
        self.assertEqual(t.process_tool("read", "{}", "ok"),
                         outcome(verdict=1, content="ok", original=1, compressed=1, kind="text"))
        self.assertEqual(t.verify("read", "{}"), 1)

    def test_block_rule_and_instinct_hint(self):
        config = """
loop_detection:
  rules: [{tool: shell, on_match: Block, type: Regex, pattern: "rm -rf"}]
self_healing:
  instincts:
    rules: [{tool: "*", condition: Always, action: Ask the user first, confidence: 0.85}]
"""
        t = core.Tolvark(config)
        self.assertEqual(t.process_tool("shell", '{"cmd": "rm -rf /"}', "gone"),
                         outcome(verdict=3, hint="[Instinct] Ask the user first (confidence: 85%)"))
        self.assertEqual(t.savings_report()["total_loop_savings"], 1)

    def test_is_error_and_agent_id(self):
        plain = core.Tolvark("").process_tool("read", "{}", TEXT)
        for kwargs in ({"agent_id": "agent-7"}, {"agent_id": None}, {"agent_id": "\x00"},
                       {"is_error": False}, {"is_error": fake_numpy_bool(False)}):
            with self.subTest(kwargs=kwargs):
                self.assertEqual(core.Tolvark("").process_tool("read", "{}", TEXT, **kwargs), plain)

    def test_numpy_boolean_is_taken_as_its_truth(self):
        t = core.Tolvark(NO_HEALING)
        for _ in range(3):
            t.process_tool("read", "{}")
        self.assertEqual(t.process_tool("read", "{}", "", fake_numpy_bool(True)),
                         outcome(verdict=2, hint=ERROR_LOOP_HINT))

    def test_numpy_boolean_conversion_failures(self):
        t = core.Tolvark("")
        no_bool = type("bool", (), {"__module__": "numpy"})()
        with self.assertRaises(TypeError) as caught:
            t.process_tool("read", "{}", "", no_bool)
        self.assertEqual(str(caught.exception), "object of type 'bool' does not define a '__bool__' conversion")
        not_a_bool = type("bool_", (), {"__module__": "numpy", "__bool__": lambda self: 1})()
        with self.assertRaises(TypeError) as caught:
            t.process_tool("read", "{}", "", not_a_bool)
        self.assertEqual(str(caught.exception), "'int' object is not an instance of 'bool'")
        elsewhere = type("bool_", (), {"__module__": "mylib", "__bool__": lambda self: True})()
        with self.assertRaises(TypeError) as caught:
            t.process_tool("read", "{}", "", elsewhere)
        self.assertEqual(str(caught.exception), "'bool_' object is not an instance of 'bool'")
        self.assertEqual(t.loop_state()["total_calls"], 0)

    def test_failed_conversion_leaves_the_engine_unchanged(self):
        t = core.Tolvark("")
        with self.assertRaises(TypeError):
            t.process_tool("read", "{}", "r", 1)
        with self.assertRaises(TypeError):
            t.process_tool("read", "{}", "r", False, b"agent")
        self.assertEqual(t.loop_state()["total_calls"], 0)
        self.assertEqual(t.savings_report()["total_original_tokens"], 0)

    def test_results_are_redacted(self):
        result = core.Tolvark("").process_tool("read", "{}", f"key {AWS_KEY} end")
        self.assertEqual(result["compressed_content"], "key [REDACTED] end")

    def test_nul_bearing_strings(self):
        t = core.Tolvark("")
        result = t.process_tool("re\x00ad", '{"a": "\\u0000"}', "line\x00one and more")
        self.assertEqual(result["compressed_content"], "line\x00one and more")
        self.assertEqual(t.loop_state()["tool_counts"], {"re\x00ad": 1})

    def test_deeply_nested_inputs_return(self):
        t = core.Tolvark("")
        deep_array = "[" * 100000 + "]" * 100000
        deep_object = '{"a":' * 100000 + "1" + "}" * 100000
        for text in (deep_array, deep_object, "[" * 300000):
            with self.subTest(size=len(text)):
                result = t.process_tool("deep", text, text)
                self.assertIn(result["verdict"], (0, 1, 2, 3))
                self.assertIsInstance(result["compressed_content"], str)

    def test_huge_configuration_values(self):
        t = core.Tolvark("loop_detection: {max_repeats: 4294967295, history_window: 4294967295}\n"
                         "compression: {ccr: {ttl_seconds: 18446744073709551615}}\n")
        for _ in range(5):
            self.assertEqual(t.process_tool("read", "{}", TEXT)["verdict"], 0)
        self.assertEqual(t.loop_state(), {"total_calls": 5, "tool_counts": {"read": 5},
                                          "current_max_repeats": 4294967295})


class CouplingRatioTest(unittest.TestCase):
    """compress picks its ratio from the loop state the last process_tool left."""

    def kept(self, t):
        return len(json.loads(t.compress(distinct_items(40), "json")))

    def test_ratio_by_loop_state(self):
        t = core.Tolvark("")
        self.assertEqual(self.kept(t), 12)
        t.process_tool("a", "{}")
        t.process_tool("a", "{}")
        self.assertEqual(self.kept(t), 12)
        t.process_tool("a", "{}")        # third call of the tool: Detected
        self.assertEqual(self.kept(t), 4)
        t.process_tool("a", "{}")        # blocked, failed or not: Detected
        self.assertEqual(self.kept(t), 4)
        t.process_tool("a", "{}", "x", True)   # blocked and failed: ErrorLoop
        self.assertEqual(self.kept(t), 2)
        t.verify("b", "{}")                    # verify leaves the loop state alone
        self.assertEqual(self.kept(t), 2)
        t.process_tool("b", "{}")        # fresh tool: None again
        self.assertEqual(self.kept(t), 12)

    def test_coupling_switched_off(self):
        t = core.Tolvark("loop_compression_coupling: {enabled: false}")
        for _ in range(5):
            t.process_tool("a", "{}", "x", True)
        self.assertEqual(self.kept(t), 12)


class BorrowTest(unittest.TestCase):
    """A call that re-enters its own object while process_tool holds it."""

    def reenter(self, t, inner):
        caught = []

        def on_bool():
            try:
                inner()
            except RuntimeError as error:
                caught.append(str(error))
                raise
        with self.assertRaises(RuntimeError):
            t.process_tool("read", "{}", "", fake_numpy_bool(True, on_bool))
        return caught

    def test_reentry_is_refused_and_the_borrow_released(self):
        t = core.Tolvark("")
        cases = [
            (lambda: t.loop_state(), "Already mutably borrowed"),
            (lambda: t.savings_report(), "Already mutably borrowed"),
            (lambda: t.compress("x", ""), "Already mutably borrowed"),
            (lambda: t.redact("x"), "Already mutably borrowed"),
            (lambda: t.verify("read", "{}"), "Already borrowed"),
            (lambda: t.process_tool("read", "{}"), "Already borrowed"),
        ]
        for inner, message in cases:
            with self.subTest(message):
                self.assertEqual(self.reenter(t, inner), [message])
        self.assertEqual(t.loop_state()["total_calls"], 0)
        self.assertEqual(t.process_tool("read", "{}")["verdict"], 0)

    def test_other_objects_are_free(self):
        t, other = core.Tolvark(""), core.Tolvark("")
        seen = []
        flag = fake_numpy_bool(False, lambda: seen.append(other.process_tool("x", "{}")["verdict"]))
        t.process_tool("read", "{}", "", flag)
        self.assertEqual(seen, [0])
        self.assertEqual(other.loop_state()["total_calls"], 1)

    def test_shared_borrows_do_not_conflict(self):
        t = core.Tolvark("")
        for _ in range(3):
            self.assertEqual(t.redact("x"), "x")
            self.assertEqual(t.compress("x", ""), "x")
        self.assertEqual(t.verify("a", "{}"), 0)


if __name__ == "__main__":
    unittest.main()
