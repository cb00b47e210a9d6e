"""The map a newcomer starts from (ARCHITECTURE.md, linked from the README)
stays true to the tree: every path it names in backticks exists, every
function or type it names beside a file is defined in that file, every
function a numbered step of its walks names is defined in a file that step
names, every other name it gives is in the tree, and every folder of
scripts/check-layers' tables and every module of the page graph's roles is
named in it, in the layer check's order. The definitions are
universal-ctags' index of the tracked C++ and JavaScript; a name ctags does
not know must be one the build knows: a target of its model, a ctest name
of its tests, or a page module (a comment or any other word of a file does
not count). A name given with a file is defined in that file (a target in
that CMake file). A folder renamed, a function moved or renamed, a layer
added or listed out of order without the map following fails here, naming
it."""
import importlib.machinery
import importlib.util
import json
import os
import re
import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
MAP = "ARCHITECTURE.md"
BUILD = Path(os.environ.get("LUMERK_BUILD_DIR", ROOT / "build" / "test"))

TOKEN = re.compile(r"`([^`\n]+)`")
PATHLIKE = re.compile(r"[\w.\-]+(?:/[\w.\-]+)*/?")
FILE_SUFFIX = re.compile(r"\.(?:md|js|mjs|h|cpp|inc|py|txt|html|json|cmake|css)$")
IDENTIFIER = re.compile(r"[A-Za-z_]\w*(?:::[A-Za-z_~]\w*)*")
STEP = re.compile(r"^\d+\.\s")
# What may stand between names of one list, and between the list and the
# file it is named with: "`a`, `b` and `c` (`file`" or "`a`, `file`".
LIST_GAP = re.compile(r"\s*(?:,|,?\s*and)\s*")
FILE_AFTER = re.compile(r"\s*(?:,|\()\s*")
# A file followed by its names: "`file` `a`, `b`".
FILE_BEFORE = re.compile(r"\s*")

JS_SUFFIXES = (".js", ".mjs")
INDEXED = ("*.cpp", "*.h", "*.inc", "*.c", "*.js", "*.mjs")
CALLABLE_KINDS = {"function", "method", "getter", "setter", "generator"}
# A JavaScript module defines its functions as bindings too
# (`const poll = coalesced(() => ...)`).
JS_CALLABLE_KINDS = CALLABLE_KINDS | {"constant", "variable"}
TYPE_KINDS = {"class", "struct", "union", "enum", "typedef", "alias"}


@dataclass(frozen=True)
class Tag:
    name: str
    path: str
    kind: str
    scope: tuple[str, ...]

    @property
    def js(self) -> bool:
        return self.path.endswith(JS_SUFFIXES)

    @property
    def sort(self) -> str:
        if self.kind in (JS_CALLABLE_KINDS if self.js else CALLABLE_KINDS):
            return "function"
        return "type" if self.kind in TYPE_KINDS else "other"


def definitions(root: Path) -> list[Tag]:
    """Every definition of the tracked C++ and JavaScript under ROOT, as
    universal-ctags reads them (prototypes are not definitions)."""
    ctags = shutil.which("ctags")
    assert ctags, "ctags is not installed (scripts/install-deps installs universal-ctags)"
    listed = subprocess.run(["git", "-C", str(root), "ls-files", "-z", "--", *INDEXED], capture_output=True,
                            check=True).stdout.decode().split("\0")
    run = subprocess.run([ctags, "-L", "-", "--languages=C,C++,JavaScript", "--langmap=C++:+.inc",
                          "--output-format=json", "--fields=+nKZs", "-f", "-"],
                         cwd=root, input="\n".join(n for n in listed if n), capture_output=True, text=True)
    assert run.returncode == 0, f"ctags failed: {run.stderr}"
    tags = []
    for line in run.stdout.splitlines():
        entry = json.loads(line)
        if entry.get("_type") != "tag" or entry.get("kind") == "header":
            continue
        # C++ scopes are joined with "::", JavaScript's with ".".
        scope_text = entry.get("scope", "")
        scope = tuple(scope_text.split("::" if "::" in scope_text else ".")) if scope_text else ()
        tag = Tag(entry["name"], entry["path"], entry["kind"], scope)
        # A constructor or destructor is not the class it is named after.
        if tag.kind == "function" and scope and scope[-1] == tag.name.lstrip("~"):
            continue
        tags.append(tag)
    return tags


