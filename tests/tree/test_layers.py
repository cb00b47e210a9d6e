"""The secure service's folders include only their own layer and the ones
below it, and the record formats nothing of the program's lib/; the check
that says so names a planted include that runs the wrong way by file and
line."""
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
CHECK = ROOT / "scripts" / "check-layers"


def run_check(root: Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True)


def test_the_tree_includes_only_downwards():
    result = run_check(ROOT)
    assert result.returncode == 0, result.stdout + result.stderr


# (the planted file, the line it holds, the message when the check must name
# it, or None when the include is allowed).
CASES = [
    ("delivery/peer_delivery.cpp", '#include "src/secure_service/conversations/group_delivery.h"',
     "delivery includes src/secure_service/conversations/group_delivery.h, a layer above it"),
    ("messaging/peer_trust.cpp", '#include "src/secure_service/inbox/incoming_dispatcher.h"',
     "messaging includes src/secure_service/inbox/incoming_dispatcher.h, a layer above it"),
    ("groups/group_actions.cpp", '#include "src/secure_service/desktop_api/desktop_api.h"',
     "groups includes src/secure_service/desktop_api/desktop_api.h, a layer above it"),
    ("formats/rendezvous_record.cpp", '#include "src/lib/app_config.h"',
     "the record formats include src/lib/app_config.h"),
    ("sideways/thing.cpp", '#include "src/secure_service/formats/text.h"', "sideways or formats is in no layer"),
    ("inbox/incoming_dispatcher.cpp", '#include "src/secure_service/conversations/group_views.h"', None),
    ("crypto/backup_key.cpp", '#include "src/secure_service/formats/text.h"', None),
    ("accounts/session/session.cpp", '#include "src/lib/app_config.h"', None),
    ("messaging/tests/peer_trust_test.cpp", '#include "src/secure_service/inbox/incoming_dispatcher.h"', None),
    ("desktop_api/fuzz/arguments.cpp", '#include "src/secure_service/desktop_api/arguments.h"', None),
]


@pytest.mark.parametrize("where,line,message", CASES, ids=[c[0] for c in CASES])
def test_a_planted_include_is_named_by_file_and_line(tmp_path, where, line, message):
    planted = tmp_path / "src" / "secure_service" / where
    planted.parent.mkdir(parents=True)
    planted.write_text("// first line\n" + line + "\n")
    result = run_check(tmp_path)
    if message is None:
        assert result.returncode == 0, result.stdout
    else:
        assert result.returncode == 1
        assert f"src/secure_service/{where}:2: {message}" in result.stdout
