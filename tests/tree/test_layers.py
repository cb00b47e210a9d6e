"""The folders of src/ include only their own layer and the ones below it
(nothing below app/ includes app/, the desktop shell no other folder), and
so do the network core's, but for its listed two-way pairs; the check that
says so names a planted include that runs the wrong way by file and line, a
new two-way pair and a listed one that grew, however the include is spelled:
the includes are the preprocessor's own, with every option of the build's
compile commands read; and each core library's sources and links as the
build has them, unity batches on or off."""
import importlib.machinery
import json
import importlib.util
import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
CHECK = ROOT / "scripts" / "check-layers"
# The build the tree's own run reads its flags from (the suite's, after the
# build), and a cache of the planted trees' includes shared by this run.
BUILD = Path(os.environ.get("LUMERK_BUILD_DIR", ROOT / "build" / "test"))


@pytest.fixture(scope="module")
def cache(tmp_path_factory) -> Path:
    """The build's record of the tree's includes: the planted trees share
    the flags of the tree's folders, so their unchanged files are read from
    it."""
    return BUILD / "check-layers.cache" if BUILD.is_dir() else tmp_path_factory.mktemp("cache") / "layers.cache"


def run_check(root: Path, cache: Path, *, counts=False) -> subprocess.CompletedProcess:
    args = [sys.executable, str(CHECK)] + ([] if counts else ["--no-counts"]) + [str(root), str(BUILD)]
    return subprocess.run(args, capture_output=True, text=True, env={**os.environ, "LUMERK_LAYERS_CACHE": str(cache)})


def test_the_tree_includes_only_downwards(cache):
    result = run_check(ROOT, cache, counts=True)
    assert result.returncode == 0, result.stdout + result.stderr


def make_included(root: Path, planted: Path, line: str):
    """The files of the tree a planted include names, made empty where the
    tree being checked lacks them."""
    for name in re.findall(r'[<"]([^<>"]+\.h)[>"]', line):
        if name.startswith(("src/", "lumerk_core/")):
            target = root / name
        elif "/" in name or name.endswith(".h"):
            target = planted.parent / name
        else:
            continue
        target = Path(os.path.normpath(target))
        if str(target).startswith(str(root)) and not target.exists():
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text("// included\n")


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
    ("app/start/run_app.cpp", '#include "lumerk_core/rpc_processor/sent_traffic_table.h"',
     "app/start includes lumerk_core/rpc_processor/sent_traffic_table.h, inside the network core past its API"),
    ("lumerk_service/network_service.h", '#include "lumerk_core/lumerk_config/config.h"',
     "lumerk_service includes lumerk_core/lumerk_config/config.h, inside the network core past its API"),
    ("lumerk_service/network_service.cpp", '#include <lumerk_core/core_context/core_components.h>',
     "lumerk_service includes lumerk_core/core_context/core_components.h, inside the network core past its API"),
    ("lumerk_service/network_service.cpp", '#include "lumerk_core/lumerk_api/startup.h"', None),
    ("lumerk_service/network_service.h", '#include "lumerk_core/core_types/api_error.h"', None),
    ("secure_service/formats/base64.h", '#include "lumerk_core/typed_keys/base64url.h"', None),
]


@pytest.mark.parametrize("where,line,message", CASES, ids=[c[0] for c in CASES])
def test_a_planted_include_is_named_by_file_and_line(tmp_path, cache, where, line, message):
    planted = tmp_path / "src" / where
    planted.parent.mkdir(parents=True, exist_ok=True)
    planted.write_text("// first line\n" + line + "\n")
    make_included(tmp_path, planted, line)
    result = run_check(tmp_path, cache)
    if message is None:
        assert result.returncode == 0, result.stdout
    else:
        assert result.returncode == 1, f"{line} passed"
        assert f"src/{where}:2: {message}" in result.stdout, result.stdout


