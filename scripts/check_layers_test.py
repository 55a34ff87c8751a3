#!/usr/bin/env python3
"""The layer check (scripts/check_layers.py) on small trees of its own: a copy of the check in a
scratch tree with a few files in every kind of folder, whose includes keep the rules; each case adds
one file whose include breaks a rule, or a folder out of its place, and the check must fail naming it.
"""
import contextlib
import io
import os
import runpy
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

LAYERS_CMAKE = """qk_library(qk_core FOLDERS base text)
qk_library(qk_platform FOLDERS platform DEPS qk_core qk_standin_win)
qk_library(qk_ctl FOLDERS ctl DEPS qk_platform)
qk_library(qk_agent FOLDERS agent DEPS qk_ctl)
qk_library(qk_dirrec FOLDERS dirrec DEPS qk_agent)
"""

# Files that keep the rules, each with its includes.
GOOD = {
    "qkclient/base/core.h": [],
    "qkclient/platform/registry_view.cpp": ['"base/core.h"', '"standins/win/registry.h"', "<net/if.h>"],
    "qkclient/ctl/ctl_message.h": ['"platform/registry_view.h"'],
    "qkclient/agent/agent_message.h": ['"ctl/ctl_message.h"'],
    "qkclient/dirrec/dirrec.cpp": ['"agent/agent_message.h"', '"qkclient/ctl/ctl_message.h"'],
    "sqlplugin/sql/sqlconnect.cpp": ['"dirrec/dirrec.h"', '"standins/win/registry.h"', '"vdi/vdi.h"'],
    # The platform's stand-ins: their own folder, the stand-in headers named for them, the system's.
    "standins/win/registry.h": ['"standins/win/winapi.h"', '"sim/estate.h"', '"vdi/vdi.h"', "<sys/stat.h>",
                                "<net/if.h>"],
    "standins/vdi/client.cpp": ['"vdi/vdi.h"', '"device_set.h"'],
    "standins/vdi/device_set.h": [],
    "standins/smo/sim/estate.h": ['"vdi/vdi.h"'],
    "standins/smo/sim/estate.cpp": ['"sim/estate.h"'],
    # The peers: every layer (the library's agent/ is not the peer agent), the peers below them, the
    # test support.
    "peers/common/standin_common.h": ['"base/core.h"'],
    "peers/engine/qktar_ctl.h": ['"peers/common/standin_common.h"', '"dirrec/dirrec.h"', '"ctl/ctl_message.h"'],
    "peers/engine/qktar_ctl_test.cpp": ["<peers/engine/qktar_ctl.h>", '"child_run.h"'],
    "peers/mcs/mcs_server.h": ['"peers/common/standin_common.h"', '"agent/agent_message.h"'],
    "peers/agent/agent_peer.cpp": ['"peers/agent/agent_peer.h"', '"peers/mcs/mcs_server.h"',
                                   '"peers/common/standin_common.h"', '"agent/agent_message.h"'],
    "tests/support/child_run.h": ['"base/core.h"'],
}

# (file added, its include, what the check must name): each breaks one rule.
BROKEN = [
    # Nothing under standins/ includes the library or a peer.
    ("standins/win/wide_text.cpp", '"base/core.h"', '"base/core.h": standins/win/ stands below the library'),
    ("standins/vdi/server.cpp", '"ctl/ctl_message.h"', '"ctl/ctl_message.h": standins/vdi/ stands below'),
    ("standins/smo/sim/tsql.cpp", '"qkclient/dirrec/dirrec.h"', "standins/smo/ stands below the library"),
    ("standins/smo/abi.cpp", '"peers/common/standin_common.h"', "standins/smo/ includes peers/common/"),
    ("standins/win/wmi.cpp", "<peers/engine/qktar_ctl.h>", "standins/win/ includes peers/engine/"),
    ("standins/win/shell.cpp", '"../../peers/engine/qktar_ctl.h"', "climbs out of its folder"),
    ("standins/win/com.cpp", '"standins/smo/sim/estate.h"', "includes standins/smo/, which is not its own"),
    # No layer of the library, nor the plug-in, nor the test support includes a peer.
    ("qkclient/base/handle.cpp", '"peers/common/standin_common.h"', "peers/common/ stands above the whole library"),
    ("qkclient/dirrec/walk.cpp", "<peers/agent/agent_peer.h>", "peers/agent/ stands above the whole library"),
    ("qkclient/ctl/ctl_queue.cpp", '"../../peers/mcs/mcs_server.h"', "climbs out of its folder"),
    ("sqlplugin/sql/sqlcommand.cpp", '"peers/engine/qktar_ctl.h"', "peers/engine/ stands above the plug-in"),
    ("tests/support/scratch_folder.h", '"peers/common/standin_common.h"', "tests/support/ includes peers/common/"),
    # A peer includes only the peers below it, and no stand-in.
    ("peers/engine/qktar_main.cpp", '"peers/agent/agent_peer.h"', "peers/engine/ includes peers/agent/"),
    ("peers/common/fault_plan.cpp", '"peers/mcs/mcs_server.h"', "peers/common/ includes peers/mcs/"),
    ("peers/mcs/mcs_policy.cpp", '"../engine/qktar_ctl.h"', "climbs out of its folder"),
    ("peers/agent/qkagent_main.cpp", '"standins/win/registry.h"', "peers/agent/ includes standins/win/"),
]

