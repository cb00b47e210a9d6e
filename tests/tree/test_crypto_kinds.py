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


# (what the planted file holds, the kind the check must name or None)
CASES = [
    ('record_key = "QRS9:club";', "QRS9"),
    ('"Desk" "QQQ1:rv-b"', "QQQ1"),
    ('"40dev-oPhoneABC7:rv-o,50"', "ABC7"),
    ("CryptoKind::from_chars(\"QRS0\")", "QRS0"),
    ("CryptoKind({'Q', 'R', 'S', '1'})", "QRS1"),
    ('{"kind":"QRS2","value":"AAEC"}', "QRS2"),
    ('record_key = "LMK0:club";', None),
    ('other = typed_key_from_text<NodeId>("ABCD:" + body);', None),
    ('"2026-01-01T00:00:00Z", "2026-03-09X09:05:07Z"', None),
    ("usage: node [HOST:PORT:KEY] at FILE:LINE, TCP:IPV4:5150", None),
    ('"::FFFF:c000:0207"', None),
    ('"tkm:abc", "tkmpair1:abc", "tkmbak1:abc", "DEBUGWARN:x"', None),
]


@pytest.mark.parametrize("line,kind", CASES, ids=[c[0] for c in CASES])
def test_a_planted_kind_is_named_by_file_and_line(tmp_path, line, kind):
    (tmp_path / "sub").mkdir()
    planted = tmp_path / "sub" / "planted_test.cpp"
    planted.write_text("// first line\n" + line + "\n")
    result = run_check(tmp_path)
    if kind is None:
        assert result.returncode == 0, result.stdout
    else:
        assert result.returncode == 1
        assert f"sub/planted_test.cpp:2: crypto kind {kind} is not LMK0" in result.stdout


def test_a_binary_corpus_file_is_read_too(tmp_path):
    (tmp_path / "seed-01").write_bytes(b"\x00\x01\xffkey QRS3:AQID\x00\n")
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