def test_a_quoted_include_is_found_beside_the_including_file_first(tmp_path, cache):
    """A header beside the including file shadows the one along the include
    path of the same name, as in the compiler."""
    shadow = tmp_path / "src" / "secure_service" / "contacts" / "src" / "app" / "app_config.h"
    shadow.parent.mkdir(parents=True)
    shadow.write_text("// a header of contacts' own\n")
    (tmp_path / "src" / "app" / "app_config.h").parent.mkdir(parents=True)
    (tmp_path / "src" / "app" / "app_config.h").write_text("// the program's\n")
    including = tmp_path / "src" / "secure_service" / "contacts" / "contact_answers.cpp"
    including.write_text('#include "src/app/app_config.h"\n')
    result = run_check(tmp_path, cache)
    assert result.returncode == 0, result.stdout
    including.write_text('#include <src/app/app_config.h>\n')
    result = run_check(tmp_path, cache)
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
    ("network_manager/planted.cpp", '#include "lumerk_core/routing_table/routing_table.h"', None),
    ("routing_table/planted.cpp", '#include "lumerk_core/network_manager/network_manager.h"',
     "lumerk_core/routing_table/planted.cpp:2: routing_table includes lumerk_core/network_manager/network_manager.h, "
     "a layer above it, and makes routing_table <-> network_manager a two-way pair"),
    ("core_context/planted.cpp", '#include "lumerk_core/lumerk_api/lumerk_api.h"',
     "lumerk_core/core_context/planted.cpp:2: core_context includes lumerk_core/lumerk_api/lumerk_api.h, "
     "a layer above it, and makes core_context <-> lumerk_api a two-way pair"),
    ("core_types/values/planted.h", '#include "lumerk_core/storage_manager/storage_manager.h"',
     "lumerk_core/core_types/values/planted.h:2: core_types includes lumerk_core/storage_manager/storage_manager.h, "
     "a layer above it, and makes core_types <-> storage_manager a two-way pair"),
    ("sideways/planted.cpp", '#include "lumerk_core/crypto/crypto.h"',
     "lumerk_core/sideways/planted.cpp:1: sideways is in no layer of the core"),
    # A header directly in lumerk_core/ is in no layer: it relays nothing
    # unseen.
    ("relay.h", '#include "lumerk_core/lumerk_api/lumerk_api.h"',
     "lumerk_core/relay.h:1: lumerk_core/relay.h is in no layer of the core"),
    ("storage_manager/planted.cpp", '#include "lumerk_core/crypto/crypto.h"', None),
    ("crypto/tests/planted_test.cpp", '#include "lumerk_core/storage_manager/storage_manager.h"', None),
]


def copy_sources(tree: Path, folder: str):
    shutil.copytree(ROOT / folder, tree / folder, symlinks=True,
                    ignore=lambda d, names: [n for n in names if not (Path(d, n).is_dir() or n.endswith(
                        (".h", ".cpp", ".inc", ".c", ".hpp")))])


# The folders under the core, which the core's files include: copied with
# it, so that the includes the build's record holds for the tree serve the
# copy.
BELOW = ("lumerk_tools", "kv_database", "credential_store")


@pytest.fixture(scope="module")
def core_sources(tmp_path_factory) -> Path:
    copy = tmp_path_factory.mktemp("tree")
    for folder in ("lumerk_core", *BELOW):
        copy_sources(copy, folder)
    return copy


@pytest.mark.parametrize("where,line,message", CORE_CASES, ids=[c[0] for c in CORE_CASES])
def test_a_planted_core_include_is_named(core_sources, cache, tmp_path, where, line, message):
    shutil.copytree(core_sources, tmp_path, dirs_exist_ok=True)
    planted = tmp_path / "lumerk_core" / where
    planted.parent.mkdir(parents=True, exist_ok=True)
    planted.write_text("// first line\n" + line + "\n")
    result = run_check(tmp_path, cache, counts=True)
    if message is None:
        assert result.returncode == 0, result.stdout
    else:
        assert result.returncode == 1, f"{line} passed"
        assert message in result.stdout.splitlines(), result.stdout


# A listed pair of core folders whose counts moved, in a check whose list
# names routing_table <-> network_manager: (the counts listed, the line the
# check must print, with the network manager's files that include the
# routing table as N).
LISTED_PAIR_CASES = [
    ((0, 1), r"lumerk_core/: the two-way pair routing_table <-> network_manager has grown "
             r"\(1 / \d+ files, listed 0 / 1\)"),
    ((2, 100000), r"lumerk_core/: the two-way pair routing_table <-> network_manager has lost files: "
                  r"lower its count \(1 / \d+ files, listed 2 / 100000\)"),
]


