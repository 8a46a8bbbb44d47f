"""The host package's modules import one way, read from their source with `ast` (nothing is
imported): no circle among them, no import from a lower layer to a higher one, no pyarrow,
paho, ray or numpy in the pipeline model (`config`), and no import inside a function but of an
optional dependency or one listed in LATE_IMPORTS with its reason.

An import names the module it binds: `from .io import mqtt` is an import of
`pipeline_backend.io.mqtt`, `from ..errors import PipelineError` one of `pipeline_backend.errors`.
`importlib.import_module("name")` with a literal name counts as an import of that name."""

import ast
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path

import pytest

PACKAGE = "pipeline_backend"
SOURCES = Path(__file__).resolve().parents[1] / "host" / PACKAGE

# Lowest first, by the name under the package; "" is the package's own __init__, which imports
# the runner's names lazily, by name, and so may name anything.
LAYERS = {
    "errors": 0,
    "_host": 0,
    "_batch": 0,
    "_stats": 0,
    "config": 1,
    "io": 2,
    "engine": 3,
    "resume": 4,
    "scale": 5,
    "api": 6,
    "cli": 6,
    "command": 6,
    "plot": 6,
    "polars_namespace": 6,
    "stopping": 6,
    "__main__": 6,
    "": 6,
}

# What the pipeline model must load without: it is read and checked before any data is.
NOT_IN_CONFIG = ("pyarrow", "paho", "ray", "numpy")

# Optional dependencies, imported where they are used so that a run without them works.
OPTIONAL = ("ray", "paho", "matplotlib", "tqdm")
# Of the standard library: only `__version__` reads it.
LATE_STANDARD = ("importlib.metadata",)

# Every other import inside a function, by the file that makes it and the module it imports,
# with the reason it is made late. An import made late to dodge a circle does not belong here.
LATE_IMPORTS = {
    ("__main__.py", "pipeline_backend.cli"): (
        "SIGTERM and Ctrl-C are handled before the command's imports (pyarrow, numpy) start: "
        "a stop while they load ends with the stop's status, not a traceback"
    ),
    ("cli.py", "pipeline_backend.command"): (
        "a run's modules import pyarrow and numpy (some 0.4 s): --help, the schema and a "
        "pipeline file that does not load go without them"
    ),
    ("command.py", "pipeline_backend.scale"): (
        "Ray's workers are some 50 ms of modules that only --workers needs"
    ),
    ("io/text_formats.py", "pyarrow.compute"): (
        "about 60 ms to load; only JSON times that mix whole and fractional numbers need it"
    ),
    ("io/broker_decoding.py", "pyarrow.compute"): (
        "about 60 ms to load, which every command would pay; only a broker's input needs it"
    ),
    ("cli.py", "pipeline_backend"): (
        "__version__ reads the installed metadata, which only --version needs"
    ),
    ("io/locations.py", "pyarrow.dataset"): (
        "imports pandas, a quarter of a second and tens of MB; only a partitioned input needs it"
    ),
    ("io/writers.py", "pyarrow.compute"): (
        "takes a while to load (a tenth of a second over pyarrow) and rolling() loads it for "
        "nothing else; only timestamps written as text need it"
    ),
}


@dataclass(frozen=True)
class Import:
    importer: str  # the importing module, dotted: pipeline_backend.io.sources
    file: str  # its file under the package: io/sources.py
    line: int
    text: str  # the statement as written
    target: str  # the module it imports, absolute
    name: str | None  # for `from X import name` of a module outside the package, the name
    in_function: bool

    def __str__(self) -> str:
        return f"{self.file}:{self.line}: {self.text}"


@dataclass(frozen=True)
class Graph:
    modules: dict[str, str]  # dotted name -> file under the package (a stub for a native one)
    imports: list[Import]

    def inside(self) -> list[Import]:
        """The imports of one of the package's modules by another."""
        return [i for i in self.imports if i.target in self.modules]


def module_name(file: Path, root: Path, package: str) -> str:
    parts = [package, *file.relative_to(root).with_suffix("").parts]
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def parse_package(root: Path, package: str = PACKAGE) -> Graph:
    """The modules under `root` (a native one by its stub) and every import they make."""
    modules: dict[str, str] = {}
    for file in sorted(root.rglob("*.py*")):
        if file.suffix == ".py" or (file.suffix == ".pyi" and not file.with_suffix(".py").exists()):
            modules[module_name(file, root, package)] = file.relative_to(root).as_posix()
    imports = []
    for module, file in modules.items():
        if file.endswith(".py"):
            source = (root / file).read_text(encoding="utf-8")
            is_package = file.endswith("__init__.py")
            imports += _imports(module, file, source, is_package, set(modules))
    return Graph(modules, imports)


