#!/usr/bin/env python3
"""The layer check over small trees: what it lets through and what it refuses, and the project itself."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.normpath(os.path.join(HERE, "..", ".."))
SCRIPT = os.path.join(PROJECT, "scripts", "check-layers")

TABLE = """# Rooms
| floor | room | what it is for |
|---|---|---|
| 0 | `platform` | ground, with its backends (`platform/sim`, `platform/win32`) and test controls (`platform/testing`) |
| 0 | `json` | ground too |
| 1 | `core` | above the ground |
| 2 | `app/locale` | a nested room |
| 2 | `history` | a leaf, with a part of its own (`history/paging`) |
"""

# A test folder for every room of TABLE.
TESTS = {f"tests/{room}/{room.replace('/', '_')}_test.cpp": ""
         for room in ("platform", "json", "core", "app/locale", "history")}


def run(root):
    return subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)


class CheckLayers(unittest.TestCase):
    def tree(self, files):
        root = tempfile.mkdtemp(prefix="layers-")
        os.makedirs(os.path.join(root, "docs"))
        with open(os.path.join(root, "docs", "architecture.md"), "w") as f:
            f.write(TABLE)
        base = {"src/platform/fs.h": "", "src/json/writer.h": "", "src/core/error.h": "",
                "src/history/store.h": "", "src/app/locale/text.h": ""}
        base.update(files)
        for rel, text in base.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        return root

    def check_cases(self, cases):
        """Each case: a name, the files of a tree, whether the check passes on it, a text its report holds."""
        for name, files, passes, expected in cases:
            with self.subTest(name):
                result = run(self.tree(files))
                self.assertEqual(result.returncode == 0, passes, result.stdout)
                self.assertIn(expected, result.stdout)

    def test_cases(self):
        cases = [
            # name, files, passes, expected text in the report
            ("downward includes pass", {"src/core/error.cpp": '#include "core/error.h"\n#include "platform/fs.h"\n',
                                        "src/history/store.cpp": '#include "core/error.h"\n#include "json/writer.h"\n'},
             True, ""),
            ("system and local includes are not rooms", {"src/core/a.cpp": '#include <vector>\n#include "a.h"\n'},
             True, ""),
            ("the program entry includes anything", {"src/main.cpp": '#include "history/store.h"\n'}, True, ""),
            ("an upward include fails", {"src/platform/fs.cpp": '#include "core/error.h"\n'}, False,
             "src/platform/fs.cpp:1: platform (floor 0) includes core/error.h of core (floor 1)"),
            ("an include across one floor fails", {"src/json/writer.cpp": '#include "platform/fs.h"\n'}, False,
             "json (floor 0) includes platform/fs.h of platform (floor 0)"),
            ("a nested room is its own room", {"src/history/x.cpp": '\n  #  include "app/locale/text.h"\n'}, False,
             "src/history/x.cpp:2: history (floor 2) includes app/locale/text.h of app/locale (floor 2)"),
            ("a file in no room fails", {"src/app/other.cpp": '#include "core/error.h"\n'}, False,
             "src/app/other.cpp: not in any room"),
            ("a header in no room fails", {"src/core/b.cpp": '#include "app/other.h"\n', "src/app/other.h": ""}, False,
             "src/core/b.cpp:1: includes app/other.h, which is in no room"),
        ]
        self.check_cases(cases)

    def test_folders_and_tests(self):
        cases = [
            # name, files, passes, expected text in the report
            ("a test folder per room passes", dict(TESTS), True, ""),
            ("a detail folder and a part the row names pass",
             {**TESTS, "src/core/detail/x.h": "", "src/history/paging/page.cpp": '#include "history/store.h"\n'},
             True, ""),
            ("a source folder without a row fails", {**TESTS, "src/history/search/find.cpp": ""}, False,
             "src/history/search: a room without a row in docs/architecture.md"),
            ("a test folder that is no room fails", {**TESTS, "tests/shell/run_test.cpp": ""}, False,
             "tests/shell: a test folder that is not a room"),
            ("a test folder inside a room's folder fails", {**TESTS, "tests/history/paging/page_test.cpp": ""}, False,
             "tests/history/paging: a test folder that is not a room"),
            ("helpers and data beside the tests pass",
             {**TESTS, "tests/history/golden/a.json": "", "tests/support/temp_dir_test.cpp": "",
              "tests/layers/check_test.py": "", "tests/e2e/pages_test.cpp": ""}, True, ""),
            ("a label that is no room fails",
             {**TESTS, "tests/core/CMakeLists.txt": "murmia_add_test(core SOURCES ${s} LABEL shell)\n"}, False,
             "tests/core/CMakeLists.txt: the label shell is not a room"),
            ("a program name taken as the label must be a room",
             {**TESTS, "tests/app/locale/CMakeLists.txt": "murmia_add_test(app_locale SOURCES ${s})\n"}, False,
             "the label app_locale is not a room"),
            ("a label of another folder's room fails",
             {**TESTS, "tests/core/CMakeLists.txt": "murmia_add_test(core_more SOURCES ${s} LABEL history)\n"}, False,
             "tests/core/CMakeLists.txt: the label history is not this folder's room"),
            ("labels of the room and written as variables pass",
             {**TESTS, "tests/app/locale/CMakeLists.txt": "murmia_add_test(app_locale SOURCES ${s} LABEL app/locale)\n"
                                                          "murmia_add_test(x SOURCES ${s} LABEL ${room})\n"
                                                          "set_tests_properties(t PROPERTIES LABELS app/locale)\n"},
             True, ""),
            ("a room without tests fails", {k: v for k, v in TESTS.items() if "/json/" not in k}, False,
             "json: no tests in tests/json"),
        ]
        self.check_cases(cases)

    def test_backends_and_test_controls(self):
        cases = [
            # name, files, passes, expected text in the report
            ("a backend includes its own headers and the face",
             {"src/platform/sim/desk.cpp": '#include "platform/sim/desk_probe.h"\n#include "platform/fs.h"\n',
              "src/platform/sim/desk_probe.h": "", "src/platform/win32/desk.cpp": '#include "platform/win32/text.h"\n',
              "src/platform/win32/text.h": ""}, True, ""),
            ("the Windows backend includes a header of the simulated one",
             {"src/platform/win32/os.cpp": '#include "platform/fs.h"\n#include "platform/sim/os_probe.h"\n',
              "src/platform/sim/os_probe.h": ""}, False,
             "src/platform/win32/os.cpp:2: includes platform/sim/os_probe.h: a header of the platform/sim backend"),
            ("the simulated backend includes a header of the Windows one",
             {"src/platform/sim/desk.cpp": '#include "platform/win32/text.h"\n', "src/platform/win32/text.h": ""},
             False, "src/platform/sim/desk.cpp:1: includes platform/win32/text.h: a header of the platform/win32"),
            ("the face includes a backend's header",
             {"src/platform/clock.cpp": '#include "platform/sim/clock_probe.h"\n', "src/platform/sim/clock_probe.h": ""},
             False, "src/platform/clock.cpp:1: includes platform/sim/clock_probe.h"),
            ("the test controls, the backends' probes and test desks include the test controls",
             {"src/platform/testing/clock_probe.h": '#include "platform/testing/hang_guard.h"\n',
              "src/platform/testing/hang_guard.h": "",
              "src/platform/sim/audio_probe.h": '#include "platform/testing/hang_guard.h"\n',
              "src/platform/sim/audio_probe.cpp": '#include "platform/testing/clock_probe.h"\n',
              "src/platform/win32/test_desk_app.cpp": '#include "platform/testing/clock_probe.h"\n'}, True, ""),
            ("a program room includes the test controls",
             {"src/core/clock_user.cpp": '#include "platform/testing/clock_probe.h"\n',
              "src/platform/testing/clock_probe.h": ""}, False,
             "src/core/clock_user.cpp:1: includes platform/testing/clock_probe.h: the test controls"),
            ("the face includes the test controls",
             {"src/platform/os.cpp": '#include "platform/testing/os_probe.h"\n', "src/platform/testing/os_probe.h": ""},
             False, "src/platform/os.cpp:1: includes platform/testing/os_probe.h: the test controls"),
            ("a backend file that is no probe or test desk includes the test controls",
             {"src/platform/win32/os.cpp": '#include "platform/testing/os_probe.h"\n',
              "src/platform/testing/os_probe.h": ""}, False,
             "src/platform/win32/os.cpp:1: includes platform/testing/os_probe.h: the test controls"),
        ]
        self.check_cases(cases)

    def test_the_project_passes(self):
        result = run(PROJECT)
        self.assertEqual(result.returncode, 0, result.stdout)


if __name__ == "__main__":
    unittest.main()