@pytest.mark.parametrize("counts,message", LISTED_PAIR_CASES, ids=["grown", "lost"])
def test_a_listed_core_pair_whose_counts_moved_is_named(core_sources, cache, tmp_path, counts, message):
    shutil.copytree(core_sources, tmp_path, dirs_exist_ok=True)
    planted = tmp_path / "lumerk_core" / "routing_table" / "planted.cpp"
    planted.write_text('// first line\n#include "lumerk_core/network_manager/network_manager.h"\n')
    # The check itself, with the pair listed: the same file, so that the
    # cache of the tree's includes serves it.
    loader = importlib.machinery.SourceFileLoader("check_layers", str(CHECK))
    layers = importlib.util.module_from_spec(importlib.util.spec_from_loader("check_layers", loader))
    loader.exec_module(layers)
    assert layers.CORE_PAIRS == {}
    layers.CORE_PAIRS = {("routing_table", "network_manager"): counts}
    includes, failed, _ = layers.all_includes(tmp_path, BUILD, cache)
    assert not failed, failed
    problems = layers.check_core(tmp_path, includes)
    assert any(re.fullmatch(message, line) for line in problems), f"no line is {message!r}: {problems}"

# However an include is spelled, the file the preprocessor enters is judged:
# (the planted files under src/ and what each holds, the file:line and
# message the check must print). Every file the include reaches exists.
SPELLINGS = [
    # An include through a macro.
    ({"secure_service/formats/text.cpp": '// first line\n#define WHERE "src/app/app_config.h"\n#include WHERE\n'},
     "src/secure_service/formats/text.cpp:3: formats includes src/app/app_config.h, a layer above it"),
    # An include continued on the next line.
    ({"secure_service/formats/text.cpp": '// first line\n#include \\\n  "src/app/app_config.h"\n'},
     "src/secure_service/formats/text.cpp:3: formats includes src/app/app_config.h, a layer above it"),
    # A comment before the #.
    ({"secure_service/formats/text.cpp": '// first line\n/* the program */ #include "src/app/app_config.h"\n'},
     "src/secure_service/formats/text.cpp:2: formats includes src/app/app_config.h, a layer above it"),
    # A two-level stringize.
    ({"secure_service/formats/text.cpp":
      '#define TEXT(x) #x\n#define STRING(x) TEXT(x)\n#include STRING(src/app/app_config.h)\n'},
     "src/secure_service/formats/text.cpp:3: formats includes src/app/app_config.h, a layer above it"),
    # A macro from a header of the tree.
    ({"secure_service/formats/where.h": '#define WHERE <src/app/app_config.h>\n',
      "secure_service/formats/text.cpp": '#include "src/secure_service/formats/where.h"\n#include WHERE\n'},
     "src/secure_service/formats/text.cpp:2: formats includes src/app/app_config.h, a layer above it"),
    # A comment between the # and the directive's name.
    ({"secure_service/formats/text.cpp": '// first line\n#/* here */include "src/app/app_config.h"\n'},
     "src/secure_service/formats/text.cpp:2: formats includes src/app/app_config.h, a layer above it"),
    # The directive's name split by a backslash-newline.
    ({"secure_service/formats/text.cpp": '// first line\n#inc\\\nlude "src/app/app_config.h"\n'},
     "src/secure_service/formats/text.cpp:3: formats includes src/app/app_config.h, a layer above it"),
    # An include inside a header directly in src/secure_service/, which is
    # in no layer: the header is named though it includes nothing above.
    ({"secure_service/relay.h": '#include "src/secure_service/formats/text.h"\n'},
     "src/secure_service/relay.h:1: secure_service is in no layer"),
]


@pytest.mark.parametrize("files,message", SPELLINGS, ids=[str(i) for i in range(len(SPELLINGS))])
def test_an_include_is_judged_however_it_is_spelled(tmp_path, cache, files, message):
    (tmp_path / "src" / "app").mkdir(parents=True)
    (tmp_path / "src" / "app" / "app_config.h").write_text("// the program's\n")
    (tmp_path / "src" / "secure_service" / "formats").mkdir(parents=True)
    (tmp_path / "src" / "secure_service" / "formats" / "text.h").write_text("// text\n")
    for where, text in files.items():
        (tmp_path / "src" / where).write_text(text)
    result = run_check(tmp_path, cache)
    assert result.returncode == 1, result.stdout + result.stderr
    assert message in result.stdout.splitlines(), result.stdout + result.stderr


