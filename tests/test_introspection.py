"""What introspection shows of the module's callables.

inspect.signature, help() and editors read the true parameter list of every
method, and each method says in its docstring what it does and returns.
"""
import inspect
import pydoc

import pytest

from conftest import event_module

METHODS = [
    # (class name, method, signature on the class, signature on an instance)
    ("Event", "__init__", "(self)", "()"),
    ("Event", "wait_for_signal", "(self, id, timeout=None)", "(id, timeout=None)"),
    ("Event", "create_signal", "(self, id, data)", "(id, data)"),
    ("Event", "reset_timeout", "(self, id, timeout)", "(id, timeout)"),
    ("Slots", "__init__", "(self, id, timeout=None)", "(id, timeout=None)"),
]
IDS = ["%s.%s" % row[:2] for row in METHODS]


@pytest.fixture(scope="module")
def instances():
    return {
        "Event": event_module.Event(),
        "Slots": event_module.Slots("introspected"),
    }


@pytest.mark.parametrize("cls, name, on_class, on_instance", METHODS, ids=IDS)
def test_signature_on_the_class_and_on_an_instance(instances, cls, name, on_class, on_instance):
    function = getattr(getattr(event_module, cls), name)
    assert str(inspect.signature(function)) == on_class
    bound = getattr(instances[cls], name)
    assert str(inspect.signature(bound)) == on_instance


@pytest.mark.parametrize("cls, name, on_class, on_instance", METHODS, ids=IDS)
def test_parameters_are_positional_or_keyword_defaulting_to_none(cls, name, on_class,
                                                                 on_instance):
    function = getattr(getattr(event_module, cls), name)
    parameters = list(inspect.signature(function).parameters.values())
    assert {p.kind for p in parameters} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
    defaults = tuple(p.default for p in parameters if p.default is not inspect.Parameter.empty)
    assert defaults == (function.__defaults__ or ())
    assert all(value is None for value in defaults)


@pytest.mark.parametrize("cls, expected", [("Event", "()"), ("Slots", "(id, timeout=None)")])
def test_calling_the_class_shows_the_init_parameters(cls, expected):
    assert str(inspect.signature(getattr(event_module, cls))) == expected


# Every result a hub method can give, each in a sentence of its docstring.
RESULTS_SAID = [
    ("wait_for_signal", ["Block until create_signal(id, data) is called for id; return data.",
                         "Returns None when the wait times out (or the payload is None).",
                         'An invalid timeout prints "set timeout error" and returns None.']),
    ("create_signal", ["Returns None."]),
    ("reset_timeout", ["Returns None."]),
]


@pytest.mark.parametrize("name, sentences", RESULTS_SAID, ids=[row[0] for row in RESULTS_SAID])
def test_hub_methods_say_what_they_return(name, sentences):
    # the docstring's lines joined, so that a sentence may wrap
    doc = " ".join(inspect.getdoc(getattr(event_module.Event, name)).split())
    missing = [sentence for sentence in sentences if sentence not in doc]
    assert missing == []


@pytest.mark.parametrize("cls, name, on_class, on_instance", METHODS, ids=IDS)
def test_help_shows_each_method_with_its_signature_and_docstring(cls, name, on_class,
                                                                 on_instance):
    doc = inspect.getdoc(getattr(getattr(event_module, cls), name))
    assert doc, "no docstring"
    text = pydoc.render_doc(getattr(event_module, cls), renderer=pydoc.plaintext)
    assert name + on_class in text
    assert doc.splitlines()[0] in text


def test_functions_name_their_place_in_the_module():
    function = event_module.Event.wait_for_signal
    assert function.__name__ == "wait_for_signal"
    assert function.__qualname__ == "Event.wait_for_signal"
    assert function.__module__ == "tavrik.pypack.system.event"
    assert inspect.isroutine(function)
