"""Hypothesis strategies for op payloads, and the snapshots that compare them afterwards.

A strategy draws a spec: plain data that prints readably when an example fails. `build` turns a
spec into fresh objects every time it is called, so the op and the model each get their own
payload, generators and mutable containers included.
"""

import inspect
import itertools
import operator
import os
import re
import struct
import types
from dataclasses import dataclass
from decimal import Decimal
from fractions import Fraction

from hypothesis import strategies as st


class Boom(Exception):
    """What the test objects below raise."""


class Probe:
    """A test object whose str() and repr() are the same in every build."""

    def __repr__(self):
        return f"<{type(self).__name__}>"


class FloatRaises(Probe):
    def __float__(self):
        raise Boom("__float__ failed")


class IndexRaises(Probe):
    def __index__(self):
        raise Boom("__index__ failed")


class StrRaises(Probe):
    def __str__(self):
        raise Boom("__str__ failed")


class LenRaises(Probe):
    """A sequence whose length cannot be taken."""

    def __len__(self):
        raise Boom("__len__ failed")

    def __getitem__(self, index):
        raise IndexError(index)


class IterRaises(Probe):
    """A sequence whose iteration fails."""

    def __len__(self):
        return 2

    def __getitem__(self, index):
        raise IndexError(index)

    def __iter__(self):
        raise Boom("__iter__ failed")


class HasFloat(Probe):
    def __float__(self):
        return 2.5


class HasIndex(Probe):
    def __index__(self):
        return 7


class HasInt(Probe):
    def __int__(self):
        return 9


OBJECTS = (FloatRaises, IndexRaises, StrRaises, LenRaises, IterRaises, HasFloat, HasIndex, HasInt)


class PickyPayload(dict):
    """A payload whose item access or assignment fails for one key."""

    def __init__(self, refuse_get, refuse_set):
        super().__init__()
        self.refuse_get = refuse_get
        self.refuse_set = refuse_set

    def __getitem__(self, key):
        if key == self.refuse_get:
            raise Boom(f"cannot read {key}")
        return super().__getitem__(key)

    def __setitem__(self, key, value):
        if key == self.refuse_set:
            raise Boom(f"cannot write {key}")
        super().__setitem__(key, value)


def build(spec, prefix=""):
    """Fresh objects for `spec`; `prefix` goes in front of every FIFO id."""
    return spec.build(prefix) if hasattr(spec, "build") else spec


def _build_all(specs, prefix):
    return [build(spec, prefix) for spec in specs]


@dataclass(frozen=True)
class Obj:
    kind: type

    def build(self, prefix):
        return self.kind()


@dataclass(frozen=True)
class List:
    items: tuple

    def build(self, prefix):
        return _build_all(self.items, prefix)


@dataclass(frozen=True)
class Tuple:
    items: tuple

    def build(self, prefix):
        return tuple(_build_all(self.items, prefix))


@dataclass(frozen=True)
class Set:
    items: tuple
    frozen: bool

    def build(self, prefix):
        return (frozenset if self.frozen else set)(self.items)


@dataclass(frozen=True)
class Dict:
    items: tuple

    def build(self, prefix):
        return {key: build(value, prefix) for key, value in self.items}


@dataclass(frozen=True)
class View:
    kind: str  # keys, values or items
    items: tuple

    def build(self, prefix):
        return getattr(Dict(self.items).build(prefix), self.kind)()


@dataclass(frozen=True)
class Gen:
    """A generator of the items that raises Boom before item `fail_at` when that is set."""

    items: tuple
    fail_at: int | None

    def build(self, prefix):
        items, fail_at = _build_all(self.items, prefix), self.fail_at

        def generate():
            for index, item in enumerate(items):
                if index == fail_at:
                    raise Boom(f"generator failed at {index}")
                yield item
            if fail_at is not None and fail_at >= len(items):
                raise Boom("generator failed at its end")

        return generate()


@dataclass(frozen=True)
class Iter:
    """An iterator over a list, a map or a zip of the items."""

    kind: str
    items: tuple

    def build(self, prefix):
        items = _build_all(self.items, prefix)
        if self.kind == "map":
            return map(operator.neg, items)
        return iter(items) if self.kind == "iter" else zip(items, strict=True)


@dataclass(frozen=True)
class ByteArray:
    data: bytes

    def build(self, prefix):
        return bytearray(self.data)


