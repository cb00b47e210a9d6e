"""The program's SQL text lives only in the secure service's row stores
(src/secure_service/store/); the count that says so names a
planted statement outside them by file, in each form a literal takes, as
written or as the preprocessor makes it, and leaves tests, fuzz targets
and test support alone; it names, by file and line, a call outside them of
a generic statement helper too, and a statement run outside them that a
built object holds, by the file and line of the code that runs it."""
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
COUNT = ROOT / "scripts" / "sql-statements"
BUILD = Path(os.environ.get("LUMERK_BUILD_DIR", ROOT / "build" / "test"))


def run_count(root: Path, build: Path | None = None) -> subprocess.CompletedProcess:
    build = build if build is not None else root / "build"
    return subprocess.run([sys.executable, str(COUNT), "--outside", str(root), str(build)], capture_output=True,
                          text=True)


def plant_and_count(root: Path, where: str, text: str) -> subprocess.CompletedProcess:
    """The count over a tree of one file, src/`where`, holding `text` on its
    second line."""
    planted = root / "src" / where
    planted.parent.mkdir(parents=True, exist_ok=True)
    planted.write_text("// first line\n" + text + "\n")
    return run_count(root)


def test_the_tree_has_no_statement_outside_the_row_stores():
    result = run_count(ROOT, BUILD)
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
    # Read as the compiler reads it: after a leading SQL comment, spliced by
    # a backslash at a line's end, built up with `+=` or `.append(`, made by
    # a stringizing macro two levels deep or joined with a macro's literal.
    ("secure_service/inbox/commented.cpp", '"-- the held ones\\n  delete from secure_quarantine"', True),
    ("secure_service/inbox/block_commented.cpp", '"/* held */ delete from secure_quarantine"', True),
    ("secure_service/inbox/spliced.cpp", '"dele\\\nte from secure_quarantine"', True),
    ("secure_service/inbox/added.cpp", 'std::string q = "delete";\nq += " from secure_quarantine";', True),
    ("secure_service/inbox/appended.cpp", 'std::string q{"delete"};\nq.append(" from secure_quarantine");', True),
    ("secure_service/inbox/two_levels.cpp",
     '#define STR(x) #x\n#define XSTR(x) STR(x)\nauto q = XSTR(delete from secure_quarantine);', True),
    ("secure_service/inbox/joined_macro.cpp",
     '#define HELD " from secure_quarantine"\nauto q = "delete" HELD;', True),
    # Look-alikes built up: a sentence, another name's part.
    ("secure_service/contacts/built.cpp",
     'std::string q = "delete";\nstd::string r = " from secure_quarantine";\nr += "!"; q += " this contact?";',
     False),
]


@pytest.mark.parametrize("where,text,named", CASES, ids=[c[0] for c in CASES])
def test_a_planted_statement_outside_the_row_stores_is_named(tmp_path, where, text, named):
    result = plant_and_count(tmp_path, where, text)
    if named:
        assert result.returncode == 1, f"the count does not name src/{where}:\n{result.stdout}"
        assert f"   1 src/{where}\n" in result.stdout
    else:
        assert result.returncode == 0, f"the count names what is no statement outside the row stores:\n{result.stdout}"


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


# (the file planted under src/, its text, whether the count must name it): a
# file of SQL the program reads at run time is SQL text too.
TEXT_FILE_CASES = [
    ("secure_service/history/schema.sql", "-- the quarantine\nCREATE TABLE secure_quarantine(id INTEGER);\n", True),
    ("app/setup/forget.sql", "delete from secure_quarantine where id = 1", True),
    ("secure_service/store/schema.sql", "CREATE TABLE secure_quarantine(id INTEGER);\n", False),
    ("app/setup/notes.txt", "Choose the account, then press Remove.\n", False),
]


@pytest.mark.parametrize("where,text,named", TEXT_FILE_CASES, ids=[c[0] for c in TEXT_FILE_CASES])
def test_a_statement_in_a_text_file_outside_the_row_stores_is_named(tmp_path, where, text, named):
    planted = tmp_path / "src" / where
    planted.parent.mkdir(parents=True)
    planted.write_text(text)
    result = run_count(tmp_path)
    if named:
        assert result.returncode == 1, result.stdout
        assert f"   1 src/{where}\n" in result.stdout, result.stdout
    else:
        assert result.returncode == 0, result.stdout
        assert result.stdout == "   0 statements in 0 files across 0 folders\n", result.stdout


