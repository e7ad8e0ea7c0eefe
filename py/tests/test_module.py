import importlib.machinery
import importlib.util
import inspect
import pathlib
import unittest
import weakref

import tolvark._core as core


class ModuleLoadTest(unittest.TestCase):
    def test_loads_as_stable_abi_module(self):
        path = pathlib.Path(core.__file__)
        self.assertEqual(path.name, "_core.abi3.so")
        self.assertIn(".abi3.so", importlib.machinery.EXTENSION_SUFFIXES)
        self.assertEqual(core.__name__, "tolvark._core")

    def test_module_surface(self):
        self.assertEqual(core.__all__, ["Tolvark", "detect_loop", "compress_text"])
        self.assertEqual(core.__doc__, "Tolvark Python bindings \u2014 imported as `tolvark._core`.")
        public = sorted(name for name in vars(core) if not name.startswith("__"))
        self.assertEqual(public, ["Tolvark", "compress_text", "detect_loop"])

    def test_importing_again_reuses_the_class(self):
        spec = importlib.util.spec_from_file_location("tolvark._core", core.__file__)
        again = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(again)
        self.assertIsNot(again, core)
        self.assertIs(again.Tolvark, core.Tolvark)
        self.assertEqual(again.__all__, ["Tolvark", "detect_loop", "compress_text"])
        self.assertIsNot(again.detect_loop, core.detect_loop)
        self.assertEqual(again.detect_loop("t", "{}", ""), 0)


class ClassSurfaceTest(unittest.TestCase):
    def test_class_names_and_docstring(self):
        cls = core.Tolvark
        self.assertEqual(cls.__module__, "builtins")
        self.assertEqual(cls.__name__, "Tolvark")
        self.assertEqual(cls.__qualname__, "Tolvark")
        self.assertEqual(cls.__bases__, (object,))
        self.assertEqual(cls.__text_signature__, "(config_yaml)")
        self.assertTrue(cls.__doc__.startswith(
            "Tolvark pipeline \u2014 loop detection and context compression.\n\n"))
        self.assertEqual(cls.__doc__.count("\n"), 2)
        self.assertIn("pipeline", cls.__doc__.splitlines()[2])
        self.assertEqual(str(inspect.signature(cls)), "(config_yaml)")

    def test_methods_in_order_with_signatures(self):
        methods = [name for name in vars(core.Tolvark) if not name.startswith("__")]
        self.assertEqual(methods, ["verify", "compress", "redact", "process_tool",
                                   "savings_report", "loop_state"])
        signatures = {
            "verify": "($self, tool, args)",
            "compress": "($self, content, content_type)",
            "redact": "($self, content)",
            "process_tool": '($self, tool, args, result="", is_error=False, agent_id=None)',
            "savings_report": "($self)",
            "loop_state": "($self)",
        }
        for name, text in signatures.items():
            with self.subTest(name):
                self.assertEqual(getattr(core.Tolvark, name).__text_signature__, text)
        self.assertEqual(str(inspect.signature(core.Tolvark.process_tool)),
                         "(self, /, tool, args, result='', is_error=False, agent_id=None)")

    def test_method_docstrings(self):
        docs = {
            "verify": "Run loop detection on a tool call.\n\nReturns an integer verdict:\n"
                      "    0 = Allow, 1 = Warn, 2 = BlockRetry, 3 = BlockHalt\n\nArgs:\n"
                      '    tool: The tool name (e.g. "write_file").\n'
                      "    args: JSON string of tool arguments.",
            "compress": "Compress content using the configured pipeline.\n\nArgs:\n"
                        "    content: The content string to compress.\n"
                        '    content_type: Optional hint ("json", "code", "log", "text", etc.).\n'
                        "                  If empty, auto-detect.",
            "redact": "Redact sensitive information using the configured pipeline.\n\nArgs:\n"
                      "    content: The content string to redact.",
            "process_tool": "Full pipeline: loop detect + compress + record.\n\n"
                            "Returns a dict with verdict and compression results.\n\nArgs:\n"
                            "    tool: Tool name.\n    args: JSON string of tool arguments.\n"
                            "    result: Tool output content (may be empty).\n"
                            "    is_error: Whether the tool call resulted in an error.",
            "savings_report": "Get a snapshot of compression and loop-block savings.",
            "loop_state": "Get a snapshot of loop detection state.",
        }
        for name, text in docs.items():
            with self.subTest(name):
                self.assertEqual(getattr(core.Tolvark, name).__doc__, text)

    def test_functions_are_bound_to_the_module(self):
        cases = {
            "detect_loop": ("(tool, args, config_yaml)",
                            "One-shot loop detection without creating a Pipeline instance.\n\nArgs:\n"
                            "    tool: Tool name.\n    args: JSON string of tool arguments.\n"
                            "    config_yaml: YAML configuration string.\n\nReturns:\n"
                            "    Integer verdict: 0 = Allow, 1 = Warn, 2 = BlockRetry, 3 = BlockHalt"),
            "compress_text": ("(content, config_yaml)",
                              "One-shot content compression without creating a Pipeline instance.\n\n"
                              "Args:\n    content: Content string to compress.\n"
                              "    config_yaml: YAML configuration string.\n\nReturns:\n"
                              "    Compressed content string."),
        }
        for name, (signature, doc) in cases.items():
            with self.subTest(name):
                function = getattr(core, name)
                self.assertEqual(function.__module__, "tolvark._core")
                self.assertEqual(function.__name__, name)
                self.assertIs(function.__self__, core)
                self.assertEqual(function.__text_signature__, signature)
                self.assertEqual(function.__doc__, doc)

    def test_cannot_be_subclassed(self):
        with self.assertRaises(TypeError):
            class Derived(core.Tolvark):  # noqa: F841
                pass

    def test_instances_have_no_dict_and_no_weak_references(self):
        t = core.Tolvark("")
        with self.assertRaises(AttributeError):
            t.extra = 1
        self.assertFalse(hasattr(t, "__dict__"))
        with self.assertRaises(TypeError):
            weakref.ref(t)

    def test_package_reexports_the_module(self):
        import tolvark
        self.assertIs(tolvark.Tolvark, core.Tolvark)
        self.assertIs(tolvark.detect_loop, core.detect_loop)


if __name__ == "__main__":
    unittest.main()
