"""Duck-typed runnables for the adapter's tests.

Nothing here imports LangChain: a runnable is any object with invoke and,
optionally, stream. Each test names one object of this module as its target.
"""
import sys


class Message:
    """A chat message or message chunk: only its content matters."""

    def __init__(self, content):
        self.content = content


class Thing:
    def __str__(self):
        return "<Thing>"


class Blank(Message):
    """A message-like object whose content is None."""

    def __init__(self):
        super().__init__(None)

    def __str__(self):
        return "<Blank>"


class Answers:
    """Invoke-only: answers with a fixed value."""

    def __init__(self, answer):
        self.answer = answer

    def invoke(self, chain_input):
        return self.answer


env_runnable = Answers("from env")
step_runnable = Answers("from step config")
config_runnable = Answers("from config module")


class Echo:
    """Answers with the chain input it was given (its step config as the
    sorted list of its keys, since it carries every file of the agent)."""

    def invoke(self, chain_input):
        seen = {k: v for k, v in chain_input.items() if k != "step_config"}
        step = chain_input.get("step_config")
        return {
            "output": "echo",
            "seen": seen,
            "has_step_config": "step_config" in chain_input,
            "step_config": sorted(step) if isinstance(step, dict) else step,
        }


echo = Echo()


def _circular():
    items = []
    items.append(items)
    return items


# What returns_case answers, chosen by the "case" binding.
RETURNS = {
    "none": lambda: None,
    "text": lambda: "plain answer",
    "empty text": lambda: "",
    "dict with answer": lambda: {"answer": "A", "n": 1},
    "dict with output": lambda: {"output": "kept", "answer": "A"},
    "dict with blank answer": lambda: {"answer": "  ", "summary": "S"},
    "dict without primary keys": lambda: {"score": 0.5, "tags": ["x", "y"], "name": "\u00e7a"},
    "dict with odd value": lambda: {"when": Thing()},
    "dict with result summary": lambda: {"result": {"summary": "inner summary"}},
    "message": lambda: Message("hello from a message"),
    "message with empty content": lambda: Message(""),
    "message with block content": lambda: Message([{"type": "text", "text": "block"}]),
    "message with dict content": lambda: Message({"a": 1, "when": Thing()}),
    "object with None content": lambda: Blank(),
    "list": lambda: [1, "a", None, True],
    "tuple": lambda: (1, 2),
    "int": lambda: 42,
    "bool": lambda: False,
    "float": lambda: 1.5,
    "object": lambda: Thing(),
    "circular list": _circular,
}


class ReturnsCase:
    def invoke(self, chain_input):
        return RETURNS[chain_input["case"]]()


returns_case = ReturnsCase()


class Streams:
    """Streams its chunks; then raises `fail` when given. Its invoke answers
    "invoked", so a fall-back shows in the output."""

    def __init__(self, chunks, fail=None):
        self.chunks = chunks
        self.fail = fail

    def stream(self, chain_input):
        for chunk in self.chunks:
            yield chunk
        if self.fail is not None:
            raise self.fail

    def invoke(self, chain_input):
        return "invoked"


class RefusesToStream:
    """stream raises at the call itself, before any iteration."""

    def __init__(self, error):
        self.error = error

    def stream(self, chain_input):
        raise self.error

    def invoke(self, chain_input):
        return "invoked"


class StreamReturnsNone:
    def stream(self, chain_input):
        return None

    def invoke(self, chain_input):
        return "invoked"


class StreamNotCallable:
    stream = "not a function"

    def invoke(self, chain_input):
        return "invoked"


class InvokeRaises:
    def invoke(self, chain_input):
        raise ValueError("the chain broke")


text_stream = Streams(["Hel", "", "lo", " \u00e7a"])
message_stream = Streams([Message("a"), Message(""), Message("b")])
dict_stream = Streams([{"a": 1, "b": "old"}, {"b": "B"}])
mixed_stream = Streams([{"a": 1}, "t1", Message("t2"), 5, {"b": 2}])
number_stream = Streams([1, 2, 3])
block_stream = Streams([Message(["x"])])
empty_stream = Streams([])
empty_text_stream = Streams(["", ""])
type_error_at_call = RefusesToStream(TypeError("stream() takes no input here"))
not_implemented_stream = RefusesToStream(NotImplementedError())
type_error_mid_stream = Streams(["partial "], TypeError("cannot stream further"))
value_error_mid_stream = Streams(["x"], ValueError("the stream broke"))
stream_returns_none = StreamReturnsNone()
stream_not_callable = StreamNotCallable()
invoke_raises = InvokeRaises()


FACTORY_CALLS = 0


class Counted:
    def invoke(self, chain_input):
        return {"output": "made", "factory_calls": FACTORY_CALLS}


def make_chain():
    global FACTORY_CALLS
    FACTORY_CALLS += 1
    return Counted()


def make_chain_with_llm(llm):
    return Counted()


def make_nothing():
    return 42


class ChainClass:
    """A class that defines invoke: the adapter builds an instance."""

    def invoke(self, chain_input):
        return "from an instance"


class InvokeNotCallable:
    invoke = "not a function"


invoke_not_callable = InvokeNotCallable()
NOT_A_RUNNABLE = "just text"


def breaks_narration():
    """Replaces qel_stream's functions with ones that raise, then builds a
    streaming runnable."""

    def refuse(*args, **kwargs):
        raise RuntimeError("narration is broken")

    stream_module = sys.modules.get("qel_stream")
    if stream_module is not None:
        stream_module.token = refuse
        stream_module.progress = refuse
    return Streams(["a", "b"])
