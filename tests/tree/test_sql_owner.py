"""The secure service's SQL text lives only in its row stores
(src/secure_service/store/); the count that says so names a
planted statement outside them by file, and leaves tests, fuzz targets and
test support alone."""
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
COUNT = ROOT / "scripts" / "sql-statements"


def run_count(root: Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(COUNT), "--outside", str(root)], capture_output=True, text=True)


def test_the_tree_has_no_statement_outside_the_row_stores():
    result = run_count(ROOT)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.strip() == "0 statements in 0 files across 0 folders"


# (the planted file under src/secure_service/, the line it holds, whether
# the count must name it).
CASES = [
    ("inbox/incoming_dispatcher.cpp", 'constexpr std::string_view k = "DELETE FROM secure_quarantine WHERE id=?";',
     True),
    ("contacts/contact_answers.h", '    "SELECT username FROM local_contacts WHERE peer_user_id=?"', True),
    ("desktop_api/group_actions.cpp", 'execute(db, "UPDATE local_groups SET name=? WHERE group_id=?");', True),
    ("messaging/local_history.cpp", '"WITH RECURSIVE n(i) AS (SELECT 1) SELECT i FROM n"', True),
    ("accounts/session/session.cpp", '"SELECT value FROM local_meta WHERE key=?"', True),
    ("state/service_state.cpp", '"UPDATE local_meta SET value=? WHERE key=?"', True),
    ("store/message_rows.cpp", '"DELETE FROM secure_messages WHERE seq=?"', False),
    ("inbox/tests/incoming_dispatcher_test.cpp", '"DELETE FROM secure_quarantine"', False),
    ("inbox/fuzz/incoming_dispatcher.cpp", '"DELETE FROM secure_quarantine"', False),
    ("groups/tests/testing/helper.cpp", '"SELECT 1"', False),
    ("contacts/buddy_list.cpp", '// SELECT the row, then "update it"', False),
]


@pytest.mark.parametrize("where,line,named", CASES, ids=[c[0] for c in CASES])
def test_a_planted_statement_outside_the_row_stores_is_named(tmp_path, where, line, named):
    planted = tmp_path / "src" / "secure_service" / where
    planted.parent.mkdir(parents=True, exist_ok=True)
    planted.write_text("// first line\n" + line + "\n")
    result = run_count(tmp_path)
    if named:
        assert result.returncode == 1, result.stdout
        assert f"   1 src/secure_service/{where}\n" in result.stdout
    else:
        assert result.returncode == 0, result.stdout
