"""Names and attribute values the writer refuses: ValueError with the reason, nothing written;
the values it takes read back exactly as given."""

import random
from pathlib import Path

import pytest

import orvelbuild as ob
import orvelparse
from test_writer_edit import EditedDoc, doc  # noqa: F401  # the fixture: (writer, built, save())

BAD_NAMES = [
    ("NUL in a str", "In\0k", "layer name contains a NUL character"),
    ("NUL in bytes", b"In\0k", "layer name contains a NUL character"),
    ("NUL alone", "\0", "layer name contains a NUL character"),
    ("not UTF-8", b"\xff\xfeA", "layer name is not valid UTF-8"),
    ("Latin-1", "Ébauche".encode("latin-1"), "layer name is not valid UTF-8"),
    ("cut short", "ペン".encode()[:-1], "layer name is not valid UTF-8"),
    ("overlong slash", b"\xc0\xaf", "layer name is not valid UTF-8"),
    ("surrogate", b"\xed\xa0\x80", "layer name is not valid UTF-8"),
    ("above U+10FFFF", b"\xf4\x90\x80\x80", "layer name is not valid UTF-8"),
    ("lone continuation", b"ok\x80", "layer name is not valid UTF-8"),
]


def reread(data: bytes, tmp_path: Path) -> orvelparse.OrvelFile:
    path = tmp_path / "reread.orvel"
    path.write_bytes(data)
    f = orvelparse.OrvelFile()
    assert f.load(str(path)), f.error
    return f


@pytest.mark.parametrize("case, name, message", BAD_NAMES, ids=[c[0] for c in BAD_NAMES])
def test_bad_names_are_refused_and_nothing_is_written(doc: EditedDoc, case: str, name: str | bytes,
                                                      message: str) -> None:
    w, built, save = doc
    before = save()
    with pytest.raises(ValueError) as e:
        w.set_layer_attr(built.ids["Ink"].layer, name=name, opacity=10)
    assert str(e.value) == message
    with pytest.raises(ValueError) as e:
        w.add_layer(built.ids["Ink"].layer, name)
    assert str(e.value) == message
    assert save() == before


def test_names_are_refused_exactly_when_python_cannot_decode_them(doc: EditedDoc, tmp_path: Path) -> None:
    """Short byte strings drawn from the bytes UTF-8 treats specially: the writer takes a name
    exactly when it holds no NUL and Python decodes it strictly, and stores it as given."""
    w, built, save = doc
    layer = built.ids["Ink"].layer
    rng = random.Random(12)
    alphabet = [0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC,
                0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF8, 0xFF]
    accepted: list[bytes] = []
    for _ in range(3000):
        name = bytes(rng.choice(alphabet) for _ in range(rng.randint(1, 5)))
        try:
            name.decode("utf-8")
            valid = b"\0" not in name
        except UnicodeDecodeError:
            valid = False
        if valid:
            assert w.set_layer_attr(layer, name=name) is True
            accepted.append(name)
        else:
            with pytest.raises(ValueError):
                w.set_layer_attr(layer, name=name)
    assert len(accepted) > 50
    for name in accepted[-3:]:
        w.set_layer_attr(layer, name=name)
        assert reread(save(), tmp_path).layers[1].name == name.decode()


# Values the reader would not read back as given: opacity past 256, composite past 32 bits.
BAD_VALUES = [
    ({"opacity": 257}, "opacity 257 out of range 0..256"),
    ({"opacity": 1000}, "opacity 1000 out of range 0..256"),
    ({"opacity": 2 ** 32 + 5}, "opacity 4294967301 out of range 0..256"),
    ({"opacity": 2 ** 63 - 1}, "opacity 9223372036854775807 out of range 0..256"),
    ({"composite": 2 ** 31}, "composite 2147483648 out of range 0..2147483647"),
    ({"composite": 2 ** 40}, "composite 1099511627776 out of range 0..2147483647"),
    ({"name": "Fine", "visible": 0, "composite": 2 ** 40}, "composite 1099511627776 out of range 0..2147483647"),
]


@pytest.mark.parametrize("kwargs, message", BAD_VALUES)
def test_values_the_reader_cannot_hold_are_refused(doc: EditedDoc, kwargs: dict[str, int], message: str) -> None:
    w, built, save = doc
    before = save()
    with pytest.raises(ValueError) as e:
        w.set_layer_attr(built.ids["Ink"].layer, **kwargs)  # type: ignore[arg-type]  # keyword table
    assert str(e.value) == message
    assert save() == before


def test_values_at_the_limits_read_back_as_given(doc: EditedDoc, tmp_path: Path) -> None:
    """The largest values taken, and raw flag values using more than bit 0, come back unchanged."""
    w, built, save = doc
    layer = built.ids["Ink"].layer
    assert w.set_layer_attr(layer, opacity=256, composite=2 ** 31 - 1, visible=2 ** 40 + 2, clipping=2 ** 63 - 1,
                            folder=6) is True
    data = save()
    ink = reread(data, tmp_path).layers[1]
    assert (ink.opacity_raw, ink.opacity, ink.composite_raw, ink.visible, ink.clipping, ink.is_group) == (
        256, 255, 2 ** 31 - 1, True, 1, False)
    conn = ob.open_db(data)
    try:
        row = conn.execute("SELECT LayerVisibility, LayerClip, LayerFolder FROM Layer WHERE MainId=?",
                           (layer,)).fetchone()
    finally:
        conn.close()
    assert row == (2 ** 40 + 2, 2 ** 63 - 1, 6)
    assert w.set_layer_attr(layer, opacity=0, composite=0) is True
    ink = reread(save(), tmp_path).layers[1]
    assert (ink.opacity_raw, ink.composite_raw) == (0, 0)


@pytest.mark.parametrize("value", [-1, -2, -(2 ** 31), -(2 ** 63)])
def test_every_negative_value_leaves_the_attribute_alone(doc: EditedDoc, value: int) -> None:
    w, built, save = doc
    before = save()
    assert w.set_layer_attr(built.ids["Ink"].layer, opacity=value, visible=value, composite=value,
                            clipping=value, folder=value) is True
    assert save() == before