def test_a_folder_or_a_file_reached_through_a_symbolic_link_is_judged_by_its_real_path(tmp_path, cache):
    app = tmp_path / "src" / "app"
    app.mkdir(parents=True)
    (app / "app_config.h").write_text("// the program's\n")
    formats = tmp_path / "src" / "secure_service" / "formats"
    formats.mkdir(parents=True)
    (formats / "up").symlink_to(app, target_is_directory=True)
    (formats / "config.h").symlink_to(app / "app_config.h")
    for line in ('#include "src/secure_service/formats/up/app_config.h"', '#include "config.h"'):
        (formats / "text.cpp").write_text("// first line\n" + line + "\n")
        result = run_check(tmp_path, cache)
        assert result.stdout == ("src/secure_service/formats/text.cpp:2: formats includes src/app/app_config.h, "
                                 "a layer above it\n"), line + " printed " + result.stdout + result.stderr


@pytest.fixture(scope="module")
def src_sources(tmp_path_factory) -> Path:
    copy = tmp_path_factory.mktemp("tree")
    for folder in ("src", "lumerk_core", *BELOW):
        copy_sources(copy, folder)
    return copy


# src/'s folders include only downwards, and a pair inside one layer is
# counted like the core's: (the planted file,
# the line, what the check prints).
SRC_PAIR_CASES = [
    ("secure_service/state/planted.h", '#include "src/secure_service/accounts/session/session.h"',
     "src/secure_service/state/planted.h:2: state includes src/secure_service/accounts/session/session.h, "
     "a layer above it"),
    ("secure_service/history/planted.h", '#include "src/secure_service/trust/peer_trust.h"',
     "src/secure_service/history/planted.h:2: history includes src/secure_service/trust/peer_trust.h of its own "
     "layer, and makes history <-> trust a pair the list does not name"),
    ("app/update/planted.h", '#include "src/app/start/app.h"',
     "src/app/update/planted.h:2: app/update includes src/app/start/app.h, a layer above it"),
]


@pytest.mark.parametrize("where,line,message", SRC_PAIR_CASES, ids=[c[0] for c in SRC_PAIR_CASES])
def test_an_include_between_src_folders_that_the_layers_refuse_is_named(src_sources, cache, tmp_path, where, line, message):
    shutil.copytree(src_sources, tmp_path, dirs_exist_ok=True, symlinks=True)
    planted = tmp_path / "src" / where
    planted.write_text("// first line\n" + line + "\n")
    result = run_check(tmp_path, cache, counts=True)
    assert message in result.stdout.splitlines(), result.stdout + result.stderr


# A small tree of core libraries declared as the tree declares its own
# (cmake/Lumerk.cmake's lumerk_library: a name, DIRS and DEPS), configured
# by CMake: the check reads each library's sources and dependencies from the
# build's model, however the CMake files give them.
MINI_LUMERK = """\
function(lumerk_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS" ${ARGN})
  set(sources "")
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB s CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${s})
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()
"""
MINI_TREE = {
    "CMakeLists.txt": "cmake_minimum_required(VERSION 3.25)\nproject(mini LANGUAGES CXX)\n"
                      "include(cmake/Lumerk.cmake)\nadd_subdirectory(lumerk_tools)\nadd_subdirectory(lumerk_core)\n",
    "cmake/Lumerk.cmake": MINI_LUMERK,
    "lumerk_tools/CMakeLists.txt": "add_library(lumerk_tools STATIC ${CMAKE_CURRENT_SOURCE_DIR}/result.cpp)\n",
    "lumerk_tools/result.cpp": "int tools_result = 0;\n",
    "lumerk_core/CMakeLists.txt": "include(core_types/library.cmake)\ninclude(rpc_coders/library.cmake)\n"
                                  "include(storage_manager/library.cmake)\n"
                                  "include(storage_manager/inspect_record/library.cmake)\n",
    "lumerk_core/core_types/library.cmake": "lumerk_library(lumerk_core_types\n  DIRS core_types\n  DEPS lumerk_tools)\n",
    "lumerk_core/core_types/values.cpp": "int core_values = 0;\n",
    "lumerk_core/rpc_coders/library.cmake": "lumerk_library(lumerk_rpc_coders\n  DIRS rpc_coders\n"
                                            "  DEPS lumerk_core_types)\n",
    "lumerk_core/rpc_coders/coder.cpp": "int rpc_coder = 0;\n",
    "lumerk_core/storage_manager/library.cmake": "lumerk_library(lumerk_storage_manager\n  DIRS storage_manager\n"
                                                 "  DEPS lumerk_rpc_coders)\n",
    "lumerk_core/storage_manager/manager.cpp": "int storage = 0;\n",
    "lumerk_core/storage_manager/inspect_record/library.cmake":
        "lumerk_library(lumerk_rpc_inspect_value\n  DIRS storage_manager/inspect_record storage_manager/inspect_record/rpc\n"
        "  DEPS lumerk_rpc_coders)\n",
    "lumerk_core/storage_manager/inspect_record/inspect.cpp": "int inspect = 0;\n",
    "lumerk_core/storage_manager/inspect_record/rpc/question.cpp": "int inspect_question = 0;\n",
}

