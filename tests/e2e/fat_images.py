"""Card images formatted through our own layout code by the test tool tests/tools/fat_image_tool."""
import json
import os
import subprocess

from conftest import sidecar_command


def tool_path():
    path = os.environ.get("QUARVEL_FAT_IMAGE_TOOL")
    if path:
        return path
    return os.path.join(os.path.dirname(os.path.abspath(sidecar_command()[-1])), "fat_image_tool")


def format_image(image, disk_bytes, partitions, serial_base=0x12345678):
    """Formats `image` by the plan's partitions: {"partitions": [layout...]} or {"error": text}."""
    plan = {"mbr": True, "zeroFirstSectors": False, "partitions": partitions}
    out = subprocess.run([tool_path(), "format", str(image), str(disk_bytes), json.dumps(plan), str(serial_base)],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode in (0, 2), out.stderr
    return json.loads(out.stdout)
