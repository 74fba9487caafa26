"""Runs a LangChain runnable as an agent step.

The agent's folder names a target "module.path:object" instead of defining
run(inputs) itself. This module is sealed into the agent's files as its entry:
run() finds the target, imports the runnable, hands it a chain input built from
the input object, and returns the runnable's answer as a dictionary that always
holds "output".

The LangChain library is never imported here. Any object with a callable
invoke (and, optionally, a callable stream) is a runnable, and a callable that
is not one is taken as a factory that builds it. Tokens and progress go out
through qel_stream when it is present; without it the module still loads and
runs, for example when tried outside the wrapper.
"""
import importlib
import json
import os

# The generated module that names the target of a sealed agent.
ADAPTER_CONFIG_MODULE = "qel_adapter_config"

# The keys whose text is taken as a value's primary input, in order.
PRIMARY_INPUT_KEYS = ("answer", "completion", "text", "output", "result", "message", "summary")

# The keys searched, in order, inside a dictionary found under "result".
RESULT_INNER_KEYS = ("answer", "text", "output", "summary")

# The most names listed when a module lacks the requested object.
_MAX_LISTED_NAMES = 12

_PROGRESS_STAGE = "running LangChain runnable"


class AdapterError(RuntimeError):
    """A problem with the adapter's target that the developer can fix."""


# ---------------------------------------------------------------------------
# Narration


def _stream_module():
    try:
        import qel_stream  # registered by the wrapper

        return qel_stream
    except Exception:
        return None


def _emit_token(text):
    if not text:
        return
    stream = _stream_module()
    if stream is None:
        return
    try:
        stream.token(text)
    except Exception:
        # Narration never fails a run.
        pass


def _emit_progress(stage):
    stream = _stream_module()
    if stream is None:
        return
    try:
        stream.progress(stage)
    except Exception:
        pass


# ---------------------------------------------------------------------------
# Text forms


def _string_form(value):
    try:
        return str(value)
    except Exception:
        try:
            return repr(value)
        except Exception:
            return "<unprintable %s object>" % type(value).__name__


def _json_text(value):
    """JSON text of a value; what JSON cannot hold is written as its string
    form, and the whole value as its string form when writing fails."""
    try:
        return json.dumps(value, ensure_ascii=False, default=_string_form)
    except Exception:
        return _string_form(value)


def _is_nonblank_text(value):
    return isinstance(value, str) and value.strip() != ""


def _primary_input(value):
    """The text that best stands for a value: a dictionary's first primary
    key holding text, else its JSON text."""
    if value is None:
        return ""
    if isinstance(value, str):
        return value
    if isinstance(value, dict):
        for key in PRIMARY_INPUT_KEYS:
            found = value.get(key)
            if key == "result" and isinstance(found, dict):
                for inner in RESULT_INNER_KEYS:
                    if _is_nonblank_text(found.get(inner)):
                        return found[inner]
                continue
            if _is_nonblank_text(found):
                return found
        return _json_text(value)
    return _string_form(value)


def _text_content(value):
    """The content of a message-like object when it is text, else None."""
    content = getattr(value, "content", None)
    if isinstance(content, str):
        return content
    return None


# ---------------------------------------------------------------------------
# Finding and importing the target


def resolve_target(inputs):
    """The target text "module:object", or "" when none is set."""
    env = os.environ.get("ADAPTER_TARGET", "").strip()
    if env:
        return env

    step_config = inputs.get("step_config") if isinstance(inputs, dict) else None
    if isinstance(step_config, dict):
        configured = step_config.get("adapter_target")
        if _is_nonblank_text(configured):
            return configured.strip()

    try:
        config = importlib.import_module(ADAPTER_CONFIG_MODULE)
    except Exception:
        return ""
    sealed = getattr(config, "ADAPTER_TARGET", None)
    if isinstance(sealed, str):
        return sealed.strip()
    return ""


def _split_target(target):
    target = (target or "").strip()
    if not target:
        raise AdapterError(
            "no LangChain target is set: name the runnable as \"module:object\" "
            "in adapter_target of agent.yaml, in the adapter_target field of the "
            "Studio, or in the ADAPTER_TARGET variable"
        )
    if ":" not in target:
        raise AdapterError(
            "adapter target %r must be \"module:object\": a colon separates the "
            "module from the runnable inside it (e.g. \"chain:agent_chain\")" % target
        )
    module_path, _, object_name = target.partition(":")
    module_path = module_path.strip()
    object_name = object_name.strip()
    if not module_path or not object_name:
        raise AdapterError(
            "adapter target %r must name both a module and an object, "
            "as \"module:object\" (e.g. \"chain:agent_chain\")" % target
        )
    return module_path, object_name