UPWARD = "lumerk_rpc_coders (rpc_coders) depends on lumerk_storage_manager (storage_manager), a layer above it (in the build)"
# The core's libraries against its layers: (what is planted, the CMake file
# it changes, a text of it, what replaces that text, the line the check must
# print).
LIBRARY_CASES = [
    ("DEPS upward", "lumerk_core/rpc_coders/library.cmake", "DEPS lumerk_core_types",
     "DEPS lumerk_core_types lumerk_storage_manager", UPWARD),
    ("DEPS through a variable", "lumerk_core/rpc_coders/library.cmake", "lumerk_library(",
     "set(more lumerk_storage_manager)\nlumerk_library(", None),
    ("target_link_libraries upward", "lumerk_core/rpc_coders/library.cmake", "DEPS lumerk_core_types)\n",
     "DEPS lumerk_core_types)\ntarget_link_libraries(lumerk_rpc_coders PUBLIC lumerk_storage_manager)\n", UPWARD),
    ("add_dependencies upward", "lumerk_core/rpc_coders/library.cmake", "DEPS lumerk_core_types)\n",
     "DEPS lumerk_core_types)\nadd_dependencies(lumerk_rpc_coders lumerk_storage_manager)\n", UPWARD),
    ("target_sources from another folder", "lumerk_core/rpc_coders/library.cmake", "DEPS lumerk_core_types)\n",
     "DEPS lumerk_core_types)\ntarget_sources(lumerk_rpc_coders PRIVATE "
     "${CMAKE_CURRENT_SOURCE_DIR}/storage_manager/manager.cpp)\n",
     "lumerk_core/storage_manager/manager.cpp: a source of lumerk_rpc_coders (in the build) outside "
     "lumerk_core/rpc_coders and its sub-folders, or in another library's folder"),
    ("a folder of another library", "lumerk_core/storage_manager/library.cmake", "DIRS storage_manager",
     "DIRS storage_manager storage_manager/inspect_record/rpc",
     "lumerk_core/storage_manager/inspect_record/rpc/question.cpp: a source of lumerk_storage_manager (in the build) "
     "outside lumerk_core/storage_manager and its sub-folders, or in another library's folder"),
    ("a declaration in another CMake file", "lumerk_core/CMakeLists.txt", "include(rpc_coders/library.cmake)\n",
     "include(rpc_coders/library.cmake)\ninclude(rpc_coders/more.cmake)\n",
     "lumerk_core/storage_manager/manager.cpp: a source of lumerk_rpc_more (in the build) outside "
     "lumerk_core/rpc_coders and its sub-folders, or in another library's folder"),
    ("a library in no layer", "lumerk_core/CMakeLists.txt", "include(rpc_coders/library.cmake)\n",
     "include(rpc_coders/library.cmake)\ninclude(sideways/library.cmake)\n",
     "lumerk_core/sideways: lumerk_sideways is in sideways, no layer of the core"),
]
EXTRA_FILES = {
    "lumerk_core/rpc_coders/more.cmake": "lumerk_library(lumerk_rpc_more\n  DIRS storage_manager\n  DEPS lumerk_core_types)\n",
    "lumerk_core/sideways/library.cmake": "lumerk_library(lumerk_sideways\n  DIRS sideways\n  DEPS lumerk_core_types)\n",
}


def configure(root: Path) -> Path:
    """The tree configured as scripts/test configures its build: the model
    asked for first."""
    build = root / "build"
    (build / ".cmake/api/v1/query").mkdir(parents=True, exist_ok=True)
    (build / ".cmake/api/v1/query/codemodel-v2").write_text("")
    done = subprocess.run(["cmake", "-G", "Ninja", "-S", str(root), "-B", str(build)], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    return build


def run_library_check(root: Path, build: Path, cache: Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(CHECK), "--no-counts", str(root), str(build)], capture_output=True,
                          text=True, env={**os.environ, "LUMERK_LAYERS_CACHE": str(cache)})


