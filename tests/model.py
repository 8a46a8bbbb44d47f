"""Plain-Python reference of the ops, for the differential tests only.

Each function does what its op does, step for step, on a payload dict: it reads the same keys in
the same order, raises the same exception type with the same message, and writes the same
results. Numbers come out bit for bit like the native ones: Python floats are IEEE doubles, every
sum runs left to right from 0.0, and math.log/math.exp call the same libm.

The conversions follow pybind11's casters as the module uses them (implicit conversion on):
CPython's PyFloat_AsDouble with a PyNumber_Float retry for doubles, PyLong_AsLong with a
PyNumber_Long retry for 32-bit ints, and str/bytes/bytearray for texts. Method names are lowered
byte by byte, ASCII letters only, whatever the locale.

The CSV sink works on the real file system, in the working directory of the call, so a test runs
the op and the model in two directories of their own and compares what they leave there. It
models one writer: the op's lock between processes is not modelled. It reads a file's header with
the csv module itself, which the op's own reader of the first record must match.
"""

import csv
import errno
import io
import itertools
import math
import operator
import os
import re
import stat

CAST_ERROR = (
    "Unable to cast Python instance of type {} to C++ type '?' (#define "
    "PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)"
)
GEOMETRIC_ERROR = "geometric mean is only defined for positive values"

_REFUSED = object()


def cast_error(value):
    """The TypeError that the host makes of pybind11's refusal to convert `value`."""
    return TypeError(CAST_ERROR.format(type(value)))


def _payload(payload):
    if not isinstance(payload, dict):
        raise TypeError(f"op payload must be a dict, not {type(payload).__name__}")
    return payload


def _has(payload, key):
    # The dict's own membership test: a subclass's __contains__ is not consulted.
    return dict.__contains__(payload, key)


# Conversions.


def _is_number(value):
    """PyNumber_Check."""
    kind = type(value)
    return any(hasattr(kind, slot) for slot in ("__index__", "__int__", "__float__")) or isinstance(
        value, complex
    )


def _float_as_double(value):
    """PyFloat_AsDouble: a float's value, else __float__, else __index__; raises otherwise."""
    if isinstance(value, float):
        return float.__float__(value)
    kind = type(value)
    if hasattr(kind, "__float__"):
        result = kind.__float__(value)
        if not isinstance(result, float):
            raise TypeError("__float__ returned non-float")
        return float.__float__(result)
    if hasattr(kind, "__index__"):
        return float(operator.index(value))  # OverflowError beyond the double range
    raise TypeError("must be real number")


def number(value):
    """The double that `value` converts to, or _REFUSED. Python errors only mean refusal."""
    try:
        return _float_as_double(value)
    except Exception:
        pass
    if not _is_number(value):
        return _REFUSED
    try:
        converted = float(value)  # PyNumber_Float, then a second load without conversion
    except Exception:
        return _REFUSED
    return float.__float__(converted)


def _fits_int32(number):
    return -(2**31) <= number < 2**31


def whole_number(value):
    """The 32-bit int that `value` converts to (floats never do), or _REFUSED."""
    if isinstance(value, float):
        return _REFUSED
    try:
        result = operator.index(value)  # PyLong_AsLong
        if not -(2**63) <= result < 2**63:
            raise OverflowError
    except Exception:
        if not _is_number(value):
            return _REFUSED
        try:
            result = int(value)  # PyNumber_Long, then a second load without conversion
        except Exception:
            return _REFUSED
    return result if _fits_int32(result) else _REFUSED


def text(value):
    """The bytes of a str (UTF-8), bytes or bytearray; raises the host's TypeError otherwise."""
    if isinstance(value, str):
        try:
            return str.encode(value, "utf-8")
        except UnicodeEncodeError:
            raise cast_error(value) from None
    if isinstance(value, bytes | bytearray):
        return bytes(value)
    raise cast_error(value)


_ITERABLE_TYPE_NAMES = {"dict_keys", "dict_values", "dict_items", "map", "zip"}


def _is_sequence(value):
    """PySequence_Check: a type with item access by index, and never a dict."""
    return not isinstance(value, dict) and hasattr(type(value), "__getitem__")


def _number_list(items):
    samples = []
    for item in items:
        sample = number(item)
        if sample is _REFUSED:
            return _REFUSED
        samples.append(sample)
    return samples


