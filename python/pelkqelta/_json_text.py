"""JSON text laid out as the ``qelta`` tool writes it, so files from either side diff cleanly."""

from __future__ import annotations

import json
from typing import Any


def _scalar(value: Any) -> str:
    return json.dumps(value, ensure_ascii=False)


def _append(parts: list[str], value: Any, depth: int) -> None:
    indent = "  "
    if isinstance(value, dict) and value:
        parts.append("{\n")
        for i, (key, item) in enumerate(value.items()):
            if i:
                parts.append(",\n")
            parts.append(indent * (depth + 1) + _scalar(key) + ": ")
            _append(parts, item, depth + 1)
        parts.append("\n" + indent * depth + "}")
    elif isinstance(value, list) and value:
        if any(isinstance(item, (dict, list)) for item in value):
            parts.append("[\n")
            for i, item in enumerate(value):
                parts.append(indent * (depth + 1))
                _append(parts, item, depth + 1)
                parts.append(",\n" if i + 1 < len(value) else "\n")
            parts.append(indent * depth + "]")
        else:
            # Arrays of plain values (the fixed arrays) stay on one line: [1, 2, 3].
            parts.append("[" + ", ".join(_scalar(item) for item in value) + "]")
    elif isinstance(value, dict):
        parts.append("{}")
    elif isinstance(value, list):
        parts.append("[]")
    else:
        parts.append(_scalar(value))


def json_text(value: Any) -> str:
    """Two spaces per level, plain arrays on one line, no newline at the end."""
    parts: list[str] = []
    _append(parts, value, 0)
    return "".join(parts)
