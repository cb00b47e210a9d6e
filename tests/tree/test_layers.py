"""The folders of src/ include only their own layer and the ones below it
(nothing below lib/ includes lib/, the desktop shell no other folder); the
check that says so names a planted include that runs the wrong way by file
and line."""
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
    ("secure_service/delivery/peer_delivery.cpp", '#include "src/secure_service/conversations/recipients.h"',
     "delivery includes src/secure_service/conversations/recipients.h, a layer above it"),
    ("secure_service/messaging/peer_trust.cpp", '#include "src/secure_service/inbox/incoming_dispatcher.h"',
     "messaging includes src/secure_service/inbox/incoming_dispatcher.h, a layer above it"),
    ("secure_service/groups/group_actions.cpp", '#include "src/secure_service/desktop_api/desktop_api.h"',
     "groups includes src/secure_service/desktop_api/desktop_api.h, a layer above it"),
    ("secure_service/formats/rendezvous_record.cpp", '#include "src/lib/app_config.h"',
     "formats includes src/lib/app_config.h, a layer above it"),
    ("secure_service/formats/wire_sealing.h", '#include "src/secure_service/accounts/session/session_types.h"',
     "formats includes src/secure_service/accounts/session/session_types.h, a layer above it"),
    ("secure_service/crypto/backup_key.cpp", '#include "src/secure_service/formats/text.h"',
     "crypto includes src/secure_service/formats/text.h, a layer above it"),
    ("secure_service/accounts/session/session.cpp", '#include "src/lib/app_config.h"',
     "accounts includes src/lib/app_config.h, a layer above it"),
    ("secure_service/accounts/session/session.cpp", '#include "src/lumerk_service/network_service.h"',
     "accounts includes src/lumerk_service/network_service.h, a layer above it"),
    ("lumerk_service/stop_network.cpp", '#include "src/secure_service/delivery/peer_delivery.h"',
     "lumerk_service includes src/secure_service/delivery/peer_delivery.h, a layer above it"),
    ("secure_service/desktop_api/desktop_api.cpp", '#include "src/lib/commands/commands.h"',
     "desktop_api includes src/lib/commands/commands.h, a layer above it"),
    ("lib/setup/network_callbacks.cpp", '#include "src/lib/app/app.h"',
     "lib includes src/lib/app/app.h, a layer above it"),
    ("lib/network_tasks/network_tasks.cpp", '#include "src/desktop_shell/shell_app.h"',
     "lib includes src/desktop_shell/shell_app.h, which only lib/app and above may include"),
    ("desktop_shell/tray.cpp", '#include "src/lib/app_config.h"',
     "desktop_shell includes src/lib/app_config.h, outside its own folder"),
    ("secure_service/sideways/thing.cpp", '#include "src/secure_service/formats/text.h"',
     "sideways or formats is in no layer"),
    ("secure_service/store/contact_rows.cpp", '#include "src/secure_service/accounts/session/session_types.h"',
     "store includes src/secure_service/accounts/session/session_types.h, a layer above it"),
    ("secure_service/store/history_database.cpp", '#include "src/secure_service/state/service_state.h"',
     "store includes src/secure_service/state/service_state.h, a layer above it"),
    ("secure_service/state/service_state.h", '#include "src/secure_service/inbox/incoming_road.h"',
     "state includes src/secure_service/inbox/incoming_road.h, a layer above it"),
    ("secure_service/inbox/incoming_dispatcher.cpp", '#include "src/secure_service/conversations/group_views.h"', None),
    ("secure_service/state/service_state.h", '#include "src/secure_service/accounts/vault/credential_vault.h"', None),
    ("secure_service/accounts/session/session.cpp", '#include "src/secure_service/state/service_state.h"', None),
    ("secure_service/accounts/session/session_types.h", '#include "src/secure_service/store/identity_rows.h"', None),
    ("secure_service/formats/wire_sealing.cpp", '#include "src/secure_service/crypto/sealing.h"', None),
    ("secure_service/accounts/session/session.cpp", '#include "src/secure_service/formats/text.h"', None),
    ("lumerk_service/stop_network.cpp", '#include "src/secure_service/accounts/session/session.h"', None),
    ("secure_service/delivery/peer_delivery.cpp", '#include "src/lumerk_service/network_service.h"', None),
    ("lib/commands/commands.cpp", '#include "src/lib/app/app.h"', None),
    ("lib/app/run_app.cpp", '#include "src/desktop_shell/shell_app.h"', None),
    ("main.cpp", '#include "src/lib/app/app.h"', None),
    ("secure_service/messaging/tests/peer_trust_test.cpp", '#include "src/secure_service/inbox/incoming_dispatcher.h"',
     None),
    ("secure_service/desktop_api/fuzz/arguments.cpp", '#include "src/secure_service/desktop_api/arguments.h"', None),
    ("lumerk_service/testing/device_world.cpp", '#include "src/lib/app_config.h"', None),
]


@pytest.mark.parametrize("where,line,message", CASES, ids=[c[0] for c in CASES])
def test_a_planted_include_is_named_by_file_and_line(tmp_path, where, line, message):
    planted = tmp_path / "src" / where
    planted.parent.mkdir(parents=True, exist_ok=True)
    planted.write_text("// first line\n" + line + "\n")
    result = run_check(tmp_path)
    if message is None:
        assert result.returncode == 0, result.stdout
    else:
        assert result.returncode == 1
        assert f"src/{where}:2: {message}" in result.stdout
