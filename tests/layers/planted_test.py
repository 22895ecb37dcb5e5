#!/usr/bin/env python3
"""check_layers.py on small trees beside the real table: a tree that keeps
the table passes, and each planted include that breaks it fails with the
line that names the file, the include and the rule."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", ".."))
CHECKER = os.path.join(HERE, "check_layers.py")

# A tree that the table allows: a stage above its helpers, a rule below the
# stages, a platform module on process.
SOUND = {
    "platform/process/failure.h": "#pragma once\n#include <string>\n",
    "platform/dos/dos.h": '#pragma once\n#include "platform/process/failure.h"\n',
    "platform/dos/file.cpp": '#include "platform/dos/dos.h"\n#include <fcntl.h>\n',
    "upgrade/rules/text.h": "#pragma once\n",
    "upgrade/rules/text.cpp": '#include "upgrade/rules/text.h"\n',
    "upgrade/run_context.h": '#pragma once\n#include "platform/dos/dos.h"\n',
    "upgrade/step.h": '#pragma once\n#include "upgrade/run_context.h"\n',
    "upgrade/answers.h": '#pragma once\n#include "upgrade/run_context.h"\n',
    "upgrade/answers.cpp": ('#include "upgrade/answers.h"\n#include "upgrade/step.h"\n'
                            '#include "upgrade/rules/text.h"\n'),
    "upgrade/run.h": '#pragma once\n#include "upgrade/run_context.h"\n',
    "upgrade/run.cpp": '#include "upgrade/run.h"\n#include "upgrade/answers.h"\n',
    "door/service.cpp": '#include "door/protocol.h"\n',
    "door/protocol.h": "#pragma once\n#include <unistd.h>\n",
}

# (what is planted, the file it goes to, the line it adds, the line or lines
# the check prints)
CASES = [
    ("a stage includes the run driver", "upgrade/answers.cpp", '#include "upgrade/run.h"',
     ["upgrade/answers.cpp:4: includes upgrade/run.h, which stands above upgrade/answers.cpp "
      "in the order of upgrade (docs/layers.txt)",
      "a circle of includes: upgrade/answers -> upgrade/run -> upgrade/answers (a name stands "
      "for its .h and its source)"]),
    ("a rule includes a stage", "upgrade/rules/text.cpp", '#include "upgrade/step.h"',
     "upgrade/rules/text.cpp:2: includes upgrade/step.h, but upgrade/rules may include only "
     "gtfiles platform/dos platform/process platform/wallclock (docs/layers.txt)"),
    ("a stage includes a POSIX header", "upgrade/run.cpp", "#include <unistd.h>",
     "upgrade/run.cpp:3: includes <unistd.h>, but upgrade may include no system header "
     "(docs/layers.txt)"),
    ("a platform module includes another than process", "platform/dos/file.cpp",
     '#include "upgrade/rules/text.h"',
     "platform/dos/file.cpp:3: includes upgrade/rules/text.h, but platform/dos may include "
     "only platform/process system (docs/layers.txt)"),
    ("the file formats include the platform", "gtfiles/user_record.h",
     '#include "platform/process/failure.h"',
     "gtfiles/user_record.h:1: includes platform/process/failure.h, but gtfiles may include "
     "only the C++ library (docs/layers.txt)"),
    ("a file of an ordered folder has no floor", "upgrade/extra.cpp",
     '#include "upgrade/step.h"',
     "upgrade/extra.cpp: stands in no floor of the order of upgrade (docs/layers.txt: give "
     "it its floor there)"),
    ("an include names no file of the tree", "door/service.cpp", '#include "protocol.h"',
     'door/service.cpp:2: includes "protocol.h", which is no file of the tree (an include '
     "names its file from the top of the tree)"),
    ("two files include each other", "door/protocol.h", '#include "door/service.h"',
     "a circle of includes: door/protocol -> door/service -> door/protocol (a name stands "
     "for its .h and its source)"),
    ("a source includes a header that includes its own header", "door/config.h",
     '#include "door/protocol.h"',
     "a circle of includes: door/config -> door/protocol -> door/config (a name stands for "
     "its .h and its source)"),
]


def make_tree(root, extra_file=None, extra_line=None):
    os.makedirs(os.path.join(root, "docs"))
    shutil.copy(os.path.join(TOP, "docs", "layers.txt"), os.path.join(root, "docs"))
    files = dict(SOUND)
    if extra_file == "door/protocol.h":
        files["door/service.h"] = '#pragma once\n#include "door/protocol.h"\n'
    if extra_file == "door/config.h":
        files["door/protocol.cpp"] = '#include "door/protocol.h"\n#include "door/config.h"\n'
    if extra_file is not None:
        files[extra_file] = files.get(extra_file, "") + extra_line + "\n"
    for path, text in files.items():
        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(root, path), "w", encoding="utf-8") as f:
            f.write(text)


def run_check(root):
    return subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True)


class Planted(unittest.TestCase):
    def test_a_sound_tree_passes(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root)
            result = run_check(root)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertEqual(result.stdout, "")

    def test_each_planted_include_fails_with_its_line(self):
        for what, path, line, expected in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                make_tree(root, path, line)
                result = run_check(root)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                lines = expected if isinstance(expected, list) else [expected]
                self.assertEqual(result.stdout.splitlines(), lines)


if __name__ == "__main__":
    unittest.main()
