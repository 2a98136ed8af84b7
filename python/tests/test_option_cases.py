"""The library's table of option cases (tests/support/option_cases.tsv),
which the C and C++ tests run too: every row that Python can reach, spelt as
the row says, must give the row's status and message, and a refused value a
ValueError whose text is the library's message."""

import csv
import math
import os

import pytest

import valley
from conftest import BY_NAME

TABLE = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                     "tests", "support", "option_cases.tsv")
COLUMNS = ("method", "field", "python", "value", "status", "message")


def _rows():
    with open(TABLE, newline="") as table:
        lines = [line for line in table if line.strip() and not line.startswith("#")]
    rows = [dict(zip(COLUMNS, cells)) for cells in csv.reader(lines, delimiter="\t",
                                                                quoting=csv.QUOTE_NONE)]
    assert rows and all(len(row) == len(COLUMNS) for row in rows)
    return rows


ROWS = _rows()
# A row whose field Python does not reach ("-" in the python column, a field
# set) is the C tests' alone; the rows of the defaults set nothing.
REACHED = [row for row in ROWS if row["field"] == "-" or row["python"] != "-"]


def _value(text):
    try:
        return int(text)
    except ValueError:
        return float(text)


def _arguments(row):
    """valley.minimize's keyword arguments for the row."""
    kwargs = {"method": row["method"]}
    spelling, value = row["python"], _value(row["value"]) if row["value"] != "-" else None
    if spelling.startswith("kw:"):
        kwargs[spelling[3:]] = value
    elif spelling != "-":
        kwargs["options"] = {spelling: value}
    return kwargs


def test_the_table_reaches_python():
    # The rows Python spells are most of the table, and every one of its
    # spellings is a keyword of minimize or a key minimize knows.
    assert len(REACHED) >= len(ROWS) // 2
    spellings = {row["python"] for row in REACHED} - {"-"}
    assert {"gtol", "maxiter", "maxfev", "maxcor", "kw:tol", "kw:restart"} <= spellings


@pytest.mark.parametrize("row", REACHED, ids=["%(method)s-%(python)s=%(value)s" % row
                                              for row in REACHED])
def test_python_answers_as_the_library(row):
    bowl = BY_NAME["bowl"]
    calls = []

    def f(x):
        calls.append(1)
        return bowl.f(x)

    kwargs = _arguments(row)
    if row["status"] == "invalid_argument":
        with pytest.raises(ValueError) as raised:
            valley.minimize(f, [0.0, 0.0], **kwargs)
        assert str(raised.value) == row["message"]
        assert calls == []
        return
    result = valley.minimize(f, [0.0, 0.0], **kwargs)
    assert result.valley_status is valley.Status[row["status"].upper()]
    assert result.message == row["message"]
    assert result.success == (row["status"] == "converged") and result.nfev == len(calls)
    assert math.isfinite(result.fun)
