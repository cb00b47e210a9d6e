"""The tree, and the commit messages not read before, name no crypto kind but
LMK0, and the check that says so finds a planted one by file and line, or
by commit and line."""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
CHECK = ROOT / "scripts" / "check-crypto-kinds"


def run_check(root: Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True)


def test_the_tree_and_the_branch_name_only_our_kind():
    result = run_check(ROOT)
    assert result.returncode == 0, result.stdout + result.stderr


# (the planted file's name, what it holds with "@" standing for the kind,
# and the kind: named by the check when it is not ours, passed when the line
# is a look-alike that holds no kind). The kinds are put in when the test
# runs, so that this file holds no key text of another kind itself.
CPP = "planted_test.cpp"
PY = "planted_test.py"
JS = "planted_test.mjs"
CASES = [
    # Key texts and kinds spelled out.
    (CPP, 'record_key = "@:club";', "QRS9", True),
    (CPP, '"Desk" "@:rv-b"', "QQQ1", True),
    (CPP, '"40dev-oPhone@:rv-o,50"', "ABC7", True),
    (CPP, '"50@:dir-bob"', "ABC8", True),
    (CPP, "// a key in a comment: @:AQID", "ABC9", True),
    (CPP, 'CryptoKind::from_chars("@")', "QRS0", True),
    (CPP, "CryptoKind({'Q', 'R', 'S', '1'})", "QRS1", True),
    (CPP, '{"kind":"@","value":"AAEC"}', "QRS2", True),
    # The kind in a literal of its own, whatever follows its colon.
    (CPP, 'const char* kind = "@:";', "QRS3", True),
    (PY, 'INVITE = "tkm:" + "@:" + "q" * 43 + "x" * 400', "QRS4", True),
    (CPP, 'const std::string text = std::string("tkm:") + "@:" + body;', "QRS5", True),
    (PY, "text = '\"@:\"'", "QRS6", True),
    (CPP, 'auto row = R"({"id":"@:"})";', "QRS7", True),
    (PY, 'key = f"@:{body}"', "QRS8", True),
    (CPP, 'std::snprintf(out, size, "@:%s", body);', "QRT0", True),
    (PY, 'text = """@:\nat the end of a line\n"""', "QRT1", True),
    # Before a digit: also a kind shaped as the hour of a timestamp.
    (CPP, '"@:0AB"', "1Q23", True),
    (CPP, '"@:2026"', "QRT2", True),
    # A kind under a member of another name, or naming a member.
    (PY, 'row = {"crypto_kind": "@"}', "QRT3", True),
    (CPP, 'const char* row = "{\\"cryptoKind\\":\\"@\\"}";', "QRT4", True),
    (PY, 'info = {"crypto_kinds": ["LMK0", "@"]}', "QRT5", True),
    (PY, 'table = {"per_crypto_kind": {"@": {"live": 1}}}', "QRT6", True),
    # A kind as literals join: adjacent, or by `+`, also through std::string.
    (PY, 'line = "tkm:" + "@" + ":" + "q" * 43', "QRV0", True),
    (CPP, 'auto row = "Desk" "QR" "V1:rv-b";', "QRV1", True),
    (CPP, 'auto text = std::string("@") + ":" + body;', "QRV2", True),
    (PY, 'text = ("tkm:" "QR"\n        "W0:" + body)', "QRW0", True),
    (JS, 'const text = "tkm:" + `@` + ":" + body;', "QRW4", True),
    # A kind under an unquoted member, or given to a name a key is made of.
    (JS, 'const key = { kind: "@", value: "AQID" };', "QRV3", True),
    (PY, 'row = dict(kind="@", body=body)', "QRV4", True),
    (PY, 'kind = "@"\nkey = f"{kind}:{body}"', "QRV5", True),
    (PY, 'k = "@"\nkey = f"{k}:{body}"', "QRV6", True),
    (JS, 'const k = "@";\nconst key = `${k}:${body}`;', "QRV7", True),
    (CPP, 'constexpr std::string_view k = "@";\nauto key = std::string(k) + ":" + body;', "QRV8", True),
    # Data and corpus files are read whole.
    ("planted.json", '{"invite": "tkm:@:"}', "QRT7", True),
    ("seed-01", "invite @:", "QRT8", True),
    # Look-alikes.
    (CPP, 'record_key = "@:club";', "LMK0", False),
    (CPP, 'other = typed_key_from_text<NodeId>("@:" + body);', "ABCD", False),
    (CPP, '"2026-01-01T00:00:00Z", "2026-03-09X09:05:07Z"', "", False),
    (CPP, 'puts("usage: node [HOST:PORT:KEY] at FILE:LINE, TCP:@:5150");', "IPV4", False),
    (CPP, '"::FFFF:c000:0207"', "", False),
    (CPP, '"tkm:abc", "tkmpair1:abc", "tkmbak1:abc", "DEBUGWARN:x"', "", False),
    (CPP, '// @: a note; the answer to "@": a message named in a comment', "QRT9", False),
    (CPP, "auto env = Envelope@::create(crypto);", "QRT9", False),
    (CPP, '{"not JSON: cleared", "HTTP://EXAMPLE.COM/A", R"({"DFLT": {"o_cnt": 1}})"}', "", False),
    (PY, 'rows = [{"kind": "dm"}, {"kind": "group"}]  # @: not in a literal', "QRT9", False),
    (CPP, "bounded(60'000, x);  // @: after a digit separator", "QRT9", False),
    (CPP, 'record(Capability::from_chars("ROUT"), "ENV0", "tkm:" + body)', "", False),
    (CPP, "constexpr uint8_t suite[] = {'H', 'P', 'K', 'E', 0x00, 0x20};", "", False),
    (PY, 'key = "%s:%s" % ("tkm", body)  # @: in a comment', "QRT9", False),
    # A literal that is a kind alone, however it is later joined to its
    # colon, and escapes decoded as the compiler or parser decodes them.
    (PY, 'k = "@"\nlabel = f"{k} and {k}" + ": done"', "QRW1", True),
    (CPP, 'auto text = "@" + std::to_string(count) + ":";', "QRW2", True),
    (CPP, 'pair("@", ":"); pair("tkm", ":")', "QRW3", True),
    (JS, 'if (kind === "@") return;', "QRW5", True),
    (PY, 'key = "%s:%s" % ("@", body)', "QRX0", True),
    (PY, 'key = "{}:{}".format("@", body)', "QRX1", True),
    (PY, 'key = ":".join(["@", body])', "QRX2", True),
    (JS, 'const key = ["@", body].join(":");', "QRX3", True),
    (CPP, 'auto key = fmt::format("{}:{}", "@", body);', "QRX4", True),
    (CPP, r'auto key = "QRX\x35:" + body;', "QRX5", True),
    (CPP, r'auto key = std::string("@\x3a") + body;', "QRX6", True),
    (PY, r'key = "@\x3a" + body', "QRX7", True),
    (CPP, "CryptoKind({ 'Q', 'R', 'X', '8' })", "QRX8", True),
    (CPP, "CryptoKind( {'Q','R','X','9'} )", "QRX9", True),
    (CPP, 'auto key = "QR\\\nY0:body";', "QRY0", True),
    (CPP, r'auto key = u8"QRY\u0031:" + body;', "QRY1", True),
    (CPP, "const std::array<char, 4> kind{{'Q', 'R', 'Y', '2'}};", "QRY2", True),
    (PY, r'key = b"QRY\x33" + b":" + body', "QRY3", True),
    (JS, r'const k = "\u{51}RY4";', "QRY4", True),
    (CPP, '#define KIND_TEXT "QRY" "5"\nauto key = std::string(KIND_TEXT) + ":";', "QRY5", True),
    ("planted.json", r'{"invite": "tkm:QRY\u0036:"}', "QRY6", True),
    (CPP, r'auto key = "QRY\067" ":" + body;', "QRY7", True),
    (CPP, 'auto k = u8R"k(@)k"; auto other = R"(a "quoted" text)";', "QRY8", True),
]

