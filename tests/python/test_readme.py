"""Every Python example of the README runs as written and prints what it shows,
and its table of parameters is the functions' own list."""

import inspect
import pathlib
import re
import subprocess
import sys

import pytest

import kelvane

ROOT = pathlib.Path(__file__).resolve().parents[2]
# a Python block, then the block of the text it prints
EXAMPLE = re.compile(r"```python\n(.*?)```\n\n```text\n(.*?)```", re.S)
FUNCTIONS = {"nc_to_rows": kelvane.nc_to_rows, "nc_to_batches": kelvane.nc_to_batches}


def readme():
    return (ROOT / "README.md").read_text(encoding="utf-8")


def examples():
    text = readme()
    found = EXAMPLE.findall(text)
    # every Python block has its output block
    assert len(found) == text.count("```python"), "a Python block without its printed output"
    return found


@pytest.mark.parametrize("code, printed", examples())
def test_readme_example_prints_what_it_shows(code, printed):
    run = subprocess.run([sys.executable, "-c", code], cwd=ROOT, capture_output=True,
                         text=True, encoding="utf-8", timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout == printed


def parameter_table():
    """The rows of the table of the section Parameters: name to (functions, default)."""
    section = readme().split("\n## Parameters\n", 1)[1].split("\n## ", 1)[0]
    rows = {}
    for line in section.splitlines():
        if not line.startswith("| `"):
            continue
        cells = [cell.strip() for cell in line.strip("|").split(" | ")]
        assert len(cells) == 5, f"a parameter row of {len(cells)} cells: {line}"
        name, functions, _type, default, meaning = cells
        assert meaning, f"parameter {name} without a meaning"
        name = name.strip("`")
        assert name not in rows, f"parameter {name} listed twice"
        rows[name] = (set(FUNCTIONS) if functions == "both" else {functions.strip("`")},
                      default.strip("`"))
    return rows


def test_readme_lists_every_parameter_with_its_functions_and_default():
    table = parameter_table()
    for function_name, function in FUNCTIONS.items():
        params = inspect.signature(function).parameters
        listed = {name for name, (functions, _) in table.items() if function_name in functions}
        assert listed == set(params), function_name
        for name, param in params.items():
            expected = "required" if param.default is inspect.Parameter.empty else repr(param.default)
            assert table[name][1] == expected, f"{function_name}({name}=...)"
