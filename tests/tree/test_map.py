"""The map a newcomer starts from (ARCHITECTURE.md, linked from the README)
stays true to the tree: every path it names in backticks exists, every
function or type a numbered step of its walks names is in a file that step
names, and every folder of scripts/check-layers' tables and every module of
the page graph's roles is named in it. A folder renamed, a function
renamed or a layer added without the map following fails here, naming it."""
import importlib.machinery
import importlib.util
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
MAP = "ARCHITECTURE.md"

TOKEN = re.compile(r"`([^`\n]+)`")
PATHLIKE = re.compile(r"[\w.\-]+(?:/[\w.\-]+)*/?")
FILE_SUFFIX = re.compile(r"\.(?:md|js|mjs|h|cpp|inc|py|txt|html|json|cmake|css)$")
IDENTIFIER = re.compile(r"[A-Za-z_]\w*(?:::[A-Za-z_~]\w*)*")
STEP = re.compile(r"^\d+\.\s")


def load_check_layers():
    path = ROOT / "scripts" / "check-layers"
    loader = importlib.machinery.SourceFileLoader("check_layers_for_map", str(path))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


def is_path(token: str) -> bool:
    if not PATHLIKE.fullmatch(token):
        return False
    return "/" in token or bool(FILE_SUFFIX.search(token)) or (token.startswith(".") and len(token) > 1)


def tokens(line: str):
    return TOKEN.findall(line)


def steps(lines):
    """The numbered steps of the map: (first line number, their lines). A
    step goes on over its indented lines."""
    found = []
    open_step = False
    for number, line in enumerate(lines, 1):
        if STEP.match(line):
            found.append((number, [line]))
            open_step = True
        elif open_step and line.strip() and line.startswith(" "):
            found[-1][1].append(line)
        else:
            open_step = False
    return found


def required_folders(layers) -> list[str]:
    """The folders check-layers knows, as the map names them."""
    src = [name for layer in layers.LAYERS for name in layer if name] + list(layers.SIDE)
    return [f"src/{name}/" for name in src] + [f"lumerk_core/{name}/" for name in layers.CORE_LAYERS]


def page_modules(graph_text: str) -> list[str]:
    """The module names of module-graph.mjs's ROLES."""
    roles = re.search(r"export const ROLES = \{(.*?)\};", graph_text, re.S)
    assert roles, "tests/page/node/module-graph.mjs has no ROLES table"
    return re.findall(r'"([\w-]+)"', roles.group(1))


def problems(map_text: str, root: Path, folders, modules, readme_text: str) -> list[str]:
    lines = map_text.splitlines()
    found = []
    named = set()
    for number, line in enumerate(lines, 1):
        for token in tokens(line):
            named.add(token)
            if is_path(token) and not (root / token.rstrip("/")).exists():
                found.append(f"{MAP}:{number}: `{token}` does not exist")
    for number, body in steps(lines):
        words = [t for line in body for t in tokens(line)]
        files = [root / t for t in words if is_path(t) and (root / t).is_file()]
        texts = [f.read_text(errors="replace") for f in files]
        for word in words:
            if is_path(word) or not IDENTIFIER.fullmatch(word):
                continue
            if not any(re.search(rf"(?<![\w:]){re.escape(word)}(?!\w)", text) for text in texts):
                where = ", ".join(f.relative_to(root).as_posix() for f in files) or "no file"
                found.append(f"{MAP}:{number}: `{word}` is in none of its step's files ({where})")
    stripped = {t.rstrip("/") for t in named}
    for folder in folders:
        if folder.rstrip("/") not in stripped:
            found.append(f"{MAP} does not name `{folder}`, a folder of scripts/check-layers")
    for module in modules:
        as_file = "frontend/assets/app.js" if module == "app" else f"frontend/assets/js/{module}.js"
        if module not in named and as_file not in named:
            found.append(f"{MAP} does not name the page module `{module}` of the page graph's roles")
    if MAP not in readme_text:
        found.append(f"README.md does not link {MAP}")
    return found


@pytest.fixture(scope="module")
def tree():
    layers = load_check_layers()
    return {
        "map_text": (ROOT / MAP).read_text(),
        "root": ROOT,
        "folders": required_folders(layers),
        "modules": page_modules((ROOT / "tests/page/node/module-graph.mjs").read_text()),
        "readme_text": (ROOT / "README.md").read_text(),
    }


def test_the_map_is_true_to_the_tree(tree):
    found = problems(**tree)
    assert not found, "\n".join(found)


def first_path(text: str, *, folder: bool) -> str:
    return next(t for t in TOKEN.findall(text) if is_path(t) and t.endswith("/") == folder)


def first_step_word(text: str) -> str:
    lines = text.splitlines()
    _, body = steps(lines)[0]
    return next(t for line in body for t in tokens(line) if not is_path(t) and IDENTIFIER.fullmatch(t))


def rename_first_file(text):
    path = first_path(text, folder=False)
    return text.replace(f"`{path}`", f"`{path}.gone`", 1), f"`{path}.gone` does not exist"


def rename_first_folder(text):
    path = first_path(text, folder=True)
    moved = path.rstrip("/") + "_moved/"
    return text.replace(f"`{path}`", f"`{moved}`", 1), f"`{moved}` does not exist"


def rename_a_step_function(text):
    word = first_step_word(text)
    return text.replace(f"`{word}`", f"`{word}_renamed`", 1), f"`{word}_renamed` is in none of its step's files"


def drop_a_core_folder(text):
    return text.replace("`lumerk_core/storage_manager/`", "the storage manager"), (
        "does not name `lumerk_core/storage_manager/`, a folder of scripts/check-layers")


def drop_the_inbox(text):
    return text.replace("`src/secure_service/inbox/", "`src/secure_service/inbox_not/"), (
        "does not name `src/secure_service/inbox/`, a folder of scripts/check-layers")


def drop_a_view(text):
    return re.sub(r"`(?:frontend/assets/js/)?groups(?:\.js)?`", "groups", text), (
        "does not name the page module `groups`")


CASES = [rename_first_file, rename_first_folder, rename_a_step_function, drop_a_core_folder, drop_the_inbox,
         drop_a_view]


@pytest.mark.parametrize("edit", CASES, ids=[c.__name__ for c in CASES])
def test_a_map_that_fell_behind_names_what_it_lost(tree, edit):
    text, expected = edit(tree["map_text"])
    assert text != tree["map_text"], f"{edit.__name__} found nothing to change in the map"
    found = problems(**{**tree, "map_text": text})
    assert any(expected in line for line in found), f"wanted {expected!r}, got {found}"


def test_a_new_layer_and_an_unlinked_map_are_named(tree):
    found = problems(**{**tree, "folders": tree["folders"] + ["src/secure_service/newcomer/"],
                        "readme_text": "no link"})
    assert found == [f"{MAP} does not name `src/secure_service/newcomer/`, a folder of scripts/check-layers",
                     f"README.md does not link {MAP}"]