# (the files planted under src/, the file the count must name or None): a
# statement a header's macro makes, named at the file that uses it.
HEADER_CASES = [
    ({"secure_service/inbox/sql_text.h": "#pragma once\n#define SQL(x) #x\n",
      "secure_service/inbox/forget.cpp": '#include "src/secure_service/inbox/sql_text.h"\n'
                                          'auto q = SQL(delete from secure_quarantine);\n'},
     "secure_service/inbox/forget.cpp"),
    ({"secure_service/store/held_rows.h": '#pragma once\n#define FORGET_HELD "delete from secure_quarantine"\n',
      "secure_service/inbox/forget.cpp": '#include "src/secure_service/store/held_rows.h"\nauto q = FORGET_HELD;\n'},
     "secure_service/inbox/forget.cpp"),
    # Used only inside the row stores, the header's statement is theirs.
    ({"secure_service/store/held_rows.h": '#pragma once\n#define FORGET_HELD "delete from secure_quarantine"\n',
      "secure_service/store/forget.cpp": '#include "src/secure_service/store/held_rows.h"\nauto q = FORGET_HELD;\n',
      "secure_service/inbox/forget.cpp": '#include "src/secure_service/store/held_rows.h"\nint n = 1;\n'},
     None),
]


@pytest.mark.parametrize("files,named", HEADER_CASES, ids=[c[1] or "inside" for c in HEADER_CASES])
def test_a_statement_a_header_macro_makes_is_named_where_it_is_used(tmp_path, files, named):
    for where, text in files.items():
        (tmp_path / "src" / where).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / "src" / where).write_text(text)
    result = run_count(tmp_path)
    if named:
        assert result.returncode == 1, f"the count does not name src/{named}:\n{result.stdout}"
        assert f"   1 src/{named}\n" in result.stdout, result.stdout
    else:
        assert result.returncode == 0, f"the count names a row store's own statement:\n{result.stdout}"