def _imports(
    module: str, file: str, source: str, is_package: bool, known: set[str]
) -> Iterator[Import]:
    here = module if is_package else module.rpartition(".")[0]
    for node, in_function in _scoped(ast.parse(source, file)):
        for target, name in _targets(node, here, known):
            text = ast.get_source_segment(source, node) or ast.unparse(node)
            yield Import(module, file, node.lineno, text, target, name, in_function)


def _targets(node: ast.AST, here: str, known: set[str]) -> Iterator[tuple[str, str | None]]:
    """The modules `node` imports, if it is an import, each with the name taken from it when
    the statement is `from X import name` of a module outside the package."""
    if isinstance(node, ast.Import):
        for alias in node.names:
            yield alias.name, None
    elif isinstance(node, ast.ImportFrom):
        base = node.module or ""
        if node.level:
            parts = here.split(".")
            base = ".".join(parts[: len(parts) - node.level + 1] + ([base] if base else []))
        for alias in node.names:
            submodule = f"{base}.{alias.name}"
            if submodule in known:
                yield submodule, None
            else:
                yield base, None if base in known else alias.name
    elif _literal_import_module(node):
        yield node.args[0].value, None


def _literal_import_module(node: ast.AST) -> bool:
    return (
        isinstance(node, ast.Call)
        and ast.unparse(node.func) in ("importlib.import_module", "import_module")
        and len(node.args) == 1
        and isinstance(node.args[0], ast.Constant)
        and isinstance(node.args[0].value, str)
        and not node.args[0].value.startswith(".")
    )


def _scoped(node: ast.AST, in_function: bool = False) -> Iterator[tuple[ast.AST, bool]]:
    """Every node under `node`, with whether it runs in a function rather than on import. An
    `if TYPE_CHECKING:` block is module level: the type checker follows it as an import."""
    yield node, in_function
    inner = in_function or isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda))
    for child in ast.iter_child_nodes(node):
        yield from _scoped(child, inner)


def layer_of(module: str) -> int | None:
    return LAYERS.get(module.split(".")[1] if "." in module else "")


def _root_in(module: str, roots: tuple[str, ...]) -> bool:
    return any(module == root or module.startswith(root + ".") for root in roots)


# The rules: each returns one line per fault.


def circles(graph: Graph) -> list[str]:
    """Each circle of module-level imports (TYPE_CHECKING ones too), by the statements that make
    it, one circle per group of modules that reach each other."""
    edges: dict[str, dict[str, Import]] = {module: {} for module in graph.modules}
    for i in graph.inside():
        if not i.in_function:
            edges[i.importer].setdefault(i.target, i)
    faults = []
    for group in _strong_groups(edges):
        start = min(group)
        path = _path_back(edges, start, group)
        steps = [edges[a][b] for a, b in zip(path, path[1:], strict=False)]
        faults.append(" -> ".join(path) + "\n      " + "\n      ".join(map(str, steps)))
    return faults


