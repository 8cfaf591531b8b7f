import os
import sys

# Let test modules import the shared helpers module that sits beside them.
sys.path.insert(0, os.path.dirname(__file__))


def pytest_addoption(parser):
    parser.addoption("--fuzz-stats", action="store_true",
                     help="one line of Hypothesis statistics per test (used by make fuzz)")


def pytest_configure(config):
    if config.getoption("fuzz_stats"):
        import fuzz_stats

        config.pluginmanager.register(fuzz_stats, "fuzz_stats")