def to_double_list(value):
    """Samples of any object: its elements as numbers, else itself as one number, else []."""
    if value is None:
        return []
    samples = _REFUSED
    if _is_sequence(value):
        if not isinstance(value, str | bytes):
            len(value)  # the result is sized first; a failing len() is an error
            samples = _number_list(value)
    elif (
        isinstance(value, set | frozenset)
        or type(value).__name__ == "generator"
        or type(value).__name__ in _ITERABLE_TYPE_NAMES
    ):
        samples = _number_list(tuple(value))
    if samples is not _REFUSED:
        return samples
    sample = number(value)
    return [] if sample is _REFUSED else [sample]


def values_from_payload(payload, keys):
    """to_double_list of the first key that the payload holds; [] when none is there."""
    for key in keys:
        if _has(payload, key):
            return to_double_list(payload[key])
    return []


# Averages.


def vector_sum(samples):
    total = 0.0
    for x in samples:
        total += x
    return total


def _exp(x):
    try:
        return math.exp(x)
    except OverflowError:  # libm gives +inf where Python raises
        return math.inf


def average(samples, method):
    """(mean, standard error) of the samples by the method name (bytes), without weights."""
    if not samples:
        return 0.0, 0.0
    name = method.lower()
    n = float(len(samples))
    if name == b"harmonic":
        reciprocals = 0.0
        for x in samples:
            if x != 0.0:
                reciprocals += 1.0 / x
        mean = 0.0 if reciprocals == 0.0 else n / reciprocals
    elif name == b"geometric":
        logs = 0.0
        for x in samples:
            if x <= 0.0:
                raise ValueError(GEOMETRIC_ERROR)
            logs += math.log(x)
        mean = _exp(logs / n)
    else:
        mean = vector_sum(samples) / n
    squares = 0.0
    for x in samples:
        d = x - mean
        squares += d * d
    return mean, math.sqrt(squares / n / n)


def average_op(payload):
    payload = _payload(payload)
    samples = values_from_payload(payload, ("window", "values"))
    if not samples and _has(payload, "data"):
        samples = to_double_list(payload["data"])
    method = b"arithmetic"
    if _has(payload, "averageMethod"):
        method = text(payload["averageMethod"])
    elif _has(payload, "mode"):
        method = text(payload["mode"])
    mean, standard_error = average(samples, method)
    payload["stats"] = {"mean": mean, "se": standard_error, "standardError": standard_error}
    payload["mean"] = mean
    payload["se"] = standard_error
    payload["standardError"] = standard_error


# FIFO windows.


class FifoStore:
    """The process-wide buffers, id (bytes) -> samples, oldest first."""

    def __init__(self):
        self.buffers = {}

    def append(self, chunk, window_size, fifo_id):
        buffer = self.buffers.setdefault(fifo_id, [])
        buffer.extend(chunk)
        if window_size != 0 and len(buffer) > window_size:
            del buffer[: len(buffer) - window_size]
        return list(buffer)


def _window_size(payload):
    for key in ("windowSize", "window_size"):
        if _has(payload, key):
            size = whole_number(payload[key])
            return 0 if size is _REFUSED else max(0, size)
    return 0


def fifo_window_buffer_op(payload, store):
    payload = _payload(payload)
    chunk = values_from_payload(payload, ("sampleChunk", "values", "data"))
    window_size = _window_size(payload)
    fifo_id = text(payload["fifoId"]) if _has(payload, "fifoId") else b"default"
    payload["window"] = store.append(chunk, window_size, fifo_id)


# CSV sink.

NUL_ERROR = "csv_sink_op: file path holds a NUL byte"
OPEN_ERROR = "csv_sink_op: failed to open file: "
WRITE_ERROR = "csv_sink_op: failed to write file: "
HEADER_ERROR = "csv_sink_op: the row's columns differ from the header of "
REPEAT_ERROR = "csv_sink_op: the row names the column "
SCHEME = b"csv://"


def _handle(payload):
    if _has(payload, "handleUri"):
        return text(payload["handleUri"])
    if _has(payload, "handle"):
        return text(payload["handle"])
    if _has(payload, "csvPath"):
        return SCHEME + text(payload["csvPath"])
    return b""


def _row(payload):
    """ "data", else "stats", as dict() makes it (a dict as it is); else a new row of "value"
    holding "data", else of "mean" and "se"."""
    for key in ("data", "stats"):
        if _has(payload, key):
            source = payload[key]
            if isinstance(source, dict):
                return source
            try:
                return dict(source)
            except Exception:
                pass
    row = {}
    if _has(payload, "data"):
        row["value"] = payload["data"]
    elif _has(payload, "mean"):
        row["mean"] = payload["mean"]
        if _has(payload, "se"):
            row["se"] = payload["se"]
    return row