# What stands before and after a planted line, so that the file parses in
# its language.
FRAMES = {".py": ("# first line\n", "\n"), ".json": ("[\n", "\n]\n")}


@pytest.mark.parametrize("name,line,kind,named", CASES, ids=[f"{c[0]}: {c[1].replace('@', c[2])}" for c in CASES])
def test_a_planted_kind_is_named_by_file_and_line(tmp_path, name, line, kind, named):
    (tmp_path / "sub").mkdir()
    planted = tmp_path / "sub" / name
    before, after = FRAMES.get(planted.suffix, ("// first line\n", "\n"))
    planted.write_text(before + line.replace("@", kind) + after)
    result = run_check(tmp_path)
    if not named:
        assert result.returncode == 0, result.stdout
    else:
        assert result.returncode == 1, f"{kind} not found"
        assert f"sub/{name}:2: crypto kind {kind} is not LMK0" in result.stdout, result.stdout


# (the files planted under sub/, with "@" standing for the kind and "<" and
# ">" for its halves, the kind, the line of sub/planted.cpp the check must
# name or None): kinds a macro makes, seen once the tree is preprocessed
# with the build's flags.
MACRO_CASES = [
    ({"planted.cpp": "// first line\n#define NAME_OF(x) #x\nauto k = NAME_OF(@);\n"}, "QRW0", 3),
    ({"kinds.h": "#pragma once\n#define NAME_OF(x) #x\n",
      "planted.cpp": '#include "sub/kinds.h"\nauto k = std::string(NAME_OF(@)) + ":" + body;\n'}, "QRW1", 2),
    ({"kinds.h": "#pragma once\n#define JOINED(a, b) #a #b\n",
      "planted.cpp": '#include "sub/kinds.h"\nauto k = JOINED(<, >);\n'}, "QRW2", 2),
    ({"kinds.h": "#pragma once\n#define STR(x) #x\n#define XSTR(x) STR(x)\n#define THEIRS XSTR(@)\n",
      "planted.cpp": '#include "sub/kinds.h"\nint n = 1;\nauto k = THEIRS;\n'}, "QRW3", 3),
    # Our own kind made so, and a macro that makes no literal.
    ({"kinds.h": "#pragma once\n#define NAME_OF(x) #x\n",
      "planted.cpp": '#include "sub/kinds.h"\nauto k = NAME_OF(@);\n'}, "LMK0", None),
    ({"kinds.h": "#pragma once\n#define SAME(x) x\n", "planted.cpp": '#include "sub/kinds.h"\nint @ = SAME(1);\n'},
     "QRW4", None),
]


