"""Settings profiles of the differential fuzzer (tests/test_fuzz.py), chosen by the environment
variable KESTRELANE_FUZZ:

- quick (the default): a few dozen examples per property, so that a plain test run (also under
  the leak check and the sanitizer) stays fast;
- ci: the fixed budget of `make fuzz`, a few minutes in all;
- long: the campaign of `make fuzz-long`, random and many times larger; on a failure Hypothesis
  prints the blob that reproduces it.

quick and ci are derandomized: every run tries the same examples, so a run fails or passes
alike each time. The numbers are the examples of the cheapest property (test_fuzz.budget).

No profile keeps an example database: nothing is written into the working tree.
"""

import os

from hypothesis import HealthCheck, settings

_COMMON = dict(
    database=None,
    deadline=None,
    print_blob=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                           HealthCheck.filter_too_much],
)

settings.register_profile("quick", max_examples=30, derandomize=True, **_COMMON)
settings.register_profile("ci", max_examples=5000, derandomize=True, **_COMMON)
settings.register_profile("long", max_examples=100_000, **_COMMON)
settings.load_profile(os.environ.get("KESTRELANE_FUZZ", "quick"))