def compiled_tree(root: Path, files: dict, batch=(), optimisation="-Og") -> Path:
    """A build of the planted files under src/, each compiled alone to an
    object with line tables as the test build compiles (the tree's own kv
    database headers reached), or the ones of `batch` together in one unity
    batch; its compile_commands.json names them. Returns the build."""
    build = root / "build"
    build.mkdir()
    for where, text in files.items():
        (root / "src" / where).parent.mkdir(parents=True, exist_ok=True)
        (root / "src" / where).write_text(text)
    units = [root / "src" / w for w in files if w.endswith(".cpp") and w not in batch]
    if batch:
        unit = build / "src" / "planted_unity" / "batch_0.cpp"
        unit.parent.mkdir(parents=True)
        unit.write_text("".join(f'#include "src/{w}"\n' for w in batch))
        units.append(unit)
    entries = []
    for k, unit in enumerate(units):
        command = [shutil.which("c++") or "c++", "-std=c++20", optimisation, "-g1", "-I", str(root), "-I", str(ROOT), "-c",
                   "-o", f"obj{k}.o", str(unit)]
        done = subprocess.run(command, cwd=build, capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        entries.append({"directory": str(build), "command": " ".join(command), "file": str(unit)})
    (build / "compile_commands.json").write_text(json.dumps(entries))
    return build


KV = '#include <sqlite3.h>\n#include "kv_database/connection.h"\n'
# (the planted files, the ones compiled as one batch or the optimisation
# when it is not the test build's, the lines the count must print,
# FILE:LINE: NAME).
RUN_CASES = [
    ({"secure_service/inbox/held.cpp": KV + "void f(sqlite3_stmt* s) { (void)sqlite3_step(s); }\n"}, (),
     ["src/secure_service/inbox/held.cpp:3: sqlite3_step"]),
    ({"secure_service/inbox/held.cpp": KV + "int f(sqlite3* d) {\n  return sqlite3_exec(d, nullptr, nullptr, "
                                            "nullptr, nullptr);\n}\n"}, (),
     ["src/secure_service/inbox/held.cpp:4: sqlite3_exec"]),
    ({"app/commands/held.cpp": KV + "void f(lumerk::Connection& c, std::string_view q) {\n"
                                    "  (void)c.prepare_cached(q);\n}\n"}, (),
     ["src/app/commands/held.cpp:4: lumerk::Connection::prepare_cached"]),
    ({"secure_service/state/held.cpp": KV + "void f(lumerk::Connection& c, std::string_view q) { (void)c.execute(q); }\n"},
     (), ["src/secure_service/state/held.cpp:3: lumerk::Connection::execute"]),
    # The address taken instead of a call; a runner the kv header inlines,
    # placed at the function it was inlined into; a call from a lambda.
    ({"secure_service/inbox/held.cpp": KV + "auto run = &sqlite3_exec;\nvoid* f() { return (void*)&sqlite3_prepare_v2; }\n"},
     (), ["src/secure_service/inbox/held.cpp:4: sqlite3_prepare_v2"]),
    ({"secure_service/inbox/held.cpp": KV + "void f(lumerk::Connection& c) {\n  (void)c.pragma_update(\"a\", \"b\");\n}\n"},
     (), ["src/secure_service/inbox/held.cpp:4: lumerk::Connection::pragma_update"]),
    ({"secure_service/inbox/held.cpp": KV + "void f(lumerk::Connection& c) {\n  (void)c.pragma_update(\"a\", \"b\");\n}\n"},
     "-O2", ["src/secure_service/inbox/held.cpp:3: lumerk::Connection::execute_ignoring_rows"]),
    ({"secure_service/inbox/held.cpp": KV + "auto f(lumerk::CachedStatement& s) {\n"
                                            "  return [&] { return s.step(); }();\n}\n"}, (),
     ["src/secure_service/inbox/held.cpp:4: lumerk::CachedStatement::step"]),
    # One unity batch of a row store's file and another folder's: each call
    # is placed at its own file; a row store's header's inline function
    # runs its statement wherever it is used, another folder's header's
    # does not even inside a row store's file.
    ({"secure_service/store/held_rows.cpp": KV + "void g(sqlite3_stmt* s) { (void)sqlite3_step(s); }\n",
      "secure_service/inbox/held.cpp": KV + "void f(sqlite3_stmt* s) {\n  (void)sqlite3_reset(s);\n}\n"},
     ("secure_service/store/held_rows.cpp", "secure_service/inbox/held.cpp"),
     ["src/secure_service/inbox/held.cpp:4: sqlite3_reset"]),
    ({"secure_service/store/held_rows.h": KV + "inline int forget(sqlite3_stmt* s) { return sqlite3_step(s); }\n",
      "secure_service/inbox/held.cpp": '#include "src/secure_service/store/held_rows.h"\n'
                                       "int f(sqlite3_stmt* s) { return forget(s); }\n"}, (), []),
    ({"secure_service/inbox/held.h": KV + "inline int forget(sqlite3_stmt* s) {\n  return sqlite3_finalize(s);\n}\n",
      "secure_service/store/held_rows.cpp": '#include "src/secure_service/inbox/held.h"\n'
                                            "int f(sqlite3_stmt* s) { return forget(s); }\n"}, (),
     ["src/secure_service/inbox/held.h:4: sqlite3_finalize"]),
    # Every other SQLite call, and every statement entry of the kv
    # database, its connection's and its `detail`'s alike.
    ({"secure_service/inbox/held.cpp": KV + "int f(sqlite3_blob* b) {\n  return sqlite3_blob_write(b, \"x\", 1, 0);\n}\n"},
     (), ["src/secure_service/inbox/held.cpp:4: sqlite3_blob_write"]),
    ({"secure_service/inbox/held.cpp": KV + "int f(sqlite3_backup* b) { return sqlite3_backup_step(b, -1); }\n"}, (),
     ["src/secure_service/inbox/held.cpp:3: sqlite3_backup_step"]),
    ({"secure_service/history/held.cpp": KV + '#include "kv_database/database_inner.h"\n'
                                              "auto f(lumerk::Connection& c, const lumerk::TableStatements& t) {\n"
                                              '  return lumerk::detail::read_control_u32(c, t, "k", 0);\n}\n'}, (),
     ["src/secure_service/history/held.cpp:5: lumerk::detail::read_control_u32"]),
    # What is left alone: reading a row's column, a test's own statements.
    ({"secure_service/history/held.cpp": KV + "int f(sqlite3_stmt* s) { return sqlite3_column_type(s, 0); }\n"}, (),
     []),
    ({"secure_service/delivery/held.cpp": KV + "bool f(lumerk::Connection& c) { return c.in_transaction(); }\n"}, (),
     []),
    ({"secure_service/inbox/tests/held_test.cpp": KV + "void f(sqlite3_stmt* s) { (void)sqlite3_step(s); }\n"}, (),
     []),
]


@pytest.mark.parametrize("files,batch,named", RUN_CASES, ids=[f"{i}:{(c[2] or ['none'])[0]}"
                                                              for i, c in enumerate(RUN_CASES)])
def test_a_statement_run_outside_the_row_stores_is_named_from_the_objects(tmp_path, files, batch, named):
    build = compiled_tree(tmp_path, files, *((batch,) if isinstance(batch, tuple) else ((), batch)))
    result = run_count(tmp_path, build)
    found = [line.split(", a statement run", 1)[0] for line in result.stdout.splitlines()
             if line.endswith(", a statement run outside the row stores (in the built objects)")]
    assert found == named, f"the statements run outside the row stores, as named:\n{result.stdout}"
    assert result.returncode == (1 if named else 0), result.stdout