def _public_names(module):
    try:
        names = sorted(name for name in dir(module) if not name.startswith("_"))
    except Exception:
        names = []
    if not names:
        return "(none)"
    listed = ", ".join(names[:_MAX_LISTED_NAMES])
    if len(names) > _MAX_LISTED_NAMES:
        listed += ", ..."
    return listed


def _has_invoke(value):
    return callable(getattr(value, "invoke", None))


def _load_runnable(target):
    module_path, object_name = _split_target(target)

    try:
        module = importlib.import_module(module_path)
    except Exception as exc:
        raise AdapterError(
            "could not import module %r of the LangChain target: %s: %s. "
            "Check that the module is in the agent's bundle and that its "
            "dependencies are listed in requirements.txt"
            % (module_path, type(exc).__name__, _string_form(exc))
        ) from exc

    try:
        obj = getattr(module, object_name)
    except AttributeError as exc:
        raise AdapterError(
            "module %r has no object %r; the names it defines: %s"
            % (module_path, object_name, _public_names(module))
        ) from exc

    # A class is a factory even when it defines invoke: its invoke needs an
    # instance to run on.
    if _has_invoke(obj) and not isinstance(obj, type):
        return obj

    if callable(obj):
        try:
            product = obj()
        except TypeError as exc:
            raise AdapterError(
                "%s:%s is callable but could not be called without arguments (%s); "
                "a factory must build the runnable without parameters"
                % (module_path, object_name, _string_form(exc))
            ) from exc
        if not _has_invoke(product):
            raise AdapterError(
                "factory %s:%s returned an object of type %s, which has no callable invoke; "
                "it must return a LangChain runnable"
                % (module_path, object_name, type(product).__name__)
            )
        return product

    raise AdapterError(
        "%s:%s is of type %s, not a runnable; point the target at a runnable "
        "(an object with invoke) or at a function that returns one"
        % (module_path, object_name, type(obj).__name__)
    )


# ---------------------------------------------------------------------------
# The chain input


def build_chain_input(inputs):
    """The dictionary handed to the runnable: bindings, then the previous
    output's entries, plus "input", "previous_output" and "step_config"."""
    if not isinstance(inputs, dict):
        inputs = {}
    previous = inputs.get("previous_output")
    chain_input = {}

    bindings = inputs.get("bindings")
    if isinstance(bindings, dict):
        for key, value in bindings.items():
            if isinstance(key, str):
                chain_input[key] = value

    if isinstance(previous, dict):
        for key, value in previous.items():
            if isinstance(key, str):
                chain_input[key] = value

    chain_input["input"] = _primary_input(previous)

    if "previous_output" not in chain_input:
        chain_input["previous_output"] = previous

    step_config = inputs.get("step_config")
    if step_config and "step_config" not in chain_input:
        chain_input["step_config"] = step_config

    return chain_input


# ---------------------------------------------------------------------------
# Running


def _consume_stream(chunks):
    """Collects a stream: its texts joined, else its dictionaries merged,
    else its last chunk. Text is emitted as tokens as it arrives."""
    texts = []
    merged = {}
    saw_text = False
    saw_dict = False
    last = None
    for chunk in chunks:
        if isinstance(chunk, str):
            saw_text = True
            texts.append(chunk)
            _emit_token(chunk)
        else:
            content = _text_content(chunk)
            if content is not None:
                saw_text = True
                texts.append(content)
                _emit_token(content)
            elif isinstance(chunk, dict):
                saw_dict = True
                merged.update(chunk)
        last = chunk
    if saw_text:
        return "".join(texts)
    if saw_dict:
        return merged
    return last


def normalize_output(value):
    """The runnable's answer as a dictionary that always holds "output"."""
    if value is None:
        return {"output": ""}
    if isinstance(value, str):
        return {"output": value}
    if isinstance(value, dict):
        result = dict(value)
        if "output" not in result:
            result["output"] = _primary_input(value)
        return result
    content = getattr(value, "content", None)
    if isinstance(content, str):
        return {"output": content}
    if content is not None:
        return {"output": _json_text(content)}
    return {"output": _json_text(value)}


def run(inputs):
    target = resolve_target(inputs)
    runnable = _load_runnable(target)
    chain_input = build_chain_input(inputs)

    _emit_progress(_PROGRESS_STAGE)

    stream = getattr(runnable, "stream", None)
    if callable(stream):
        try:
            outcome = _consume_stream(stream(chain_input))
        except (NotImplementedError, TypeError):
            # This runnable cannot stream this input; tokens already sent
            # stay sent and invoke gives the answer.
            pass
        else:
            return normalize_output(outcome)

    return normalize_output(runnable.invoke(chain_input))
