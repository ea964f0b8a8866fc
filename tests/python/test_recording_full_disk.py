"""Recordings to a disk without room for them: they end with a message and leave no file
that its readers cannot open."""

from test_recording_files import small_disk


def test_record_to_npz_on_a_full_disk_leaves_no_broken_file(hubs, tmp_path):
    # An .npz file is written whole at the end: a disk without room for it must not be left
    # holding a zip cut short, which numpy cannot open.
    address = hubs.start("-s", "0:0", "-r", "100000", "-p", "100")
    disk = tmp_path / "disk"
    output = disk / "run.npz"
    script = tmp_path / "record.py"
    script.write_text("import sys\nfrom pelkqelta import cli\nsys.exit(cli.main(sys.argv[1:]))\n")
    result = small_disk(disk, "256k", script, "record", "--host", address, "-s", "0:0",
                        "--seconds", "1", "-o", output)
    assert result.returncode == 1, result.stdout + result.stderr
    assert "no space left for the recording" in result.stderr
    assert "none was kept" in result.stderr and "holds what was written" not in result.stderr
    assert "Traceback" not in result.stderr and "Exception ignored" not in result.stderr
    assert not output.exists()
