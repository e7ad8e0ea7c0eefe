import importlib.machinery
import pathlib
import unittest

import tolvark._core as core


class ModuleLoadTest(unittest.TestCase):
    def test_loads_as_stable_abi_module(self):
        path = pathlib.Path(core.__file__)
        self.assertEqual(path.name, "_core.abi3.so")
        self.assertIn(".abi3.so", importlib.machinery.EXTENSION_SUFFIXES)
        self.assertEqual(core.__name__, "tolvark._core")


if __name__ == "__main__":
    unittest.main()
