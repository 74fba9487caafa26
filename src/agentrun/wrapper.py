"""Runs one agent step.

Started as `python -u wrapper.py <entry.py>` in the run folder: loads the
agent's entry module, hands its run() the input object read from standard
input, and prints one JSON result envelope. Agent code narrates its run
through `qel_stream`.
"""
import importlib.util
import json
import os
import sys
import traceback
import types

# This file may be kept outside the run folder: the agent's imports resolve
# from the working folder (the run folder), where the interpreter would have
# looked had this file sat beside the agent's.
try:
    if sys.path and os.path.realpath(sys.path[0]) == os.path.dirname(os.path.realpath(__file__)):
        sys.path[0] = os.getcwd()
except Exception:
    pass

# Every line written here ends in a bare "\n", also where the platform's
# line separator differs.
try:
    sys.stdout.reconfigure(newline="\n")
except Exception:
    pass


# Said on standard error, with this exit status, when the result cannot be
# written because the agent closed (or replaced) standard output; the
# runner reads the two together.
_STDOUT_GONE = "qel-wrapper: standard output is closed"
_STDOUT_GONE_STATUS = 70


def _stdout_gone():
    try:
        os.write(2, (_STDOUT_GONE + "\n").encode())
    except OSError:
        pass
    os._exit(_STDOUT_GONE_STATUS)


def _write_line(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def _emit(obj):
    _emit_line(json.dumps(obj))


def _emit_line(line):
    # The result line: without it the run has no outcome.
    try:
        _write_line(line)
    except Exception:
        _stdout_gone()


def _event(kind, fields):
    try:
        payload = fields()
        payload["qel_event"] = kind
        line = json.dumps(payload)
        _write_line(line)
    except Exception:
        # Narration never breaks a run: an event that cannot be written is
        # dropped.
        return


def _token(text):
    _event("token", lambda: {"text": str(text)})


def _log(text):
    _event("log", lambda: {"text": str(text)})


def _progress(stage, pct=None):
    def fields():
        out = {"stage": str(stage)}
        if pct is not None:
            out["pct"] = int(pct)
        return out

    _event("progress", fields)


qel_stream = types.ModuleType(
    "qel_stream", "Live events of an agent run: token(text), progress(stage, pct=None), log(text)."
)
qel_stream.token = _token
qel_stream.log = _log
qel_stream.progress = _progress
sys.modules["qel_stream"] = qel_stream


def _text(value):
    # str() of an agent's exception may itself raise; the envelope still goes out.
    try:
        return str(value)
    except Exception:
        return "<unprintable %s object>" % type(value).__name__


def _fail(message):
    _emit({"ok": False, "error": message})
    sys.exit(0)


try:
    if len(sys.argv) < 2 or not sys.argv[1]:
        _fail("wrapper: missing module path argument")
    entry_path = sys.argv[1]

    entry_dir = os.path.dirname(os.path.abspath(entry_path))
    if entry_dir not in sys.path:
        sys.path.insert(0, entry_dir)

    spec = importlib.util.spec_from_file_location("dev_step", entry_path)
    if spec is None or spec.loader is None:
        _fail("wrapper: could not load module spec")
    module = importlib.util.module_from_spec(spec)
    sys.modules["dev_step"] = module
    spec.loader.exec_module(module)

    run = getattr(module, "run", None)
    if not callable(run):
        _fail("wrapper: module must define a callable run(inputs: dict) -> dict")

    raw = sys.stdin.read()
    if raw.strip() == "":
        inputs = {}
    else:
        try:
            inputs = json.loads(raw)
        except ValueError as exc:
            _fail("wrapper: stdin was not valid JSON: %s" % _text(exc))

    result = run(inputs)

    if not isinstance(result, dict):
        _fail("run() must return a dict, got %s" % type(result).__name__)
    try:
        envelope = json.dumps({"ok": True, "result": result})
    except Exception as exc:
        _fail("run() returned a value that is not JSON-serialisable: %s" % _text(exc))
    _emit_line(envelope)
except Exception as exc:
    _emit(
        {
            "ok": False,
            "error": "%s: %s\n%s" % (type(exc).__name__, _text(exc), traceback.format_exc(limit=10)),
        }
    )