@pytest.mark.parametrize("files,kind,line", MACRO_CASES, ids=[f"{c[1]}:{c[2]}" for c in MACRO_CASES])
def test_a_kind_a_macro_makes_is_named_where_it_is_used(tmp_path, files, kind, line):
    (tmp_path / "sub").mkdir()
    for name, text in files.items():
        (tmp_path / "sub" / name).write_text(text.replace("@", kind).replace("<", kind[:2]).replace(">", kind[2:]))
    build = tmp_path / "build" / "test"
    build.mkdir(parents=True)
    (build / "compile_commands.json").write_text(json.dumps([{
        "directory": str(tmp_path), "file": str(tmp_path / "sub" / "planted.cpp"),
        "command": f"c++ -std=c++20 -I {tmp_path} -c {tmp_path / 'sub' / 'planted.cpp'}"}]))
    result = run_check(tmp_path)
    if line is None:
        assert result.returncode == 0, result.stdout
    else:
        assert f"sub/planted.cpp:{line}: crypto kind {kind} is not LMK0\n" in result.stdout, \
            f"{kind} made by a macro is not named at sub/planted.cpp:{line}:\n{result.stdout}"
        assert result.returncode == 1


# Files the decoders cannot read to their end: each is still read, with
# no trace of a crash, and a kind in it (planted at "@") is named (a file
# that does not parse in its language is read whole, as data).
BROKEN = [
    (CPP, b'auto a = "@: never closed\nauto b = R"x(@: never closed'),
    (CPP, b'auto a = "@";\n/* never closed\n'),
    (CPP, b'auto a = "\\xFFFFFFFFFF \\U0011FFFF \\u{} \\o{9} \\N{NO SUCH NAME} \\\\"; auto b = "@";'),
    (CPP, b'auto a = "\xff\xfe @";\nauto b = "@";'),
    (PY, b'print "@:" + body\n'),
    (JS, b'const a = "@:" + ;\n'),
    ("planted.json", b'{"a": "@:", \n'),
]