@pytest.mark.parametrize("what,where,text,planted,message", LIBRARY_CASES, ids=[c[0] for c in LIBRARY_CASES])
def test_a_core_library_across_folders_or_depending_upwards_is_named(tmp_path, what, where, text, planted, message):
    for name, content in {**MINI_TREE, **EXTRA_FILES}.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(content)
    cache = tmp_path / "layers.cache"
    result = run_library_check(tmp_path, configure(tmp_path), cache)
    assert result.returncode == 0, result.stdout
    changed = tmp_path / where
    assert text in changed.read_text()
    changed.write_text(changed.read_text().replace(text, planted, 1))
    if "sideways" in planted:
        (tmp_path / "lumerk_core/sideways/side.cpp").write_text("int side = 0;\n")
    if message is None:  # the variable named in DEPS
        rpc = tmp_path / "lumerk_core/rpc_coders/library.cmake"
        rpc.write_text(rpc.read_text().replace("DEPS lumerk_core_types", "DEPS lumerk_core_types ${more}"))
        message = UPWARD
    result = run_library_check(tmp_path, configure(tmp_path), cache)
    assert result.returncode == 1, f"{what} passed:\n{result.stdout}"
    assert message in result.stdout.splitlines(), result.stdout


def test_a_tree_without_a_build_model_is_named(tmp_path):
    for name, content in MINI_TREE.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(content)
    (tmp_path / "build").mkdir()
    result = run_library_check(tmp_path, tmp_path / "build", tmp_path / "layers.cache")
    assert result.returncode == 1
    assert "no build model" in result.stdout, result.stdout


# The folders under the core: (the planted file from the root, its include,
# the message, or None when the include is allowed).
BELOW_CORE_CASES = [
    ("lumerk_tools/planted.h", '#include "src/secure_service/formats/text.h"',
     "lumerk_tools includes src/secure_service/formats/text.h, a layer above it"),
    ("lumerk_tools/planted.h", '#include "lumerk_core/core_types/api_error.h"',
     "lumerk_tools includes lumerk_core/core_types/api_error.h, a layer above it"),
    ("lumerk_tools/planted.h", '#include "kv_database/connection.h"',
     "lumerk_tools includes kv_database/connection.h, a layer above it"),
    ("kv_database/planted.cpp", '#include "credential_store/secure.h"',
     "kv_database includes credential_store/secure.h, a layer above it"),
    ("credential_store/planted.cpp", '#include "lumerk_core/lumerk_api/startup.h"',
     "credential_store includes lumerk_core/lumerk_api/startup.h, a layer above it"),
    ("kv_database/planted.cpp", '#include "lumerk_tools/result.h"', None),
    ("credential_store/planted.cpp", '#include "kv_database/connection.h"', None),
    ("kv_database/tests/planted_test.cpp", '#include "src/secure_service/formats/text.h"', None),
]


@pytest.mark.parametrize("where,line,message", BELOW_CORE_CASES, ids=[c[0] + ":" + c[1] for c in BELOW_CORE_CASES])
def test_an_include_upwards_from_under_the_core_is_named(tmp_path, cache, where, line, message):
    planted = tmp_path / where
    planted.parent.mkdir(parents=True, exist_ok=True)
    planted.write_text("// first line\n" + line + "\n")
    for name in re.findall(r'"([^"]+\.h)"', line):
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text("// included\n")
    result = run_check(tmp_path, cache)
    if message is None:
        assert result.returncode == 0, result.stdout
    else:
        assert result.returncode == 1, f"{line} passed"
        assert f"{where}:2: {message}" in result.stdout, result.stdout


# Links and sources planted in the tree's own CMake files, as a newcomer
# would write them: (the line appended to lumerk_core/CMakeLists.txt, the
# line the check prints), judged in a copy of the tree configured as the
# suite's build is, with unity batches on and off.
TREE_PLANTS = [
    ("target_link_libraries(lumerk_crypto PUBLIC lumerk_storage_manager)",
     "lumerk_crypto (crypto) depends on lumerk_storage_manager (storage_manager), a layer above it (in the build)"),
    ("target_sources(lumerk_protected_store PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/routing_table/privacy.cpp)",
     "lumerk_core/routing_table/privacy.cpp: a source of lumerk_protected_store (in the build) outside "
     "lumerk_core/protected_store and its sub-folders, or in another library's folder"),
    ("add_dependencies(lumerk_config lumerk_rpc_processor)",
     "lumerk_config (lumerk_config) depends on lumerk_rpc_processor (rpc_processor), a layer above it (in the build)"),
]


