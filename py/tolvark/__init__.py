"""Tolvark: judges an agent's tool calls, breaks loops and compresses tool results."""
from tolvark._core import *  # noqa: F401,F403