def _field(data):
    """A text with a separator, a quote or a line end is quoted, its quotes doubled."""
    if any(special in data for special in (b",", b'"', b"\n", b"\r")):
        return b'"' + data.replace(b'"', b'""') + b'"'
    return data


def _line(texts):
    if texts == [b""]:
        return b'""\n'  # an empty line would read back as no field at all
    return b",".join(_field(data) for data in texts) + b"\n"


def _quoted(name):
    """A column name for a message: quoted, with a backslash before a quote or a backslash, and
    each control byte and each byte of no UTF-8 character as \\xNN."""
    name = name.replace(b"\\", b"\\\\").replace(b"'", b"\\'")
    name = re.sub(rb"[\x00-\x1f\x7f]", lambda match: b"\\x%02x" % match[0][0], name)
    return "'" + name.decode("utf-8", "backslashreplace") + "'"


def _texts(row):
    """(key texts, value texts). Every key first, then every value, looked up by its key text
    made a str again; a value that is no str goes through str(). A name held twice is refused."""
    keys = [text(key) for key in dict.keys(row)]
    for first, second in itertools.pairwise(sorted(keys)):
        if first == second:
            raise ValueError(f"{REPEAT_ERROR}{_quoted(first)} twice")
    values = []
    for key in keys:
        value = row[key.decode("utf-8")]
        values.append(text(value if isinstance(value, str) else str(value)))
    return keys, values


def _header(content):
    """The first record of the file's bytes, as csv.reader reads it."""
    lines = io.StringIO(content.decode("utf-8", "surrogateescape"), newline="")
    return [field.encode("utf-8", "surrogateescape") for field in next(csv.reader(lines), [])]


def _value_line(header, keys, values, path):
    """The values in the header's order; a ValueError names the missing and extra columns."""
    remaining = dict(zip(keys, values, strict=True))
    ordered, missing = [], []
    for name in header:
        if name in remaining:
            ordered.append(remaining.pop(name))
        else:
            missing.append(name)
    if missing or remaining:
        parts = []
        if missing:
            parts.append("missing " + ", ".join(map(_quoted, missing)))
        if remaining:
            parts.append("extra " + ", ".join(map(_quoted, remaining)))
        raise ValueError(f"{HEADER_ERROR}{path.decode()}: " + "; ".join(parts))
    return _line(ordered)


def _file_system_error(operation, error, path):
    message = f"filesystem error: {operation}: {os.strerror(error)} [{os.fsdecode(path)}]"
    return OSError(error, message, os.fsdecode(path))


def _check_target(path):
    """Makes the missing parents quietly; a path that exists must be a regular file."""
    try:
        os.makedirs(os.path.dirname(path), exist_ok=True)
    except OSError:
        pass
    try:
        mode = os.stat(path).st_mode
    except (FileNotFoundError, NotADirectoryError):
        return
    except OSError as error:
        raise _file_system_error("status", error.errno, path) from None
    if stat.S_ISDIR(mode):
        raise _file_system_error("cannot get file size", errno.EISDIR, path)
    if not stat.S_ISREG(mode):
        raise _file_system_error("cannot get file size", errno.ENOTSUP, path)


def _append(fd, keys, values, path):
    """A header line to an empty file; to any other, the values in its header's order, after a
    line end when its last line lacks one. One write; a failed write is cut back."""
    size = os.fstat(fd).st_size
    if size == 0:
        data = _line(keys) + _line(values)
    else:
        content = os.pread(fd, size, 0)
        line_end = b"" if content.endswith(b"\n") else b"\n"
        data = line_end + _value_line(_header(content), keys, values, path)
    try:
        while data:
            data = data[os.write(fd, data) :]
    except OSError as error:
        os.ftruncate(fd, size)
        message = f"{WRITE_ERROR}{path.decode()}: {os.strerror(error.errno)}"
        raise OSError(error.errno, message) from None


def _append_row(payload, path):
    if b"\0" in path:
        raise ValueError(NUL_ERROR)
    row = _row(payload)
    if not row:
        return
    _check_target(path)
    flags = os.O_RDWR | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC | os.O_NONBLOCK
    try:
        fd = os.open(path, flags, 0o666)
    except OSError:
        raise RuntimeError(OPEN_ERROR + path.decode()) from None
    try:
        keys, values = _texts(row)
        _append(fd, keys, values, path)
    finally:
        os.close(fd)


def csv_sink_op(payload):
    payload = _payload(payload)
    handle = _handle(payload)
    status = "handled via " + handle.decode("utf-8")  # before any file is touched
    if handle.startswith(SCHEME):
        _append_row(payload, handle[len(SCHEME) :])
    payload["status"] = status
