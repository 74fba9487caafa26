"""Runs a LangChain runnable named by ADAPTER_TARGET as an agent step.

This build carries no LangChain adapter yet: run() refuses with a clear error,
which the wrapper reports as the run's failure.
"""


def run(inputs):
    raise RuntimeError("the LangChain adapter is not available in this build")