def tracked_text(root: Path) -> str:
    """The text of every tracked file but the Markdown and this test, for
    the names ctags does not know."""
    listed = subprocess.run(["git", "-C", str(root), "ls-files", "-z"], capture_output=True,
                            check=True).stdout.decode().split("\0")
    texts = []
    for name in listed:
        path = root / name
        if not name or name.endswith(".md") or not path.is_file() or path.resolve() == Path(__file__).resolve():
            continue
        data = path.read_bytes()
        if b"\0" not in data:
            texts.append(data.decode(errors="replace"))
    return "\n".join(texts)


# A declaration of a target or a test in a CMake file.
CMAKE_DECLARATION = re.compile(r"\b(?:lumerk_library|lumerk_test_program|add_library|add_executable|add_custom_target)"
                               r"\(\s*([\w.+-]+)|\badd_test\(\s*NAME\s+([\w.+-]+)")


def cmake_declarations(root: Path) -> dict[str, set[str]]:
    """{target or test name: the CMake files that declare it}, from the
    tracked CMake files, comments left out."""
    listed = subprocess.run(["git", "-C", str(root), "ls-files", "-z", "--", "*.cmake", "*CMakeLists.txt"],
                            capture_output=True, check=True).stdout.decode().split("\0")
    found = {}
    for name in listed:
        if not name or not (root / name).is_file():
            continue
        text = re.sub(r"#[^\n]*", "", (root / name).read_text(errors="replace"))
        for m in CMAKE_DECLARATION.finditer(text):
            found.setdefault(m.group(1) or m.group(2), set()).add(name)
    return found


def build_names(build: Path) -> set[str]:
    """The targets of the configured build's model and the names of its
    tests (ctest's own list); empty without a build."""
    names = set()
    if not (build / "CTestTestfile.cmake").is_file():
        return names
    layers = load_check_layers()
    model = layers.build_model(build)
    names |= set(model or ())
    listed = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, capture_output=True, text=True)
    if listed.returncode == 0:
        names |= {t["name"] for t in json.loads(listed.stdout).get("tests", ())}
    return names


class Index:
    def __init__(self, tags: list[Tag], text: str, declared: dict[str, set[str]] | None = None,
                 built: set[str] | None = None, modules: set[str] | None = None):
        self.by_name: dict[str, list[Tag]] = {}
        for tag in tags:
            self.by_name.setdefault(tag.name, []).append(tag)
        self.text = text
        # What the build knows: its targets and tests as the CMake files
        # declare them, the configured build's own (its model, ctest's
        # list), and the page's modules.
        self.declared = declared or {}
        self.built = built or set()
        self.modules = modules or set()
        self.known: dict[str, bool] = {}

    def matching(self, word: str) -> list[Tag]:
        """The definitions WORD names: its last part, in a scope that ends
        with its qualifiers (`WebViewHost::on_message`, `lumerk::run_blocking`)."""
        *qualifiers, name = word.split("::")
        return [t for t in self.by_name.get(name, []) if not qualifiers or t.scope[-len(qualifiers):] ==
                tuple(qualifiers)]

    def in_text(self, word: str) -> bool:
        before = r"(?<![\w:])" if re.match(r"\w", word) else ""
        return re.search(before + re.escape(word) + r"(?!\w)", self.text) is not None

    def a_build_name(self, word: str) -> bool:
        if self.built:
            return word in self.built
        return word in self.declared

    def exists(self, word: str) -> bool:
        """A name: a definition ctags knows, a target or test of the build,
        or a page module. Any other text the map quotes (an option, a
        suffix) must stand in some tracked file."""
        if word not in self.known:
            if IDENTIFIER.fullmatch(word) or re.fullmatch(r"[\w.+-]+", word) and self.a_build_name(word):
                self.known[word] = bool(self.matching(word)) or ("::" not in word and (
                    self.a_build_name(word) or word in self.modules))
            else:
                self.known[word] = self.in_text(word)
        return self.known[word]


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


@dataclass
class Named:
    """A backticked token of the map: where it is, its text, and the gap of
    text before it."""
    line: int
    text: str
    gap_before: str
    step: int | None = None  # the line its numbered step begins on
    file: str | None = None  # the file it is named with


