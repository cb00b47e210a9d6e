"""The tree names no crypto kind but LMK0, and the check that says so
finds a planted one by file and line."""
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
CHECK = ROOT / "scripts" / "check-crypto-kinds"


def run_check(root: Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True)


def test_the_tree_names_only_our_kind():
    result = run_check(ROOT)
    assert result.returncode == 0, result.stdout + result.stderr


# (what the planted file holds, with "@" standing for the kind, and the kind:
# named by the check when it is not ours, passed when the line is a look-alike
# that holds no key text). The kinds are put in when the test runs, so that
# this file holds no key text of another kind itself.
CASES = [
    ('record_key = "@:club";', "QRS9", True),
    ('"Desk" "@:rv-b"', "QQQ1", True),
    ('"40dev-oPhone@:rv-o,50"', "ABC7", True),
    ('CryptoKind::from_chars("@")', "QRS0", True),
    ("CryptoKind({'Q', 'R', 'S', '1'})", "QRS1", True),
    ('{"kind":"@","value":"AAEC"}', "QRS2", True),
    ('record_key = "@:club";', "LMK0", False),
    ('other = typed_key_from_text<NodeId>("@:" + body);', "ABCD", False),
    ('"2026-01-01T00:00:00Z", "2026-03-09X09:05:07Z"', "", False),
    ("usage: node [HOST:PORT:KEY] at FILE:LINE, TCP:@:5150", "IPV4", False),
    ('"::FFFF:c000:0207"', "", False),
    ('"tkm:abc", "tkmpair1:abc", "tkmbak1:abc", "DEBUGWARN:x"', "", False),
]


@pytest.mark.parametrize("line,kind,named", CASES, ids=[c[0].replace("@", c[1]) for c in CASES])
def test_a_planted_kind_is_named_by_file_and_line(tmp_path, line, kind, named):
    (tmp_path / "sub").mkdir()
    planted = tmp_path / "sub" / "planted_test.cpp"
    planted.write_text("// first line\n" + line.replace("@", kind) + "\n")
    result = run_check(tmp_path)
    if not named:
        assert result.returncode == 0, result.stdout
    else:
        assert result.returncode == 1
        assert f"sub/planted_test.cpp:2: crypto kind {kind} is not LMK0" in result.stdout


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
