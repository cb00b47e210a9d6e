"""The program's SQL text lives only in the secure service's row stores
(src/secure_service/store/); the count that says so names a
planted statement outside them by file, in each form a literal takes, and
leaves tests, fuzz targets and test support alone; it names, by file and
line, a call outside them of a generic statement helper too."""
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
COUNT = ROOT / "scripts" / "sql-statements"


def run_count(root: Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(COUNT), "--outside", str(root)], capture_output=True, text=True)


def plant_and_count(root: Path, where: str, text: str) -> subprocess.CompletedProcess:
    """The count over a tree of one file, src/`where`, holding `text` on its
    second line."""
    planted = root / "src" / where
    planted.parent.mkdir(parents=True, exist_ok=True)
    planted.write_text("// first line\n" + text + "\n")
    return run_count(root)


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
    ("secure_service/history/local_history.cpp", '"WITH RECURSIVE n(i) AS (SELECT 1) SELECT i FROM n"', True),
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
    ("app/commands/commands.cpp", '"DELETE FROM secure_quarantine"', True),
    ("lumerk_service/network_service.cpp", '"SELECT 1"', True),
    ("secure_service/accounts/session/session.cpp", '"SELECT value FROM local_meta WHERE key=?"', True),
    ("secure_service/state/service_state.cpp", '"UPDATE local_meta SET value=? WHERE key=?"', True),
    ("secure_service/store/message_rows.cpp", '"DELETE FROM secure_messages WHERE seq=?"', False),
    ("secure_service/store/queries.inc", 'R"(delete from secure_messages)"', False),
    ("secure_service/inbox/tests/incoming_dispatcher_test.cpp", '"DELETE FROM secure_quarantine"', False),
    ("secure_service/inbox/fuzz/incoming_dispatcher.cpp", '"DELETE FROM secure_quarantine"', False),
    ("secure_service/groups/tests/testing/helper.cpp", '"SELECT 1"', False),
    ("app/tests/commands_test.cpp", '"delete from secure_quarantine"', False),
    # Look-alikes: a comment, sentences and words that begin with a verb.
    ("secure_service/contacts/buddy_list.cpp", '// SELECT the row, then "update it"', False),
    ("secure_service/contacts/sentences.cpp",
     '{"Select a contact from the list first.", "Delete this contact?", "end", "With a friend: ", '
     '"replace the file", "Begin again", "alter ego"}', False),
    ("secure_service/contacts/quoted.cpp", "char q = '\"'; auto s = \"x\" /* DELETE FROM t */;", False),
]


@pytest.mark.parametrize("where,text,named", CASES, ids=[c[0] for c in CASES])
def test_a_planted_statement_outside_the_row_stores_is_named(tmp_path, where, text, named):
    result = plant_and_count(tmp_path, where, text)
    if named:
        assert result.returncode == 1, result.stdout
        assert f"   1 src/{where}\n" in result.stdout
    else:
        assert result.returncode == 0, result.stdout


# (the planted file under src/, the code it holds, the helper the check must
# name on the planted line, or None).
HELPER_CASES = [
    ("secure_service/inbox/incoming_dispatcher.cpp", "auto n = execute_cached(db, kForget, {id});", "execute_cached"),
    ("secure_service/backup/restore_identity_backup.cpp", "auto s = prepare_cached_statement(c, sql);",
     "prepare_cached_statement"),
    ("secure_service/history/local_history.cpp", "if (auto b = bind_row_query(*s, values); !b) return;",
     "bind_row_query"),
    ("secure_service/contacts/roster.cpp", "auto n = queries::query_integer(*db, kCount, {a});", "query_integer"),
    ("secure_service/groups/local_groups.cpp", "auto r = query_row(db, kGroup, {a, g}, queries::text_row);",
     "query_row"),
    ("secure_service/contacts/buddy_list.cpp", "return for_each_row<ReadRow>(db, kRoster, {a}, texts, read);",
     "for_each_row"),
    ("app/start/run_app.cpp", "(void)execute_batch(*connection, kSchema);", "execute_batch"),
    ("secure_service/state/service_state.cpp", "auto next = query_next_row ;", "query_next_row"),
    # The row stores, tests, fuzz targets and test support may.
    ("secure_service/store/contact_rows.cpp", "return execute_cached(db, kRemove, {a, p});", None),
    ("secure_service/contacts/tests/buddy_list_test.cpp", "queries::query_text(*db_, kNames, {});", None),
    ("secure_service/inbox/fuzz/incoming_dispatcher.cpp", "queries::query_integer(*db, sql, values);", None),
    ("secure_service/testing/signed_in_history.h", "queries::query_integer(*db, sql, values);", None),
    # What a service keeps: its transactions and the columns of a handed row;
    # a helper's name in a comment, a text or inside a longer name.
    ("secure_service/delivery/delivery_state.cpp",
     "auto t = begin_deferred_transaction(c); auto seq = read_integer(s, 0); (void)commit_transaction(std::move(*t));",
     None),
    ("secure_service/contacts/roster.cpp", '// runs execute_cached(...) through the row store\nauto k = "query_row";',
     None),
    ("secure_service/contacts/roster.cpp", "auto n = my_query_row(x) + query_rows(y) + execute_cached_twice(z);",
     None),
]


@pytest.mark.parametrize("where,text,named", HELPER_CASES, ids=[f"{c[0]}:{c[2]}" for c in HELPER_CASES])
def test_a_generic_statement_helper_called_outside_the_row_stores_is_named(tmp_path, where, text, named):
    result = plant_and_count(tmp_path, where, text)
    if named:
        assert result.returncode == 1, result.stdout
        assert f"src/{where}:2: {named}\n" in result.stdout, result.stdout
    else:
        assert result.returncode == 0, result.stdout
        assert result.stdout == "   0 statements in 0 files across 0 folders\n", result.stdout
