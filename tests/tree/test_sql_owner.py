"""The program's SQL text lives only in the secure service's row stores
(src/secure_service/store/); the count that says so names a
planted statement outside them by file, in each form a literal takes, and
leaves tests, fuzz targets and test support alone."""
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


# (the planted file under src/, the text it holds, whether the count must
# name it).
CASES = [
    ("secure_service/inbox/incoming_dispatcher.cpp",
     'constexpr std::string_view k = "DELETE FROM secure_quarantine WHERE id=?";', True),
    ("secure_service/contacts/contact_answers.h", '    "SELECT username FROM local_contacts WHERE peer_user_id=?"',
     True),
    ("secure_service/desktop_api/group_actions.cpp", 'execute(db, "UPDATE local_groups SET name=? WHERE group_id=?");',
     True),
    ("secure_service/messaging/local_history.cpp", '"WITH RECURSIVE n(i) AS (SELECT 1) SELECT i FROM n"', True),
    # The forms a statement takes besides one plain literal.
    ("secure_service/inbox/raw.cpp", 'const std::string_view k = R"sql(\n  DELETE FROM secure_quarantine\n)sql";', True),
    ("secure_service/inbox/plus.cpp", 'auto q = std::string("delete") + " from secure_quarantine";',
     True),
    ("secure_service/inbox/adjacent.cpp", 'const char* k = "delete"\n    " from secure_quarantine";', True),
    ("secure_service/inbox/values.cpp", 'auto q = "delete from " + table + " where id=" + std::to_string(id);', True),
    ("secure_service/inbox/escaped.cpp", '"UPDATE\\tlocal_groups SET name=?"', True),
    ("secure_service/inbox/lower.cpp", '"delete from secure_quarantine where id=?"', True),
    ("secure_service/inbox/mixed.cpp", 'u8"Select username From local_contacts"', True),
    ("secure_service/inbox/create.cpp", '"CREATE TABLE IF NOT EXISTS kept(x)"', True),
    ("secure_service/inbox/pragma.cpp", '"PRAGMA foreign_keys=ON"', True),
    ("secure_service/inbox/lower_pragma.cpp", '"pragma journal_mode = wal"', True),
    ("secure_service/inbox/macro.cpp", '#define SQL(text) #text\nexecute(db, SQL(DELETE FROM secure_quarantine));', True),
    ("secure_service/inbox/defined.cpp", '#define FORGET_ALL "DELETE" \\\n  " FROM secure_quarantine"', True),
    ("secure_service/inbox/statements.inc", '"INSERT INTO secure_quarantine(id) VALUES(?)"', True),
    ("lib/commands/commands.cpp", '"DELETE FROM secure_quarantine"', True),
    ("lumerk_service/network_service.cpp", '"SELECT 1"', True),
    ("secure_service/accounts/session/session.cpp", '"SELECT value FROM local_meta WHERE key=?"', True),
    ("secure_service/state/service_state.cpp", '"UPDATE local_meta SET value=? WHERE key=?"', True),
    ("secure_service/store/message_rows.cpp", '"DELETE FROM secure_messages WHERE seq=?"', False),
    ("secure_service/store/queries.inc", 'R"(delete from secure_messages)"', False),
    ("secure_service/inbox/tests/incoming_dispatcher_test.cpp", '"DELETE FROM secure_quarantine"', False),
    ("secure_service/inbox/fuzz/incoming_dispatcher.cpp", '"DELETE FROM secure_quarantine"', False),
    ("secure_service/groups/tests/testing/helper.cpp", '"SELECT 1"', False),
    ("lib/tests/commands_test.cpp", '"delete from secure_quarantine"', False),
    # Look-alikes: a comment, sentences and words that begin with a verb.
    ("secure_service/contacts/buddy_list.cpp", '// SELECT the row, then "update it"', False),
    ("secure_service/contacts/sentences.cpp",
     '{"Select a contact from the list first.", "Delete this contact?", "end", "With a friend: ", '
     '"replace the file", "Begin again", "alter ego"}', False),
    ("secure_service/contacts/quoted.cpp", "char q = '\"'; auto s = \"x\" /* DELETE FROM t */;", False),
]


@pytest.mark.parametrize("where,text,named", CASES, ids=[c[0] for c in CASES])
def test_a_planted_statement_outside_the_row_stores_is_named(tmp_path, where, text, named):
    planted = tmp_path / "src" / where
    planted.parent.mkdir(parents=True, exist_ok=True)
    planted.write_text("// first line\n" + text + "\n")
    result = run_count(tmp_path)
    if named:
        assert result.returncode == 1, result.stdout
        assert f"   1 src/{where}\n" in result.stdout
    else:
        assert result.returncode == 0, result.stdout