@dataclass(frozen=True)
class FifoId:
    """A FIFO id unique to the example: prefix + name, as str, bytes or bytearray."""

    name: str
    form: str

    def build(self, prefix):
        text = prefix + self.name
        if self.form == "str":
            return text
        data = text.encode()
        return data if self.form == "bytes" else bytearray(data)


@dataclass(frozen=True)
class Payload:
    items: tuple
    refuse_get: str | None = None
    refuse_set: str | None = None

    def build(self, prefix=""):
        if self.refuse_get is None and self.refuse_set is None:
            payload = {}
        else:
            payload = PickyPayload(self.refuse_get, self.refuse_set)
        for key, value in self.items:
            dict.__setitem__(payload, key, build(value, prefix))
        return payload


# Values.

HUGE_INTS = [2**31 - 1, 2**31, -(2**31), -(2**31) - 1, 2**53 + 1, 2**63, -(2**63) - 1, 10**400]
ODD_NUMBERS = [Decimal("7.9"), Decimal("-2.5"), Decimal("NaN"), Decimal("1e400"), Fraction(7, 2)]
ODD_NUMBERS += [1 + 2j, range(3)]

ints = st.one_of(st.integers(), st.sampled_from(HUGE_INTS))
numbers = st.one_of(st.floats(), ints, st.booleans())
texts = st.one_of(
    st.text(st.sampled_from(list(',"\n\r ab1.-éß€\U0001f600')), max_size=6),
    st.text(max_size=6),
    st.sampled_from(["1.5", "\ud800", "nan"]),
)
leaves = st.one_of(
    numbers,
    st.none(),
    texts,
    st.binary(max_size=6),
    st.sampled_from(ODD_NUMBERS),
    st.sampled_from(OBJECTS).map(Obj),
)
hashables = st.one_of(
    st.integers(-50, 50), st.floats(allow_nan=False), st.text("ab,\n", max_size=3)
)
dict_items = st.lists(st.tuples(texts, numbers), max_size=5, unique_by=lambda kv: kv[0]).map(tuple)


def _containers(children):
    items = st.lists(children, max_size=6).map(tuple)
    return st.one_of(
        items.map(List),
        items.map(Tuple),
        st.builds(Gen, items, st.none() | st.integers(0, 6)),
        st.builds(Set, st.lists(hashables, max_size=5).map(tuple), st.booleans()),
        st.builds(Dict, dict_items),
        st.builds(View, st.sampled_from(["keys", "values", "items"]), dict_items),
        st.builds(Iter, st.sampled_from(["iter", "map", "zip"]), items),
        st.binary(max_size=6).map(ByteArray),
    )


any_values = st.recursive(leaves, _containers, max_leaves=10)
sample_values = st.one_of(
    st.lists(numbers, max_size=12).map(tuple).map(List),
    st.lists(st.floats(min_value=0.0, exclude_min=True), min_size=1, max_size=8)
    .map(tuple)
    .map(List),
    any_values,
)

METHODS = ["arithmetic", "harmonic", "geometric", "weighted", "HARMONIC", "GeoMetric", "median", ""]
METHODS += [" harmonic", "harmonic\0", "Arithmetic"]
methods = st.one_of(
    st.sampled_from(METHODS),
    st.sampled_from(METHODS).map(str.encode),
    st.sampled_from(METHODS).map(lambda name: ByteArray(name.encode())),
    leaves,
)
window_sizes = st.one_of(
    st.integers(-3, 12),
    st.sampled_from([2**31 - 1, 2**31, -(2**31), 2**63, True, False, 2.0, "3", None]),
    st.sampled_from([Decimal("2.9"), Fraction(7, 2), 1j]),
    st.sampled_from([HasIndex, IndexRaises, HasInt, HasFloat]).map(Obj),
)
fifo_ids = st.one_of(
    st.builds(FifoId, st.sampled_from(["a", "b", "é", ""]), st.sampled_from(["str", "bytes"])),
    st.builds(FifoId, st.sampled_from(["a", "b"]), st.just("bytearray")),
    st.sampled_from([None, 5, "\ud800", 2.5]),
)