@pytest.mark.parametrize("name,data", BROKEN, ids=[f"{n}: {d[:30]!r}" for n, d in BROKEN])
def test_a_file_no_decoder_reads_to_its_end_is_still_read(tmp_path, name, data):
    (tmp_path / name).write_bytes(data.replace(b"@", "QRZ0".encode()))
    result = run_check(tmp_path)
    assert "Traceback" not in result.stderr, result.stderr
    assert result.returncode == 1 and "crypto kind QRZ0 is not LMK0" in result.stdout, result.stdout + result.stderr


def test_a_binary_corpus_file_is_read_too(tmp_path):
    (tmp_path / "seed-01").write_bytes(b"\x00\x01\xffkey " + b"QRS3" + b":AQID\x00\n")
    result = run_check(tmp_path)
    assert result.returncode == 1
    assert "seed-01:1: crypto kind QRS3" in result.stdout


def test_a_fuzzer_grown_corpus_input_is_left_out_and_a_seed_is_not(tmp_path):
    corpus = tmp_path / "fuzz" / "corpus" / "target"
    corpus.mkdir(parents=True)
    (corpus / ("6de54166ee20347bb8e3221153ddaddd36df274f")).write_bytes(b"x HHHH:AQID\n")
    assert run_check(tmp_path).returncode == 0
    (corpus / "seed-01").write_bytes(b"x HHHH:AQID\n")
    result = run_check(tmp_path)
    assert result.returncode == 1 and "seed-01:1: crypto kind HHHH" in result.stdout


GIT_ENV = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.test", GIT_COMMITTER_NAME="t",
               GIT_COMMITTER_EMAIL="t@example.test", GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL=os.devnull)


def git(folder: Path, *args) -> str:
    return subprocess.run(["git", "-C", str(folder), *args], capture_output=True, text=True, check=True,
                          env=GIT_ENV).stdout.strip()


def commit(folder: Path, message: str) -> str:
    git(folder, "commit", "-q", "--allow-empty", "-m", message)
    return git(folder, "rev-parse", "--short", "HEAD")


@pytest.fixture
def landed(tmp_path):
    """A clone whose main has landed a message naming another kind, and a
    branch from it whose second commit's message names one in its body."""
    repo = tmp_path / "repo"
    repo.mkdir()
    git(repo, "init", "-q", "-b", "main")
    (repo / "README").write_text("a tree\n")
    git(repo, "add", "README")
    commit(repo, "The first commit")
    commit(repo, "A commit of main that came before the check, about " + "QRU0" + ":AQID")
    git(repo, "checkout", "-q", "-b", "topic")
    commit(repo, "A clean commit of the branch")
    bad = commit(repo, "A commit of the branch\n\nIts invite is " + '"tkm:" + "' + "QRU1" + ':" + body.')
    return repo, bad


