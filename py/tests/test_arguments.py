"""The module's own argument matching and conversion errors, word for word."""
import unittest

import tolvark._core as core


class ArgumentErrorTest(unittest.TestCase):
    def setUp(self):
        self.t = core.Tolvark("")

    def assert_type_error(self, call, message, notes=None):
        with self.assertRaises(TypeError) as caught:
            call()
        self.assertEqual(str(caught.exception), message)
        self.assertEqual(getattr(caught.exception, "__notes__", None), notes)

    def test_argument_errors(self):
        t = self.t
        cases = [
            # missing
            (lambda: core.Tolvark(),
             "Tolvark.__new__() missing 1 required positional argument: 'config_yaml'"),
            (lambda: t.verify(),
             "Tolvark.verify() missing 2 required positional arguments: 'tool' and 'args'"),
            (lambda: t.verify(args="{}"),
             "Tolvark.verify() missing 1 required positional argument: 'tool'"),
            (lambda: t.compress("x"),
             "Tolvark.compress() missing 1 required positional argument: 'content_type'"),
            (lambda: t.redact(),
             "Tolvark.redact() missing 1 required positional argument: 'content'"),
            (lambda: t.process_tool(),
             "Tolvark.process_tool() missing 2 required positional arguments: 'tool' and 'args'"),
            (lambda: core.detect_loop(),
             "detect_loop() missing 3 required positional arguments: 'tool', 'args', and 'config_yaml'"),
            (lambda: core.detect_loop("t", config_yaml=""),
             "detect_loop() missing 1 required positional argument: 'args'"),
            (lambda: core.compress_text(),
             "compress_text() missing 2 required positional arguments: 'content' and 'config_yaml'"),
            # too many positional values
            (lambda: core.Tolvark("", ""),
             "Tolvark.__new__() takes 1 positional arguments but 2 were given"),
            (lambda: t.verify("a", "b", "c"),
             "Tolvark.verify() takes 2 positional arguments but 3 were given"),
            (lambda: t.process_tool("a", "b", "", False, None, 1),
             "Tolvark.process_tool() takes from 2 to 5 positional arguments but 6 were given"),
            (lambda: core.compress_text("a", "b", "c", "d"),
             "compress_text() takes 2 positional arguments but 4 were given"),
            # unknown keywords
            (lambda: core.Tolvark(yaml=""),
             "Tolvark.__new__() got an unexpected keyword argument 'yaml'"),
            (lambda: t.redact("x", content_type=""),
             "Tolvark.redact() got an unexpected keyword argument 'content_type'"),
            (lambda: core.detect_loop("t", "{}", "", **{"tool\x00x": 1}),
             "detect_loop() got an unexpected keyword argument 'tool\x00x'"),
            # given twice
            (lambda: core.Tolvark("", config_yaml=""),
             "Tolvark.__new__() got multiple values for argument 'config_yaml'"),
            (lambda: t.process_tool("a", "{}", "r", is_error=False, result="s"),
             "Tolvark.process_tool() got multiple values for argument 'result'"),
            # a keyword problem is found before a missing parameter
            (lambda: t.verify(tool="a", argz="{}"),
             "Tolvark.verify() got an unexpected keyword argument 'argz'"),
        ]
        for call, message in cases:
            with self.subTest(message):
                self.assert_type_error(call, message)

    def test_wrong_types_carry_a_note(self):
        t = self.t
        cases = [
            (lambda: core.Tolvark(b""), "'bytes' object is not an instance of 'str'", "config_yaml"),
            (lambda: core.Tolvark(None), "'None' is not an instance of 'str'", "config_yaml"),
            (lambda: core.Tolvark(config_yaml=3), "'int' object is not an instance of 'str'", "config_yaml"),
            (lambda: t.verify("a", {"x": 1}), "'dict' object is not an instance of 'str'", "args"),
            (lambda: t.compress("x", None), "'None' is not an instance of 'str'", "content_type"),
            (lambda: t.redact(bytearray(b"x")), "'bytearray' object is not an instance of 'str'", "content"),
            (lambda: t.process_tool("a", "{}", None), "'None' is not an instance of 'str'", "result"),
            (lambda: t.process_tool("a", "{}", is_error=1), "'int' object is not an instance of 'bool'",
             "is_error"),
            (lambda: t.process_tool("a", "{}", is_error=None), "'None' is not an instance of 'bool'",
             "is_error"),
            (lambda: t.process_tool("a", "{}", agent_id=7), "'int' object is not an instance of 'str'",
             "agent_id"),
            (lambda: core.detect_loop("a", "{}", 1.5), "'float' object is not an instance of 'str'",
             "config_yaml"),
            (lambda: core.compress_text(["x"], ""), "'list' object is not an instance of 'str'", "content"),
        ]
        for call, message, parameter in cases:
            with self.subTest(message, parameter=parameter):
                self.assert_type_error(call, message, [f"while processing '{parameter}'"])
        # Every failed call gave its borrow back and changed nothing.
        self.assertEqual(t.loop_state()["total_calls"], 0)
        self.assertEqual(t.verify("after", "{}"), 0)
        self.assertEqual(t.redact("after"), "after")

    def test_methods_without_parameters_refuse_any_argument(self):
        for name in ("savings_report", "loop_state"):
            with self.subTest(name):
                with self.assertRaises(TypeError) as caught:
                    getattr(self.t, name)(1)
                self.assertIn("takes no arguments", str(caught.exception))
                with self.assertRaises(TypeError):
                    getattr(self.t, name)(x=1)

    def test_str_subclass_is_taken_as_text(self):
        class Text(str):
            pass
        self.assertEqual(self.t.redact(Text("plain")), "plain")

    def test_lone_surrogate_is_refused(self):
        with self.assertRaises(UnicodeEncodeError):
            self.t.redact("\ud800")
        with self.assertRaises(UnicodeEncodeError):
            core.detect_loop("\udfff", "{}", "")

    def test_keywords_in_any_order(self):
        self.assertEqual(core.detect_loop(config_yaml="", args="{}", tool="t"), 0)
        self.assertEqual(core.compress_text(config_yaml="", content="short"), "short")


if __name__ == "__main__":
    unittest.main()
