"""Tolvark: judges an agent's tool calls, breaks loops and compresses tool results."""
import sys

# The extension is built on the stable interface of Python 3.12; an older
# interpreter would fail to load it with an undefined-symbol error.
if sys.version_info < (3, 12):
    raise ImportError("tolvark needs Python 3.12 or later")

from tolvark._core import *  # noqa: E402,F401,F403