def test_a_commit_message_of_the_branch_is_named_by_commit_and_line(landed):
    repo, bad = landed
    result = run_check(repo)
    assert result.returncode == 1
    assert result.stdout.splitlines() == [f"commit {bad}:3: crypto kind QRU1 is not LMK0"]


def test_a_fresh_clone_reads_the_branch_against_the_remote_main(landed, tmp_path):
    repo, bad = landed
    git(tmp_path, "clone", "-q", "-b", "topic", str(repo), "clone")
    clone = tmp_path / "clone"
    assert git(clone, "branch", "--list", "main") == ""
    result = run_check(clone)
    assert result.returncode == 1
    assert f"commit {bad}:3: crypto kind QRU1 is not LMK0" in result.stdout


def test_main_itself_has_no_branch_commits_to_read(landed):
    repo, _ = landed
    git(repo, "checkout", "-q", "main")
    assert run_check(repo).returncode == 0
    git(repo, "checkout", "-q", "--detach", "topic")
    git(repo, "branch", "-q", "-f", "main", "topic")  # the branch landed
    assert run_check(repo).returncode == 0


RECORD = Path("tests") / "tree" / "commit-messages-read"


def run_record(repo: Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(CHECK), "--record", str(repo)], capture_output=True, text=True)


def record_at(repo: Path, rev: str) -> None:
    """Leaves the record a clean run with --record writes at `rev` in the
    working tree of the branch checked out."""
    branch = git(repo, "rev-parse", "--abbrev-ref", "HEAD")
    git(repo, "checkout", "-q", "--detach", rev)
    assert run_record(repo).returncode == 0
    text = (repo / RECORD).read_text()
    git(repo, "checkout", "-q", "-f", branch)
    (repo / RECORD).write_text(text)


def commit_record(repo: Path) -> None:
    git(repo, "add", str(RECORD))
    commit(repo, "The record of the messages read moves")


def test_main_reads_its_own_messages_since_the_recorded_commit(landed):
    """Where CI runs, on main, the messages landed past the record are read
    (each once: --record moves the record past them)."""
    repo, bad = landed
    git(repo, "checkout", "-q", "main")
    landed_bad = git(repo, "rev-parse", "--short", "main")
    record_at(repo, "main~1")
    commit_record(repo)
    result = run_check(repo)
    assert result.returncode == 1
    assert result.stdout.splitlines() == [f"commit {landed_bad}:1: crypto kind QRU0 is not LMK0"]
    # A run with a finding leaves the record where it was.
    before = (repo / RECORD).read_text()
    assert run_record(repo).returncode == 1 and (repo / RECORD).read_text() == before
    # main without that message: a clean run moves the record to HEAD.
    git(repo, "reset", "-q", "--hard", "main~2")
    record_at(repo, "main")
    commit_record(repo)
    commit(repo, "A clean landing")
    moved = run_record(repo)
    assert moved.returncode == 0, moved.stdout + moved.stderr
    assert git(repo, "rev-parse", "HEAD") in (repo / RECORD).read_text()
    commit_record(repo)
    assert run_check(repo).returncode == 0, "nothing past the record"
    # Moved again, the record reads from where it stood.
    commit(repo, "Another clean landing")
    moved = run_record(repo)
    assert moved.returncode == 0, moved.stdout + moved.stderr
    commit_record(repo)
    result = run_check(repo)
    assert result.returncode == 0, result.stdout
    commit(repo, "A later landing about " + "QRU2" + ":AQID")
    result = run_check(repo)
    assert result.returncode == 1 and result.stdout.startswith("commit "), result.stdout
    assert result.stdout.count("\n") == 1 and "QRU2" in result.stdout


def digest(repo: Path, source: str, upto: str) -> str:
    """The digest a run writes of the messages it read, made here as a
    hand that copies the check's way would."""
    import hashlib
    log = subprocess.run(["git", "-C", str(repo), "log", "-z", "--format=%H %h%n%B", f"{source}..{upto}"],
                         capture_output=True, check=True).stdout
    return "sha256:" + hashlib.sha256(source.encode() + b"\n" + log).hexdigest()