def linked_copy(tree: Path):
    """The tree's files, hard-linked (copied where the copy lies on another
    file system; its builds and .git left out): a planted file is written
    anew, never through its link."""
    for folder, folders, files in os.walk(ROOT):
        relative = Path(folder).relative_to(ROOT)
        folders[:] = [f for f in folders if f not in ("__pycache__", ".git") and (relative.parts or f != "build")]
        (tree / relative).mkdir(parents=True, exist_ok=True)
        for name in files:
            try:
                os.link(Path(folder) / name, tree / relative / name, follow_symlinks=False)
            except OSError:
                shutil.copy2(Path(folder) / name, tree / relative / name, follow_symlinks=False)


def configure_as_the_suite(tree: Path, unity: str) -> Path:
    """The tree configured with the options of the suite's build (its
    build type and flags, the project's own options), unity batches as
    given, the model asked for first."""
    options = []
    cache = BUILD / "CMakeCache.txt"
    for line in cache.read_text().splitlines() if cache.is_file() else ():
        m = re.match(r"^((?:LUMERK_|CMAKE_BUILD_TYPE|CMAKE_CXX_FLAGS_DEBUG|CMAKE_DISABLE_PRECOMPILE_HEADERS)[\w]*)"
                     r":(\w+)=(.*)$", line)
        if m and m.group(2) not in ("INTERNAL", "STATIC") and m.group(1) != "LUMERK_UNITY":
            options.append(f"-D{m.group(1)}:{m.group(2)}={m.group(3)}")
    build = tree / "build" / "test"
    (build / ".cmake/api/v1/query").mkdir(parents=True, exist_ok=True)
    (build / ".cmake/api/v1/query/codemodel-v2").write_text("")
    done = subprocess.run(["cmake", "-G", "Ninja", "-S", str(tree), "-B", str(build), *options, f"-DLUMERK_UNITY={unity}"],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    return build


@pytest.mark.parametrize("unity", ["ON", "OFF"])
def test_links_and_sources_planted_in_the_tree_are_named_with_unity_batches_on_and_off(tmp_path, cache, unity):
    tree = tmp_path / "tree"
    linked_copy(tree)
    planted = tree / "lumerk_core" / "CMakeLists.txt"
    text = planted.read_text()
    planted.unlink()
    planted.write_text(text + "".join(line + "\n" for line, _ in TREE_PLANTS))
    build = configure_as_the_suite(tree, unity)
    result = subprocess.run([sys.executable, str(CHECK), str(tree), str(build)], capture_output=True, text=True,
                            env={**os.environ, "LUMERK_LAYERS_CACHE": str(cache)})
    # The plants, and nothing else: the tree itself passes.
    assert sorted(result.stdout.splitlines()) == sorted(message for _, message in TREE_PLANTS), \
        result.stdout + result.stderr
    assert result.returncode == 1


# The ways a compile command gives the include path that reaches the
# program's configuration (src/app/) and the definition naming it: each
# makes the planted includes reach it, so the check names them.
APP = "{root}/src/app"
OPTION_FORMS = [
    ["-I", APP], ["-I" + APP], ["--include-directory=" + APP], ["--include-directory", APP], ["-iquote", APP],
    ["-iquote" + APP], ["-isystem", APP], ["-isystem" + APP], ["-idirafter", APP], ["-idirafter" + APP],
    ["--include-directory-after=" + APP], ["-Xpreprocessor", "-I" + APP], ["-Wp,-I" + APP], ["-I", "src/app"],
    ["-Xclang", "-include-pch", "-Xclang", "/pch/cmake_pch.hxx.pch", "-Xclang", "-I", "-Xclang", APP],
    ["-I", "../tree/src/app"], ["-I", APP, "-x", "c++", "-MF", "-I", "-o", "x.o"],
    ["-DWHERE=<src/app/app_config.h>"], ["-D", "WHERE=<src/app/app_config.h>"],
    ["--define-macro=WHERE=<src/app/app_config.h>"], ["--define-macro", "WHERE=<src/app/app_config.h>"],
]


def plant_commands(root: Path, build: Path, *options: list[str], as_text=False):
    """A build whose compile commands give the formats' files the options
    (last), the tree's root as their include path."""
    entries = []
    for number, given in enumerate(options):
        args = ["/usr/bin/c++", f"-I{root}", "-c", f"src/secure_service/formats/text{number}.cpp", "-o",
                f"text{number}.o", *[o.replace("{root}", str(root)) for o in given]]
        entry = {"directory": str(root), "file": f"src/secure_service/formats/text{number}.cpp"}
        entry.update({"command": " ".join(shlex.quote(a) for a in args)} if as_text else {"arguments": args})
        entries.append(entry)
    build.mkdir(exist_ok=True)
    (build / "compile_commands.json").write_text(json.dumps(entries))


def option_tree(tmp_path: Path) -> Path:
    root = tmp_path / "tree"
    (root / "src/app").mkdir(parents=True)
    (root / "src/app/app_config.h").write_text("// the program's\n")
    (root / "src/secure_service/formats").mkdir(parents=True)
    return root


@pytest.mark.parametrize("given", OPTION_FORMS, ids=[" ".join(f) for f in OPTION_FORMS])
@pytest.mark.parametrize("as_text", [False, True], ids=["arguments", "command"])
def test_every_form_of_an_include_path_or_definition_in_the_build_is_read(tmp_path, given, as_text):
    root = option_tree(tmp_path)
    line = "#include WHERE" if given[0].startswith(("-D", "--define")) else '#include "app_config.h"'
    (root / "src/secure_service/formats/text0.cpp").write_text(f"// first line\n{line}\n")
    # A file of a folder no command compiles is read with the options of
    # every command together.
    (root / "src/secure_service/crypto").mkdir(parents=True)
    (root / "src/secure_service/crypto/key.cpp").write_text(f"// first line\n{line}\n")
    plant_commands(root, tmp_path / "build", given, given, as_text=as_text)
    (root / "src/secure_service/formats/text1.cpp").write_text("// the same options again\n")
    result = run_library_check(root, tmp_path / "build", tmp_path / "layers.cache")
    assert result.stdout.splitlines() == [
        "src/secure_service/crypto/key.cpp:2: crypto includes src/app/app_config.h, a layer above it",
        "src/secure_service/formats/text0.cpp:2: formats includes src/app/app_config.h, a layer above it",
    ], result.stdout + result.stderr


# Options the check cannot read: (the options, what it says of them).
UNREAD = [
    (["-Zfrob"], "holds -Zfrob, which the check cannot read"),
    (["-I"], "holds -I without its value, which the check cannot read"),
    (["-include"], "holds -include without its value, which the check cannot read"),
    (["--include-directory"], "holds --include-directory without its value, which the check cannot read"),
]


@pytest.mark.parametrize("given,message", UNREAD, ids=[u[0][0] for u in UNREAD])
def test_an_option_the_check_cannot_read_is_named(tmp_path, given, message):
    root = option_tree(tmp_path)
    (root / "src/secure_service/formats/text0.cpp").write_text("// first line\n")
    plant_commands(root, tmp_path / "build", given)
    result = run_library_check(root, tmp_path / "build", tmp_path / "layers.cache")
    assert result.returncode == 1, result.stdout + result.stderr
    assert not result.stderr, result.stderr
    assert f"the command of src/secure_service/formats/text0.cpp {message}: say in scripts/check-layers whether " \
           "it changes what the preprocessor finds" in result.stdout, result.stdout


def test_an_include_a_header_makes_is_named_at_the_header_not_at_its_includers(tmp_path, cache):
    (tmp_path / "src/app").mkdir(parents=True)
    (tmp_path / "src/app/app_config.h").write_text("// the program's\n")
    formats = tmp_path / "src/secure_service/formats"
    formats.mkdir(parents=True)
    (formats / "wrap.h").write_text('#pragma once\n#include "src/app/app_config.h"\n')
    (formats / "text.cpp").write_text('// first line\n#include "src/secure_service/formats/wrap.h"\n')
    result = run_check(tmp_path, cache)
    assert result.stdout == ("src/secure_service/formats/wrap.h:2: formats includes src/app/app_config.h, "
                             "a layer above it\n"), result.stdout + result.stderr