# (file added, what the check must name): a folder out of its place.
MISPLACED = [
    ("standins/engine/qktar_late.cpp", "standins/engine/ is a peer program: its place is peers/engine/"),
    ("standins/common/exits.h", "standins/common/ is a peer program: its place is peers/common/"),
    ("standins/cluster/clusapi.cpp", "standins/cluster/ has no place among the stand-ins (STANDIN_HEADERS)"),
    ("peers/store/local_store.cpp", "peers/store/ has no place among the peers (PEERS)"),
]


class CheckLayersTest(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="check_layers_test.")
        self.addCleanup(scratch.cleanup)
        self.top = scratch.name
        os.makedirs(os.path.join(self.top, "scripts"))
        shutil.copy(os.path.join(HERE, "check_layers.py"), os.path.join(self.top, "scripts"))
        self.write("qkclient/CMakeLists.txt", LAYERS_CMAKE)
        for path, names in GOOD.items():
            self.write(path, "".join(f"#include {name}\n" for name in names))

    def write(self, path, text):
        full = os.path.join(self.top, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)

    def run_program(self):
        run = subprocess.run([sys.executable, os.path.join(self.top, "scripts", "check_layers.py")],
                             capture_output=True, text=True)
        return run.returncode, run.stdout

    def check(self):
        """The check's main() in this process (a fresh copy of its globals each time): the cases
        need no interpreter of their own each."""
        out = io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
            status = runpy.run_path(os.path.join(self.top, "scripts", "check_layers.py"), run_name="check")["main"]()
        return status, out.getvalue()

    def test_a_tree_that_keeps_the_rules_passes(self):
        status, out = self.run_program()
        self.assertEqual((status, out), (0, "check_layers: every include and library points down the layer order\n"))

    def test_the_program_fails_on_a_broken_include(self):
        self.write("qkclient/ctl/ctl_queue.cpp", '#include "peers/mcs/mcs_server.h"\n')
        status, out = self.run_program()
        self.assertEqual(status, 1, out)
        self.assertIn("qkclient/ctl/ctl_queue.cpp:1: ", out)

    def test_an_include_that_breaks_a_rule_fails_naming_its_line(self):
        for path, name, message in BROKEN:
            with self.subTest(path=path, include=name):
                # The include comes second, after one that keeps the rules, so its line number shows.
                self.write(path, f"#include <vector>\n#include {name}\n")
                status, out = self.check()
                os.remove(os.path.join(self.top, path))
                self.assertEqual(status, 1, out)
                self.assertEqual(len(out.splitlines()), 1, out)
                self.assertIn(f"{path}:2: ", out)
                self.assertIn(message, out)

    def test_a_folder_out_of_its_place_fails(self):
        for path, message in MISPLACED:
            with self.subTest(path=path):
                self.write(path, "")
                status, out = self.check()
                shutil.rmtree(os.path.join(self.top, os.path.dirname(path)))
                self.assertEqual(status, 1, out)
                self.assertEqual(out, message + "\n")


if __name__ == "__main__":
    unittest.main()
