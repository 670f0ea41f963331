"""The benchmark in parts, one job each; scripts/bench runs cli.main.

cli: the usage text, the commands' options and the dispatch; prepare: the
set-up the commands share (the build, the display, the SDL and its arms,
the configurations, the output folder, the children's environments);
running: bench run's rounds and what each run observed; schemafile: a file
its JSON schema describes, read, checked and written; results: the results
file (results.schema.json) and the figures derived from it when read;
stats: those figures' statistics; counting: bench cost's runs under
callgrind; cost: callgrind's output read and the cost file
(cost.schema.json); report: the summary, the tables and the pages they go
into; comparison: two runs side by side; charts: the pictures; outputs:
whole files, the results file kept as the work goes, the output folder's
lock and other benches on the machine. The SDL hints swept are the
harness's (harness/hints.py), which the demo reads too.
"""

from harness import boot, files

REPO = boot.ROOT
SETUP_HINT = "run ./scripts/setup --bench to install what the benchmark needs"

UsageError = boot.UsageError
say = boot.say


def numpy():
    module, _ = files.imaging()
    return module


def scipy_stats():
    try:
        with boot.signals_held():  # a Ctrl+C mid-import would read as a missing package
            import scipy.stats
    except ImportError:
        raise boot.Failure(f"python3-scipy is missing; {SETUP_HINT}") from None
    return scipy.stats
