"""The README's snippets of use, run as a reader would run them, so that they stay true."""
import ast
import re
from pathlib import Path

README = Path(__file__).resolve().parent.parent / "README.md"


def snippets():
    return re.findall(r"```python\n(.*?)```", README.read_text(), re.S)


def test_the_readme_has_its_two_snippets():
    first, notebook = snippets()
    assert "from spark import SimpleSparkDatasetBuilder" in first
    assert "import spark as tovaq_spark" in notebook


def test_the_snippet_of_use_runs_from_ones_own_code(run):
    out = run(snippets()[0] + "\nsession.stop()\n").splitlines()
    rows, histogram, accuracy = out
    assert re.fullmatch(r"300 rows, checksum [0-9a-f]{16}", rows)
    labels, counts = ast.literal_eval(histogram)  # the printed (labels, counts): 4 buckets of the 300 incomes
    assert len(labels) == 5 and counts == [75, 75, 75, 75]
    assert re.fullmatch(r"accuracy on the validation split: (0(\.\d+)?|1\.0)", accuracy)


def test_the_notebook_snippet_leaves_the_session_named_spark(run):
    first, notebook = snippets()
    out = run(first + "\nspark = session\n" + notebook + "\nprint(spark is session)\nsession.stop()\n").splitlines()
    assert re.fullmatch(r"accuracy: (0(\.\d+)?|1\.0) protected: \['region'\]", out[-2])
    assert out[-1] == "True"