def named_tokens(map_text: str, root: Path) -> list[Named]:
    """The map's tokens in order, each with its step and the file it is
    named with: the file that follows its list ("`a`, `b` (`file`") or,
    failing that, the file its list follows ("`file` `a`, `b`")."""
    lines = map_text.splitlines()
    step_of = {}
    for first, body in steps(lines):
        for offset in range(len(body)):
            step_of[first + offset] = first
    found = []
    end = 0
    for match in TOKEN.finditer(map_text):
        line = map_text.count("\n", 0, match.start()) + 1
        found.append(Named(line, match.group(1), map_text[end:match.start()], step_of.get(line)))
        end = match.end()

    def is_file(t: Named) -> bool:
        return is_path(t.text) and (root / t.text).is_file()

    def a_name(t: Named) -> bool:
        return not is_path(t.text) and bool(IDENTIFIER.fullmatch(t.text))

    for i, token in enumerate(found):
        if not a_name(token):
            continue
        j = i + 1
        while j < len(found) and a_name(found[j]) and LIST_GAP.fullmatch(found[j].gap_before):
            j += 1
        if j < len(found) and is_file(found[j]) and FILE_AFTER.fullmatch(found[j].gap_before):
            token.file = found[j].text
            continue
        j = i
        while j > 0 and a_name(found[j - 1]) and "," in found[j].gap_before and LIST_GAP.fullmatch(found[j].gap_before):
            j -= 1
        if j > 0 and is_file(found[j - 1]) and FILE_BEFORE.fullmatch(found[j].gap_before):
            token.file = found[j - 1].text
    return found


def name_problems(map_text: str, root: Path, index: Index) -> list[str]:
    found = []
    named = named_tokens(map_text, root)
    step_files = {}
    for token in named:
        if token.step is not None and is_path(token.text) and (root / token.text).is_file():
            step_files.setdefault(token.step, []).append(token.text)
    for token in named:
        word = token.text
        if is_path(word):
            continue
        where = f"{MAP}:{token.line}: `{word}`"
        if token.file:
            if token.file.endswith((".cmake", "CMakeLists.txt")):
                if token.file not in index.declared.get(word, ()):
                    found.append(f"{where} is not declared in `{token.file}`, the file named with it")
                continue
            js = token.file.endswith(JS_SUFFIXES)
            code = [t for t in index.matching(word) if t.js == js and t.sort != "other"]
            if not any(t.path == token.file for t in code):
                defined = sorted({t.path for t in index.matching(word)})
                found.append(f"{where} is not defined in `{token.file}`, the file named with it "
                             f"(defined in {', '.join(defined) or 'no file'})")
            continue
        if token.step is not None and IDENTIFIER.fullmatch(word):
            files = step_files.get(token.step, [])
            languages = {f.endswith(JS_SUFFIXES) for f in files}
            functions = [t for t in index.matching(word) if t.js in languages and t.sort == "function"]
            if functions:
                if not any(t.path in files for t in functions):
                    defined = sorted({t.path for t in functions})
                    found.append(f"{where} is a function its step's files ({', '.join(files) or 'none'}) "
                                 f"do not define (defined in {', '.join(defined)})")
                continue
        if not index.exists(word):
            found.append(f"{where} is nowhere in the tree")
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


# A bullet of the map's folder lists: the folder it opens with.
LISTED_FOLDER = re.compile(r"^\s*- `([\w./-]+)/`")


def order_problems(map_text: str, layers) -> list[str]:
    """The folder lists of the map keep the layer check's order: the folders
    under the core, the core's layers, and src/'s layers, each lowest
    first."""
    below = {name: k for k, name in enumerate(getattr(layers, "BELOW_CORE", ()))}
    core = {f"lumerk_core/{name}": k for k, name in enumerate(layers.CORE_LAYERS)}
    src = {f"src/{name}": k for k, layer in enumerate(layers.LAYERS) for name in layer if name}
    src.update({f"src/{name}": None for name in layers.SIDE})
    found = []
    last = {}
    for number, line in enumerate(map_text.splitlines(), 1):
        m = LISTED_FOLDER.match(line)
        if not m:
            continue
        folder = m.group(1)
        for kind, ranks in (("under the core", below), ("core", core), ("src", src)):
            if folder in ranks and ranks[folder] is not None:
                rank = ranks[folder]
                before = last.get(kind)
                if before is not None and before[0] > rank:
                    found.append(f"{MAP}:{number}: `{folder}/` is listed after `{before[1]}/`, which lies above it "
                                 "in scripts/check-layers")
                last[kind] = (rank, folder)
    return found


