"""The API reference's Doxygen configuration passes over the public headers and fails on any
undocumented declaration. PELK_DOXYGEN is the program, PELK_DOXYFILE the configured file, PELK_INCLUDE_DIR the
public headers."""

import os
import subprocess
from pathlib import Path

FIXTURES = Path(__file__).parent / "fixtures"


def doxygen(input_dir, output_dir):
    """Runs the project's configuration with its input and output directories replaced."""
    configuration = Path(os.environ["PELK_DOXYFILE"]).read_text()
    configuration += f"\nINPUT = {input_dir}\nOUTPUT_DIRECTORY = {output_dir}\n"
    return subprocess.run([os.environ["PELK_DOXYGEN"], "-"], input=configuration,
                          capture_output=True, text=True, timeout=120)


def test_the_public_headers_are_documented_completely(tmp_path):
    result = doxygen(os.environ["PELK_INCLUDE_DIR"], tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert (tmp_path / "html" / "pelkqelta_8h.html").is_file()


def test_an_undocumented_declaration_fails_the_reference(tmp_path):
    result = doxygen(FIXTURES / "undocumented", tmp_path)
    assert result.returncode != 0
    assert "qelta_undocumented" in result.stderr
    assert "calibration" in result.stderr
    assert "SampleCounter" in result.stderr