# How a record is moved past a message no run read: its commit edited, a
# record of the old form naming HEAD, and one that claims to have read
# nothing since HEAD, its digest made as the check makes it.
MOVES = {
    "commit edited": lambda repo, text, head: text.replace(text.splitlines()[2], head),
    "old form": lambda repo, text, head: f"# a comment\n{head}\n",
    "read from itself": lambda repo, text, head: f"# a comment\n{head}\nfrom {head} {digest(repo, head, head)}\n",
}
MOVE_FAULTS = {
    "commit edited": "the messages from {source} to {head} are not those a run read",
    "old form": "it does not say what was read",
    "read from itself": "it was moved from {clean} but says it read from {head}",
}


@pytest.mark.parametrize("how", list(MOVES))
def test_a_record_moved_past_an_unread_message_is_refused(landed, how):
    repo, _ = landed
    git(repo, "checkout", "-q", "-b", "clean", "main~1")
    commit(repo, "A clean landing")
    assert run_record(repo).returncode == 0
    commit_record(repo)
    clean, source = git(repo, "rev-parse", "HEAD~1"), git(repo, "rev-parse", "main~1")
    bad = commit(repo, "A landing about " + "QRU3" + ":AQID")
    head = git(repo, "rev-parse", "HEAD")
    text = (repo / RECORD).read_text()
    (repo / RECORD).write_text(MOVES[how](repo, text, head))
    for committed in (False, True):
        if committed:
            commit_record(repo)
        result = run_check(repo)
        assert result.returncode == 1, result.stdout
        fault = MOVE_FAULTS[how].format(clean=clean[:12], source=source[:12], head=head[:12])
        assert (f"tests/tree/commit-messages-read: names {head[:12]}, whose messages no run of "
                f"scripts/check-crypto-kinds has read ({fault}): move it only with "
                "scripts/check-crypto-kinds --record") in result.stdout.splitlines(), result.stdout
        if how == "commit edited":
            assert f"commit {bad}:1: crypto kind QRU3 is not LMK0" in result.stdout, result.stdout
        assert run_record(repo).returncode == 1


def test_a_record_of_a_rebased_branch_is_moved_again_by_a_run(landed):
    repo, _ = landed
    git(repo, "checkout", "-q", "-b", "clean", "main~1")
    commit(repo, "A clean landing")
    assert run_record(repo).returncode == 0
    commit_record(repo)
    git(repo, "checkout", "-q", "-b", "rebased", "main~1")
    commit(repo, "Another clean commit the branch is moved onto")
    git(repo, "cherry-pick", "--allow-empty", "clean~1", "clean")
    assert run_check(repo).returncode == 0
    moved = run_record(repo)
    assert moved.returncode == 0, moved.stdout + moved.stderr
    commit_record(repo)
    result = run_check(repo)
    assert result.returncode == 0, result.stdout


def test_a_record_this_history_does_not_hold_falls_back_to_the_branch(landed):
    repo, bad = landed
    (repo / "tests" / "tree").mkdir(parents=True)
    (repo / "tests" / "tree" / "commit-messages-read").write_text("0123456789abcdef0123456789abcdef01234567\n")
    result = run_check(repo)
    assert result.stdout.splitlines() == [f"commit {bad}:3: crypto kind QRU1 is not LMK0"]


@pytest.mark.parametrize("how", ["no main", "shallow"])
def test_missing_history_is_no_failure(landed, tmp_path, how):
    repo, _ = landed
    if how == "no main":
        git(repo, "branch", "-q", "-D", "main")
        clone = repo
    else:
        git(tmp_path, "clone", "-q", "--depth", "1", "--no-single-branch", "-b", "topic", f"file://{repo}", "clone")
        clone = tmp_path / "clone"
    result = run_check(clone)
    assert result.returncode == 0, result.stdout
    assert "commit messages not read" in result.stderr
