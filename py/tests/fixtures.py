"""Small inputs shared by the module's tests."""
import json


def distinct_items(count):
    """A JSON array of `count` objects that share no words or numbers."""
    return json.dumps([{"id": i, "name": f"item{i}"} for i in range(count)])


# Lines of one log: repeats of an unimportant line and one error.
LOG = "[INFO] start\n[INFO] tick\n[INFO] tick\n[INFO] tick\n[ERROR] boom\n"
LOG_COMPRESSED = "[INFO] start\n[INFO] tick\n[ERROR] boom\n[... 2 duplicate lines suppressed ...]"

# Plain text that the text compressor tidies: trailing blanks, a blank-line
# run and a separator line go.
TEXT = "hello there   \n\n\n\nworld\n-----\nend of it\n"
TEXT_COMPRESSED = "hello there\n\nworld\nend of it"

PYTHON_CODE = (
    "import os\n"
    "\n"
    "def compute(values):\n"
    "    total = 0\n"
    "    for value in values:\n"
    "        total += value\n"
    "    return total\n"
    "\n"
    "print(compute([1, 2, 3]))\n"
)

AWS_KEY = "AKIAABCDEFGHIJKLMNOP"

# Every compressor switched off, and the coupling left alone.
ALL_OFF = """
compression:
  enabled: false
  compressors:
    smart_crusher: false
    code_compressor: false
    log_compressor: false
    text_compressor: false
"""
