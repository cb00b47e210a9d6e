"""The folders of src/ include only their own layer and the ones below it
(nothing below app/ includes app/, the desktop shell no other folder), and
so do the network core's, but for its listed two-way pairs; the check that
says so names a planted include that runs the wrong way by file and line, a
new two-way pair and a listed one that grew."""
import shutil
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
    ("secure_service/trust/peer_trust.cpp", '#include "src/secure_service/inbox/incoming_dispatcher.h"',
     "trust includes src/secure_service/inbox/incoming_dispatcher.h, a layer above it"),
    ("secure_service/groups/group_actions.cpp", '#include "src/secure_service/desktop_api/desktop_api.h"',
     "groups includes src/secure_service/desktop_api/desktop_api.h, a layer above it"),
    ("secure_service/formats/rendezvous_record.cpp", '#include "src/app/app_config.h"',
     "formats includes src/app/app_config.h, a layer above it"),
    ("secure_service/formats/wire_sealing.h", '#include "src/secure_service/state/session_types.h"',
     "formats includes src/secure_service/state/session_types.h, a layer above it"),
    ("secure_service/crypto/backup_key.cpp", '#include "src/secure_service/formats/text.h"',
     "crypto includes src/secure_service/formats/text.h, a layer above it"),
    ("secure_service/accounts/session/session.cpp", '#include "src/app/app_config.h"',
     "accounts includes src/app/app_config.h, a layer above it"),
    ("secure_service/accounts/session/session.cpp", '#include "src/lumerk_service/network_service.h"',
     "accounts includes src/lumerk_service/network_service.h, a layer above it"),
    ("lumerk_service/stop_network.cpp", '#include "src/secure_service/delivery/peer_delivery.h"',
     "lumerk_service includes src/secure_service/delivery/peer_delivery.h, a layer above it"),
    ("secure_service/desktop_api/desktop_api.cpp", '#include "src/app/commands/commands.h"',
     "desktop_api includes src/app/commands/commands.h, a layer above it"),
    ("app/setup/network_callbacks.cpp", '#include "src/app/windows/windows.h"',
     "app includes src/app/windows/windows.h, a layer above it"),
    ("app/network_tasks/network_tasks.cpp", '#include "src/desktop_shell/shell_app.h"',
     "app includes src/desktop_shell/shell_app.h, which only app/windows and above may include"),
    ("desktop_shell/tray.cpp", '#include "src/app/app_config.h"',
     "desktop_shell includes src/app/app_config.h, outside its own folder"),
    # However the include is spelled, the file the compiler finds for it.
    ("secure_service/contacts/contact_answers.cpp", '#include "../desktop_api/failure_sentences.h"',
     "contacts includes src/secure_service/desktop_api/failure_sentences.h, a layer above it"),
    ("secure_service/contacts/contact_answers.cpp", '#include <src/secure_service/desktop_api/failure_sentences.h>',
     "contacts includes src/secure_service/desktop_api/failure_sentences.h, a layer above it"),
    ("secure_service/formats/text.cpp", ' #  include  "./../../app/./app_config.h"  // the program\'s',
     "formats includes src/app/app_config.h, a layer above it"),
    ("secure_service/delivery/peer_delivery.inc", '#include <src/secure_service/inbox/incoming_dispatcher.h>',
     "delivery includes src/secure_service/inbox/incoming_dispatcher.h, a layer above it"),
    ("app/setup/network_callbacks.cpp", '#include "../windows/windows.h"', "app includes src/app/windows/windows.h, a layer above it"),
    ("secure_service/sideways/thing.cpp", '#include "src/secure_service/formats/text.h"',
     "sideways or formats is in no layer"),
    ("secure_service/store/contact_rows.cpp", '#include "src/secure_service/state/session_types.h"',
     "store includes src/secure_service/state/session_types.h, a layer above it"),
    ("secure_service/store/history_database.cpp", '#include "src/secure_service/state/service_state.h"',
     "store includes src/secure_service/state/service_state.h, a layer above it"),
    ("secure_service/state/service_state.h", '#include "src/secure_service/inbox/incoming_road.h"',
     "state includes src/secure_service/inbox/incoming_road.h, a layer above it"),
    ("secure_service/inbox/incoming_dispatcher.cpp", '#include "src/secure_service/conversations/group_views.h"', None),
    ("secure_service/state/service_state.h", '#include "src/secure_service/accounts/vault/credential_vault.h"',
     "state includes src/secure_service/accounts/vault/credential_vault.h, a layer above it"),
    ("secure_service/accounts/session/session.cpp", '#include "src/secure_service/state/service_state.h"', None),
    ("secure_service/state/session_types.h", '#include "src/secure_service/store/identity_rows.h"', None),
    ("secure_service/formats/wire_sealing.cpp", '#include "src/secure_service/crypto/sealing.h"', None),
    ("secure_service/accounts/session/session.cpp", '#include "src/secure_service/formats/text.h"', None),
    ("lumerk_service/stop_network.cpp", '#include "src/secure_service/accounts/session/session.h"', None),
    ("secure_service/delivery/peer_delivery.cpp", '#include "src/lumerk_service/network_service.h"', None),
    ("app/commands/commands.cpp", '#include "src/app/windows/windows.h"', None),
    ("secure_service/contacts/contact_answers.cpp", '#include "../formats/text.h"', None),
    ("secure_service/contacts/contact_answers.cpp", '#include "contact_answers.h"', None),
    ("secure_service/contacts/contact_answers.cpp", '#include <string>', None),
    ("app/start/run_app.cpp", '#include "src/desktop_shell/shell_app.h"', None),
    ("main.cpp", '#include "src/app/start/app.h"', None),
    ("secure_service/trust/tests/peer_trust_test.cpp", '#include "src/secure_service/inbox/incoming_dispatcher.h"',
     None),
    ("secure_service/desktop_api/fuzz/arguments.cpp", '#include "src/secure_service/desktop_api/arguments.h"', None),
    ("lumerk_service/testing/device_world.cpp", '#include "src/app/app_config.h"', None),
    ("app/start/run_app.cpp", '#include "lumerk_core/rpc_processor/sent_traffic.h"',
     "app/start includes lumerk_core/rpc_processor/sent_traffic.h, inside the network core past its API"),
    ("lumerk_service/network_service.h", '#include "lumerk_core/lumerk_config/config.h"',
     "lumerk_service includes lumerk_core/lumerk_config/config.h, inside the network core past its API"),
    ("lumerk_service/network_service.cpp", '#include <lumerk_core/core_context/core_components.h>',
     "lumerk_service includes lumerk_core/core_context/core_components.h, inside the network core past its API"),
    ("lumerk_service/network_service.cpp", '#include "lumerk_core/lumerk_api/startup.h"', None),
    ("lumerk_service/network_service.h", '#include "lumerk_core/core_types/api_error.h"', None),
    ("secure_service/formats/base64.h", '#include "lumerk_core/crypto/base64url.h"', None),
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
        assert result.returncode == 1, f"{line} passed"
        assert f"src/{where}:2: {message}" in result.stdout, result.stdout


