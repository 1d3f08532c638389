"""pip installs the package with no package index, into a fresh virtual
environment, as a wheel, from an sdist and as an editable install; the copy
installed finds the service on PATH, not in this checkout."""

import json
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from support import CLIENT, without_binary_variable

sys.path.insert(0, str(CLIENT / "backend"))
import zo_tts_backend  # noqa: E402

# Run by the environment's Python from outside the checkout: where the
# package came from, what start() runs, and what that service says.
PROBE = """
import json, zo_tts
report = {"file": zo_tts.__file__, "binary": zo_tts.default_binary()}
try:
    with zo_tts.ZoTts.start() as tts:
        report["voice"] = tts.speak("Hi.", voice="flite:cmu_us_kal").voice
except zo_tts.StartError as error:
    report["error"] = str(error)
print(json.dumps(report))
"""


class OfflineInstall(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.root = Path(cls.tmp.name)
        cls.venv = cls.root / "venv"
        subprocess.run([sys.executable, "-m", "venv", str(cls.venv)], check=True)
        cls.python = str(cls.venv / "bin" / "python")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def pip(self, *args: str) -> None:
        env = {**without_binary_variable(), "PIP_DISABLE_PIP_VERSION_CHECK": "1"}
        done = subprocess.run(
            [self.python, "-m", "pip", "install", "--no-index", *args],
            env=env, cwd=self.root, capture_output=True, text=True,
        )
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def probe(self, path: str) -> dict:
        env = {**without_binary_variable(), "PATH": path}
        done = subprocess.run([self.python, "-c", PROBE], env=env, cwd=self.root, capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)

    def test_wheel_sdist_and_editable_install_offline(self):
        service = Path(os.environ.get("ZO_TTS_BINARY") or CLIENT.parents[1] / "build" / "zo-tts").resolve()
        bare = os.pathsep.join(["/usr/bin", "/bin"])
        sdist = zo_tts_backend.build_sdist(str(self.root))
        # With and without build isolation: the backend needs nothing
        # installed either way.
        cases = [
            ("wheel", [str(CLIENT)], self.venv),
            ("wheel without build isolation", ["--no-build-isolation", str(CLIENT)], self.venv),
            ("sdist", [str(self.root / sdist)], self.venv),
            ("editable", ["--no-build-isolation", "--editable", str(CLIENT)], CLIENT / "src"),
        ]
        for what, args, home in cases:
            with self.subTest(install=what):
                self.pip("--force-reinstall", *args)
                # zo-tts on PATH: the installed copy runs it.
                found = self.probe(os.pathsep.join([str(service.parent), bare]))
                self.assertTrue(Path(found["file"]).is_relative_to(home), found)
                if what == "editable":
                    # Used from this checkout: this checkout's build, if any.
                    built = CLIENT.parents[1] / "build" / "zo-tts"
                    if built.exists():
                        self.assertEqual(found["binary"], str(built), found)
                    continue
                self.assertEqual(found["binary"], str(service.parent / "zo-tts"))
                self.assertEqual(found.get("voice"), "flite:cmu_us_kal", found)
                # No zo-tts anywhere: start() says it cannot find one, and
                # how to point it at one.
                missing = self.probe(bare)
                self.assertEqual(missing["binary"], "zo-tts")
                self.assertEqual(
                    missing["error"],
                    "cannot start zo-tts: No such file or directory (ZO_TTS_BINARY is not set, no built"
                    " checkout holds this client, and zo-tts is not on PATH; install the zo-tts package,"
                    " give start() its path or set ZO_TTS_BINARY)",
                )


if __name__ == "__main__":
    unittest.main()