def payloads(fields, required=()):
    """Payload specs with some of `fields` (key -> strategy) in random order, `required` always,
    and now and then one key whose reading or writing fails."""
    keys = sorted(fields)

    def entries(chosen):
        return st.tuples(*(fields[key].map(lambda value, key=key: (key, value)) for key in chosen))

    optional = [key for key in keys if key not in required]
    chosen = st.lists(st.sampled_from(optional), unique=True).map(lambda ks: [*required, *ks])
    items = chosen.flatmap(lambda ks: st.permutations(ks)).flatmap(entries)
    picky = st.sampled_from([None] * 8 + keys + ["stats", "mean", "se", "window"])
    return st.builds(Payload, items, picky, picky)


# Snapshots: what the op left in a payload, comparable with ==, floats bit for bit.

_COUNTED = itertools.count()


def fresh_prefix():
    """A FIFO id prefix that no earlier example used."""
    return f"qv-diff-{next(_COUNTED)}-"


def snapshot(value):
    kind = type(value).__name__
    if isinstance(value, float):
        return kind, struct.pack("<d", value)
    if isinstance(value, list | tuple | set | frozenset) or kind.startswith("dict_"):
        return kind, [snapshot(item) for item in value]
    if isinstance(value, dict):
        return kind, [(snapshot(k), snapshot(v)) for k, v in dict.items(value)]
    if isinstance(value, types.GeneratorType):
        return kind, inspect.getgeneratorstate(value)
    if kind == "list_iterator":
        return kind, value.__length_hint__()
    if isinstance(value, bytearray):
        return kind, bytes(value)
    if isinstance(value, int | str | bytes | None):
        return kind, value
    if isinstance(value, (*OBJECTS, map, zip)):
        return (kind,)
    return kind, repr(value)


def outcome(call):
    """None when `call` returns, else the type and message of what it raised."""
    try:
        call()
    except Exception as error:
        return type(error), str(error)
    return None


# CSV rows and handles. Paths are relative: the op and the model each run in a directory of
# their own. "d" may be a directory already and "f.csv" a file, so that some paths go under a
# file or name a directory.

CSV_PATHS = ["out.csv", "d/x.csv", "d", "f.csv", "f.csv/y.csv", "", "a\0b.csv", 'é,".csv']
csv_paths = st.sampled_from(CSV_PATHS)
csv_handles = st.one_of(
    csv_paths.map(lambda path: "csv://" + path),
    csv_paths.map(lambda path: ("csv://" + path).encode()),
    csv_paths.map(lambda path: ByteArray(("csv://" + path).encode())),
    st.sampled_from(["plain.csv", "CSV://out.csv", "csv:/out.csv", b"csv://\xff.csv", None, 7]),
)
csv_texts = st.text(st.sampled_from(list(',"\n\r xé')), max_size=4)
row_keys = st.one_of(csv_texts, texts, st.binary(max_size=3), st.sampled_from([1, None, "\ud800"]))
row_values = st.one_of(leaves, st.sampled_from([[1, 2], {"a": 1}, (",", '"')]))
rows = st.one_of(
    st.lists(st.tuples(csv_texts, st.one_of(csv_texts, numbers)), max_size=4).map(tuple).map(Dict),
    st.lists(st.tuples(row_keys, row_values), max_size=4).map(tuple).map(Dict),
    st.lists(st.tuples(texts, row_values), max_size=3)
    .map(lambda pairs: tuple(Tuple(pair) for pair in pairs))
    .map(List),
    leaves,
    any_values,
)
csv_setups = st.sampled_from(["", "dir d", "file f.csv", "file out.csv", "header out.csv"])


def make_setup(setup):
    """Prepares the working directory: nothing, the directory d, a file without line end, or a
    file of a quoted header with "\r\n" line ends whose last line was cut inside a quote."""
    if setup.startswith("dir "):
        os.mkdir(setup[4:])
    elif setup.startswith("file "):
        with open(setup[5:], "wb") as file:
            file.write(b"x\n9")
    elif setup.startswith("header "):
        with open(setup[7:], "wb") as file:
            file.write(b'x,""\r\n1,2\r\n3,"4')


def tree(root):
    """Everything under root: a file's bytes, None for a directory. Object addresses, which
    str() of a generator or an iterator shows, read 0x?: the op and the model see other ones."""
    found = {}
    for directory, names, files in os.walk(root):
        for name in names + files:
            path = os.path.join(directory, name)
            key = os.path.relpath(path, root)
            if os.path.isdir(path):
                found[key] = None
            else:
                with open(path, "rb") as file:
                    found[key] = re.sub(rb" at 0x[0-9a-f]+", b" at 0x?", file.read())
    return found