def test_a_quoted_include_is_found_beside_the_including_file_first(tmp_path):
    """A header beside the including file shadows the one along the include
    path of the same name, as in the compiler."""
    shadow = tmp_path / "src" / "secure_service" / "contacts" / "src" / "app" / "app_config.h"
    shadow.parent.mkdir(parents=True)
    shadow.write_text("// a header of contacts' own\n")
    (tmp_path / "src" / "app" / "app_config.h").parent.mkdir(parents=True)
    (tmp_path / "src" / "app" / "app_config.h").write_text("// the program's\n")
    including = tmp_path / "src" / "secure_service" / "contacts" / "contact_answers.cpp"
    including.write_text('#include "src/app/app_config.h"\n')
    result = run_check(tmp_path)
    assert result.returncode == 0, result.stdout
    including.write_text('#include <src/app/app_config.h>\n')
    result = run_check(tmp_path)
    assert result.stdout == ("src/secure_service/contacts/contact_answers.cpp:1: contacts includes "
                             "src/app/app_config.h, a layer above it\n")


# The core's cases are planted in a copy of the tree's own core sources, so
# that its listed pairs are all there: (the planted file under lumerk_core/,
# the line it holds, the line the check must print, or None when it passes).
CORE_CASES = [
    ("logging/planted.cpp", '#include "lumerk_core/test_node/test_node.h"',
     "lumerk_core/logging/planted.cpp:2: logging includes lumerk_core/test_node/test_node.h, a layer above it"),
    ("table_store/planted.cpp", '#include "lumerk_core/routing_table/routing_table.h"',
     "lumerk_core/table_store/planted.cpp:2: table_store includes lumerk_core/routing_table/routing_table.h, "
     "a layer above it, and makes table_store <-> routing_table a two-way pair"),
    ("table_store/planted.h", '#include "../routing_table/routing_table.h"',
     "lumerk_core/table_store/planted.h:2: table_store includes lumerk_core/routing_table/routing_table.h, "
     "a layer above it, and makes table_store <-> routing_table a two-way pair"),
    ("network_manager/planted.cpp", '#include "lumerk_core/routing_table/routing_table.h"',
     "lumerk_core/: the two-way pair network_manager <-> routing_table has grown (17 / 38 files, listed 16 / 38)"),
    ("routing_table/planted.cpp", '#include "lumerk_core/network_manager/network_manager.h"',
     "lumerk_core/: the two-way pair network_manager <-> routing_table has grown (16 / 39 files, listed 16 / 38)"),
    ("core_context/planted.cpp", '#include "lumerk_core/lumerk_api/lumerk_api.h"',
     "lumerk_core/core_context/planted.cpp:2: core_context includes lumerk_core/lumerk_api/lumerk_api.h, "
     "a layer above it, and makes core_context <-> lumerk_api a two-way pair"),
    ("core_types/values/planted.h", '#include "lumerk_core/storage_manager/storage_manager.h"',
     "lumerk_core/core_types/values/planted.h:2: core_types includes lumerk_core/storage_manager/storage_manager.h, "
     "a layer above it, and makes core_types <-> storage_manager a two-way pair"),
    ("sideways/planted.cpp", '#include "lumerk_core/crypto/crypto.h"',
     "lumerk_core/sideways/planted.cpp:2: sideways is in no layer of the core"),
    ("storage_manager/planted.cpp", '#include "lumerk_core/crypto/crypto.h"', None),
    ("crypto/tests/planted_test.cpp", '#include "lumerk_core/storage_manager/storage_manager.h"', None),
]


@pytest.fixture(scope="module")
def core_sources(tmp_path_factory) -> Path:
    copy = tmp_path_factory.mktemp("tree")
    shutil.copytree(ROOT / "lumerk_core", copy / "lumerk_core",
                    ignore=lambda d, names: [n for n in names if not (Path(d, n).is_dir() or n.endswith((".h", ".cpp")))])
    return copy


@pytest.mark.parametrize("where,line,message", CORE_CASES, ids=[c[0] for c in CORE_CASES])
def test_a_planted_core_include_is_named(core_sources, tmp_path, where, line, message):
    shutil.copytree(core_sources / "lumerk_core", tmp_path / "lumerk_core")
    planted = tmp_path / "lumerk_core" / where
    planted.parent.mkdir(parents=True, exist_ok=True)
    planted.write_text("// first line\n" + line + "\n")
    result = run_check(tmp_path)
    if message is None:
        assert result.returncode == 0, result.stdout
    else:
        assert result.returncode == 1, f"{line} passed"
        assert message in result.stdout.splitlines(), result.stdout
