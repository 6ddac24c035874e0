#!/usr/bin/env python3
"""The layer check of tools/include_edges, run as the build runs it, on small trees made for each case.

  include_edges_layers_test.py <path of tools/include_edges>
"""

import os
import subprocess
import sys
import tempfile
import unittest

TOOL = None

ORDER = "order: low mid high\n"
# A tree of three layers: high/b.cpp includes mid/a.h, which includes low/base.h.
TREE = {
    "low/base.h": "#pragma once\n",
    "mid/a.h": '#pragma once\n#include "low/base.h"\n#include <vector>\n',
    "high/b.cpp": '#include "mid/a.h"\n#include "generated/version.h"\n',
}
LAYERS = "low low\nmid mid\nhigh high\n"


def run(tree, table):
    with tempfile.TemporaryDirectory() as root:
        src = os.path.join(root, "src")
        for path, text in tree.items():
            os.makedirs(os.path.dirname(os.path.join(src, path)), exist_ok=True)
            with open(os.path.join(src, path), "w", encoding="utf-8") as f:
                f.write(text)
        table_path = os.path.join(root, "layers.txt")
        with open(table_path, "w", encoding="utf-8") as f:
            f.write(table)
        done = subprocess.run([sys.executable, TOOL, "--src", src, "--layers", table_path],
                              capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout + done.stderr


class LayerCheckTest(unittest.TestCase):
    def test_cases(self):
        upward = dict(TREE, **{"low/base.h": '#pragma once\n#include "high/c.h"\n', "high/c.h": "#pragma once\n"})
        # (what the case is, tree, table, expected exit status, text the output must hold)
        cases = [
            ("a tree that only includes downward passes", TREE, ORDER + LAYERS, 0, "upward includes: 0 (0 known)"),
            ("an include of a higher layer fails", upward, ORDER + LAYERS, 1,
             "low/base.h (low) includes high/c.h (high): an upward include"),
            ("a known upward include passes", upward, ORDER + LAYERS + "known low/base.h -> high/c.h\n", 0,
             "upward includes: 1 (1 known)"),
            ("a known include that is gone fails", TREE, ORDER + LAYERS + "known low/base.h -> high/c.h  # old\n", 1,
             "low/base.h -> high/c.h is no longer an upward include"),
            ("a module takes its own entry before its folder's", TREE,
             ORDER + LAYERS + "low/base high\n", 1, "mid/a.h (mid) includes low/base.h (high)"),
            ("a low module of a high folder may be included from below", dict(TREE, **{
                "low/base.h": '#pragma once\n#include "high/util.h"\n', "high/util.h": "#pragma once\n"}),
             ORDER + LAYERS + "high/util low  # a low module in a high folder\n", 0, "upward includes: 0"),
            ("a module no entry covers fails", dict(TREE, **{"new/d.h": "#pragma once\n"}), ORDER + LAYERS, 1,
             "new/d.h: no layer"),
            ("an entry that covers no module fails", TREE, ORDER + LAYERS + "gone mid\n", 1,
             "gone is no module or folder"),
            ("an entry of a layer outside the order fails", TREE, ORDER + LAYERS.replace("mid mid", "mid middle"), 1,
             "'middle' is not a layer"),
            ("a table without an order fails", TREE, LAYERS, 1, "no 'order:' line"),
        ]
        for name, tree, table, status, text in cases:
            with self.subTest(name):
                code, output = run(tree, table)
                self.assertEqual(code, status, output)
                self.assertIn(text, output)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
