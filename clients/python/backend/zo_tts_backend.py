"""The build backend of the zo-tts Python package (PEP 517 and PEP 660).

pip calls these hooks to turn clients/python into a wheel, an sdist or an
editable install. The package is pure Python, so a wheel is a zip file of
src/zo_tts plus its metadata; writing that needs only the standard library,
and so the package installs with `pip install --no-index` on a machine that
has no setuptools, no wheel and no package index to fetch them from.
"""

import base64
import hashlib
import io
import re
import tarfile
import zipfile
from pathlib import Path

_ROOT = Path(__file__).resolve().parent.parent
_PACKAGE = "zo_tts"
# Wheel entries carry this time instead of the files' own, so one source
# always builds the same wheel.
_EPOCH = (1980, 1, 1, 0, 0, 0)


def _project() -> dict:
    """The [project] table of pyproject.toml."""
    text = (_ROOT / "pyproject.toml").read_text(encoding="utf-8")
    try:
        import tomllib
    except ImportError:  # Python before 3.11: the table holds only `key = "string"` lines.
        table = re.search(r"^\[project\]\n(.*?)(?=^\[|\Z)", text, re.M | re.S).group(1)
        return dict(re.findall(r'^([\w-]+)\s*=\s*"([^"]*)"', table, re.M))
    return tomllib.loads(text)["project"]


def _metadata(project: dict) -> str:
    # Core metadata 2.1, the version every pip since 2018 reads.
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
        f"Summary: {project['description']}",
        f"Requires-Python: {project['requires-python']}",
        f"License: {project['license']}",
    ]
    return "\n".join(lines) + "\n"


def _dist_name(project: dict) -> str:
    return f"{re.sub(r'[-_.]+', '_', project['name'])}-{project['version']}"


def _sources() -> list:
    """The package's files, relative to src/, in a stable order."""
    src = _ROOT / "src"
    return sorted(
        p.relative_to(src).as_posix()
        for p in (src / _PACKAGE).rglob("*")
        if p.is_file() and "__pycache__" not in p.parts and p.suffix in (".py", ".typed")
    )


def _write_wheel(wheel_directory: str, files: dict) -> str:
    """Writes a wheel holding `files` (archive path -> bytes) and its
    dist-info; returns the wheel's file name."""
    project = _project()
    dist = _dist_name(project)
    info = f"{dist}.dist-info"
    files = dict(files)
    files[f"{info}/METADATA"] = _metadata(project).encode()
    files[f"{info}/WHEEL"] = (
        "Wheel-Version: 1.0\nGenerator: zo_tts_backend\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    ).encode()
    record = io.StringIO()
    for name, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.write(f"{name},sha256={digest},{len(data)}\n")
    record.write(f"{info}/RECORD,,\n")
    files[f"{info}/RECORD"] = record.getvalue().encode()

    name = f"{dist}-py3-none-any.whl"
    with zipfile.ZipFile(Path(wheel_directory) / name, "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in files.items():
            entry = zipfile.ZipInfo(path, _EPOCH)
            entry.external_attr = 0o644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(entry, data)
    return name


def get_requires_for_build_wheel(config_settings=None) -> list:
    return []


def get_requires_for_build_sdist(config_settings=None) -> list:
    return []


def get_requires_for_build_editable(config_settings=None) -> list:
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None) -> str:
    src = _ROOT / "src"
    return _write_wheel(wheel_directory, {path: (src / path).read_bytes() for path in _sources()})


def build_editable(wheel_directory, config_settings=None, metadata_directory=None) -> str:
    # A path file puts this checkout's src/ on sys.path: edits take effect
    # without reinstalling.
    pth = f"{(_ROOT / 'src').as_posix()}\n".encode()
    return _write_wheel(wheel_directory, {f"{_PACKAGE}.pth": pth})


def build_sdist(sdist_directory, config_settings=None) -> str:
    project = _project()
    dist = _dist_name(project)
    paths = ["pyproject.toml", "backend/zo_tts_backend.py"] + [f"src/{p}" for p in _sources()]
    members = {f"{dist}/{p}": (_ROOT / p).read_bytes() for p in paths}
    members[f"{dist}/PKG-INFO"] = _metadata(project).encode()
    name = f"{dist}.tar.gz"
    with tarfile.open(Path(sdist_directory) / name, "w:gz", format=tarfile.PAX_FORMAT) as sdist:
        for path, data in members.items():
            entry = tarfile.TarInfo(path)
            entry.size = len(data)
            entry.mode = 0o644
            sdist.addfile(entry, io.BytesIO(data))
    return name