def _strong_groups(edges: dict[str, dict[str, Import]]) -> list[set[str]]:
    """The groups of two or more modules that reach each other, and modules that import
    themselves (Tarjan's algorithm)."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    groups = []

    def visit(module: str) -> None:
        index[module] = low[module] = len(index)
        stack.append(module)
        for target in edges[module]:
            if target not in index:
                visit(target)
                low[module] = min(low[module], low[target])
            elif target in stack:
                low[module] = min(low[module], index[target])
        if low[module] == index[module]:
            group = set()
            while True:
                member = stack.pop()
                group.add(member)
                if member == module:
                    break
            if len(group) > 1 or module in edges[module]:
                groups.append(group)

    for module in sorted(edges):
        if module not in index:
            visit(module)
    return groups


def _path_back(edges: dict[str, dict[str, Import]], start: str, group: set[str]) -> list[str]:
    """A shortest path within `group` from `start` back to itself."""
    came = {start: [start]}
    frontier = [start]
    while frontier:
        following = []
        for module in frontier:
            for target in sorted(edges[module]):
                if target == start:
                    return [*came[module], start]
                if target in group and target not in came:
                    came[target] = [*came[module], target]
                    following.append(target)
        frontier = following
    raise AssertionError(f"{start} is in a circle it cannot get back to")


def upward(graph: Graph) -> list[str]:
    faults = [
        f"{m}: in no layer; give it one in LAYERS" for m in graph.modules if layer_of(m) is None
    ]
    for i in graph.inside():
        low, high = layer_of(i.importer), layer_of(i.target)
        if low is not None and high is not None and high > low:
            faults.append(f"{i}  (layer {low} imports layer {high})")
    return faults


def heavy_config(graph: Graph) -> list[str]:
    return [
        str(i)
        for i in graph.imports
        if i.file.startswith("config/") and _root_in(i.target, NOT_IN_CONFIG)
    ]


def _late_is_optional(i: Import) -> bool:
    named = [i.target] + ([f"{i.target}.{i.name}"] if i.name else [])
    return any(_root_in(m, OPTIONAL) or m in LATE_STANDARD for m in named)


def late_imports(graph: Graph) -> list[str]:
    late = [i for i in graph.imports if i.in_function and not _late_is_optional(i)]
    faults = [
        f"{i}  (not an optional dependency)" for i in late if (i.file, i.target) not in LATE_IMPORTS
    ]
    made = {(i.file, i.target) for i in late}
    faults += [
        f"LATE_IMPORTS lists {file}: {target}, an import no longer made late"
        for file, target in LATE_IMPORTS
        if (file, target) not in made
    ]
    return faults


RULES: dict[str, Callable[[Graph], list[str]]] = {
    "no-circles": circles,
    "imports-go-down-the-layers": upward,
    "config-without-pyarrow-paho-ray-numpy": heavy_config,
    "late-imports-only-of-optional-dependencies": late_imports,
}


@pytest.fixture(scope="module")
def graph() -> Graph:
    return parse_package(SOURCES)


@pytest.mark.parametrize("rule", RULES.values(), ids=RULES.keys())
def test_package(graph, rule):
    faults = rule(graph)
    if faults:
        pytest.fail("\n".join(faults), pytrace=False)


def test_the_graph_sees_every_module(graph):
    # A wrong path or a parser that finds nothing would pass every rule.
    assert {f"{PACKAGE}.config.load", f"{PACKAGE}._batch", PACKAGE} <= set(graph.modules)
    assert any(i.target == f"{PACKAGE}.config.model" for i in graph.inside())


# Each rule over a small package of its own, made to break it once.
FAULTS = {
    "circle-through-type-checking": (
        {
            "config/a.py": "import typing\nif typing.TYPE_CHECKING:\n    from .b import B",
            "config/b.py": "from .a import A",
        },
        circles,
        "pkg.config.a -> pkg.config.b -> pkg.config.a",
    ),
    "circle-through-an-init": (
        {"io/__init__.py": "from .x import y", "io/x.py": "from . import z"},
        circles,
        "io/x.py:1: from . import z",
    ),
    "upward": ({"io/x.py": "from ..engine import y", "engine/y.py": ""}, upward, "io/x.py:1:"),
    "upward-late": (
        {"errors.py": "def f():\n    from . import api", "api.py": ""},
        upward,
        "errors.py:2:",
    ),
    "no-layer": ({"extra.py": ""}, upward, "pkg.extra: in no layer"),
    "numpy-in-config": ({"config/x.py": "import numpy.typing"}, heavy_config, "config/x.py:1:"),
    "late-pyarrow": (
        {"io/x.py": "def f():\n    import pyarrow.csv"},
        late_imports,
        "io/x.py:2: import pyarrow.csv",
    ),
    "late-by-name": (
        {"io/x.py": "import importlib\ndef f():\n    importlib.import_module('json')"},
        late_imports,
        "io/x.py:3:",
    ),
}


@pytest.mark.parametrize(("files", "rule", "fault"), FAULTS.values(), ids=FAULTS.keys())
def test_each_rule_finds_its_fault(tmp_path, files, rule, fault):
    root = tmp_path / "pkg"
    for name, text in {"__init__.py": "", **files}.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text + "\n")
    assert any(fault in line for line in rule(parse_package(root, "pkg"))), rule.__name__


def test_late_imports_of_optional_dependencies_pass(tmp_path):
    root = tmp_path / "pkg"
    root.mkdir()
    (root / "__init__.py").write_text(
        "def f():\n    import ray\n    import paho.mqtt.client\n"
        "    from matplotlib.figure import Figure\n    from tqdm import tqdm\n"
        "    from importlib import metadata\n"
    )
    faults = late_imports(parse_package(root, "pkg"))
    assert not [line for line in faults if "not an optional dependency" in line]


def test_loading_the_pipeline_model_loads_no_pyarrow(run_python):
    # PYTHONPATH as the test run has it, so the tree under test is what loads.
    out = run_python("import sys, pipeline_backend.config.load; print('pyarrow' in sys.modules)")
    assert out.strip() == "False"


@pytest.mark.parametrize(
    "argv",
    [
        pytest.param(["run", "--help"], id="help"),
        pytest.param(["schema"], id="schema"),
        pytest.param(["run", "missing.toml"], id="load-error"),
    ],
)
def test_the_command_loads_no_pyarrow_before_a_run(run_python, argv):
    out = run_python(
        "import contextlib, io, sys\n"
        "from pipeline_backend import cli\n"
        "quiet = io.StringIO()\n"
        "with contextlib.redirect_stdout(quiet), contextlib.redirect_stderr(quiet):\n"
        "    try:\n"
        f"        cli.main({argv!r})\n"
        "    except SystemExit:\n"
        "        pass\n"
        "print('pyarrow' in sys.modules)"
    )
    assert out.strip().splitlines()[-1] == "False"