def problems(map_text: str, root: Path, folders, modules, readme_text: str, index: Index, layers=None) -> list[str]:
    lines = map_text.splitlines()
    found = []
    if layers is not None:
        found += order_problems(map_text, layers)
    named = set()
    for number, line in enumerate(lines, 1):
        for token in tokens(line):
            named.add(token)
            if is_path(token) and not (root / token.rstrip("/")).exists():
                found.append(f"{MAP}:{number}: `{token}` does not exist")
    found += name_problems(map_text, root, index)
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
    modules = page_modules((ROOT / "tests/page/node/module-graph.mjs").read_text())
    return {
        "map_text": (ROOT / MAP).read_text(),
        "root": ROOT,
        "folders": required_folders(layers),
        "modules": modules,
        "readme_text": (ROOT / "README.md").read_text(),
        "index": Index(definitions(ROOT), tracked_text(ROOT), cmake_declarations(ROOT), build_names(BUILD),
                       set(modules)),
        "layers": layers,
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
    # Nowhere, or not in the file named with it.
    return text.replace(f"`{word}`", f"`{word}_renamed`", 1), f"`{word}_renamed` is n"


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


# A name moved off its definition: (what, the map's text, the text planted,
# what the check says of it).
MOVED = [
    ("a header named in place of the file that defines the function",
     "`read_bridge_message`,\n   `src/desktop_shell/bridge.cpp`",
     "`read_bridge_message`,\n   `src/desktop_shell/bridge.h`",
     "`read_bridge_message` is not defined in `src/desktop_shell/bridge.h`, the file named with "
     "it (defined in src/desktop_shell/bridge.cpp)"),
    ("a function named in a step where it is only called",
     "`check_buddy`\n   (`src/secure_service/contacts/buddy_list.cpp`)", "`check_buddy`",
     "`check_buddy` is a function its step's files (src/secure_service/conversations/"
     "message_sending.cpp, src/secure_service/directory/peer_lookup.cpp, src/secure_service/delivery/"
     "delivery_attempts.cpp) do not define "
     "(defined in src/secure_service/contacts/buddy_list.cpp)"),
    ("a name outside the numbered steps that does not exist", "`require_may_wait_for_main`",
     "`require_may_wait_for_the_main`", "`require_may_wait_for_the_main` is nowhere in the tree"),
    ("a function named with the file that calls it",
     "(`record_delivery_attempt`, `src/secure_service/delivery/delivery_attempts.cpp`)",
     "(`record_delivery_attempt`, `src/secure_service/conversations/message_sending.cpp`)",
     "`record_delivery_attempt` is not defined in `src/secure_service/conversations/message_sending.cpp`, the file "
     "named with it (defined in src/secure_service/delivery/delivery_attempts.cpp)"),
    ("a type named with a header that does not define it", "`NoForeignWaitScope` (`lumerk_tools/wait_forbidden.h`)",
     "`NoForeignWaitScope` (`lumerk_tools/spawn.h`)",
     "`NoForeignWaitScope` is not defined in `lumerk_tools/spawn.h`, the file named with it "
     "(defined in lumerk_tools/wait_forbidden.h)"),
    ("a function qualified with a namespace it is not in", "`lumerk::run_blocking`", "`lumerk::sim::run_blocking`",
     "`lumerk::sim::run_blocking` is not defined in `lumerk_tools/spawn.h`, the file named with it "
     "(defined in no file)"),
    ("a page function a step's module only imports", "`refreshChat`: the action", "`api`: the action",
     "`api` is a function its step's files (frontend/assets/js/chat.js, "
     "src/secure_service/desktop_api/message_actions.cpp, src/secure_service/conversations/direct_conversation.cpp) "
     "do not define (defined in frontend/assets/js/bridge.js, lumerk_core/network_manager/network/sim/tests/"
     "sim_cores.h)"),
    ("a library that is not built", "`lumerk_rpc_coders`", "`lumerk_rpc_codecs`",
     "`lumerk_rpc_codecs` is nowhere in the tree"),
]


@pytest.mark.parametrize("what,text,planted,expected", MOVED, ids=[m[0] for m in MOVED])
def test_a_name_off_its_definition_is_named(tree, what, text, planted, expected):
    assert tree["map_text"].count(text) == 1, f"{what}: the map no longer says {text!r}"
    # The line the planted name stands on.
    line = tree["map_text"].count("\n", 0, tree["map_text"].index(text)) + 1
    expected = f"{MAP}:{line}: {expected}"
    found = problems(**{**tree, "map_text": tree["map_text"].replace(text, planted)})
    assert expected in found, f"{what}: wanted {expected!r}, got {found}"


def test_a_new_layer_and_an_unlinked_map_are_named(tree):
    found = problems(**{**tree, "folders": tree["folders"] + ["src/secure_service/newcomer/"],
                        "readme_text": "no link"})
    assert found == [f"{MAP} does not name `src/secure_service/newcomer/`, a folder of scripts/check-layers",
                     f"README.md does not link {MAP}"]


def without(index: Index, name: str) -> Index:
    """The index as if NAME's definitions were renamed away, every other
    word of the tree (the comments that still say NAME) as it is."""
    tags = [t for tags in index.by_name.values() for t in tags if t.name != name]
    return Index(tags, index.text, index.declared, index.built, index.modules)


# A name whose definition was renamed, its old name left in comments and
# callers: (the name, what the check says of it).
RENAMED = [
    ("require_may_wait_for_main", "`require_may_wait_for_main` is nowhere in the tree"),
    ("NoForeignWaitScope", "`NoForeignWaitScope` is not defined in `lumerk_tools/wait_forbidden.h`, the file named "
                           "with it (defined in no file)"),
]


@pytest.mark.parametrize("name,expected", RENAMED, ids=[r[0] for r in RENAMED])
def test_a_renamed_definition_left_in_a_comment_is_named(tree, name, expected):
    assert tree["index"].in_text(name), f"{name} no longer stands in the tree's text"
    found = problems(**{**tree, "index": without(tree["index"], name)})
    assert any(expected in line for line in found), f"wanted {expected!r}, got {found}"


# Names the build knows, and one it does not: (the map's text, the text
# planted, what the check says of it).
BUILD_NAMES = [
    ("(`tree_format`)", "(`test_format`)", "`test_format` is nowhere in the tree"),
    ("(`tree_map`)", "(`tree_maps`)", "`tree_maps` is nowhere in the tree"),
]


@pytest.mark.parametrize("text,planted,expected", BUILD_NAMES, ids=[b[1] for b in BUILD_NAMES])
def test_a_ctest_name_the_build_does_not_have_is_named(tree, text, planted, expected):
    assert tree["map_text"].count(text) == 1, f"the map no longer says {text!r}"
    assert tree["index"].in_text(planted.strip("(`)")) or planted == "(`tree_maps`)"
    found = problems(**{**tree, "map_text": tree["map_text"].replace(text, planted)})
    assert any(expected in line for line in found), f"wanted {expected!r}, got {found}"


def swap_lines(text: str, first: str, second: str) -> str:
    lines = text.splitlines(keepends=True)
    a = next(k for k, line in enumerate(lines) if line.lstrip().startswith(f"- `{first}`"))
    b = next(k for k, line in enumerate(lines) if line.lstrip().startswith(f"- `{second}`"))
    lines[a], lines[b] = lines[b], lines[a]
    return "".join(lines)


# Two layers of one list swapped: (the first folder, the second, what the
# check says).
SWAPPED = [
    ("lumerk_core/protected_store/", "lumerk_core/table_store/",
     "`lumerk_core/protected_store/` is listed after `lumerk_core/table_store/`, which lies above it"),
    ("src/secure_service/pairing/", "src/secure_service/desktop_api/",
     "`src/secure_service/pairing/` is listed after `src/secure_service/desktop_api/`, which lies above it"),
    ("kv_database/", "credential_store/", "`kv_database/` is listed after `credential_store/`, which lies above it"),
]


@pytest.mark.parametrize("first,second,expected", SWAPPED, ids=[s[0] for s in SWAPPED])
def test_layers_listed_out_of_the_checks_order_are_named(tree, first, second, expected):
    text = swap_lines(tree["map_text"], first, second)
    assert text != tree["map_text"]
    found = problems(**{**tree, "map_text": text})
    assert any(expected in line for line in found), f"wanted {expected!r}, got {found}"
