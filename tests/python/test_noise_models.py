import inspect
import math

import pytest

from tarvex import _native_core as nc


@pytest.mark.parametrize("damping", [0.5, 0.0, -1.25, 1e-3, 7.0, float("inf")])
def test_damping_factor_closed_form(damping):
    m = nc.UniformNoiseModel(damping)
    for w in range(6):
        got = m.damping_factor(w, 0)
        want = math.exp(-(damping * w))
        assert got == want or (got != got and want != want)
    assert nc.UniformNoiseModel(0.5).damping_factor(2, 0) == math.exp(-1.0)
    assert nc.UniformNoiseModel(0.5).damping_factor(term_weight=2, active_modes=123) == math.exp(-1.0)


def test_uniform_arguments():
    m = nc.UniformNoiseModel(damping=0.25)
    with pytest.raises(OverflowError):
        m.damping_factor(2, -1)  # converted although unused
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        m.damping_factor(2**32, 0)
    with pytest.raises(TypeError, match="^argument 'damping': "):
        nc.UniformNoiseModel(None)
    with pytest.raises(TypeError):
        nc.UniformNoiseModel()
    m.damping = 2
    assert m.damping == 2.0 and type(m.damping) is float
    with pytest.raises(TypeError, match="^argument 'damping': "):
        m.damping = "x"
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del m.damping
    assert math.isnan(nc.UniformNoiseModel(float("nan")).damping_factor(0, 0))


def test_signatures_and_texts():
    assert str(inspect.signature(nc.UniformNoiseModel)) == "(damping)"
    assert str(inspect.signature(nc.GateNoiseModel)) == "(*_args, **_kwargs)"
    assert str(inspect.signature(nc.UniformNoiseModel.damping_factor)) == "(self, /, term_weight, active_modes)"
    assert str(inspect.signature(nc.UniformNoiseModel.apply_noise)) == "(self, /, term_sum)"
    assert str(inspect.signature(nc.GateNoiseModel.damping_factor)) == "(self, /, _term_weight, _active_modes)"
    assert nc.UniformNoiseModel.__doc__.startswith("Exponential damping noise: each term of weight w is scaled by ")
    assert nc.UniformNoiseModel.apply_noise.__doc__.startswith("Apply uniform damping to all terms in *term_sum*")
    assert nc.GateNoiseModel.__doc__ == (
        "Base class for a custom Python noise model. Subclass it and define\n"
        "`damping_factor` or `damping_factor_term` directly on the subclass."
    )


class Recorder:
    def __init__(self, result=None, error=None):
        self.calls, self.result, self.error = [], result, error

    def apply_damping(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.error:
            raise self.error
        return self.result


def test_apply_noise_hands_a_plain_copy_to_apply_damping():
    class Sub(nc.UniformNoiseModel):
        def damping_factor(self, w, a):
            raise AssertionError("not consulted")

    m = Sub(0.75)
    target = Recorder(result="ignored")
    assert m.apply_noise(target) is None
    ((args, kwargs),) = target.calls
    assert kwargs == {}
    model, zero = args
    assert type(model) is nc.UniformNoiseModel and model is not m
    assert model.damping == 0.75 and zero == 0 and type(zero) is int

    with pytest.raises(KeyError, match="x"):
        m.apply_noise(Recorder(error=KeyError("x")))
    with pytest.raises(AttributeError):
        m.apply_noise(object())


def test_gate_noise_model_base():
    nc.GateNoiseModel(1, 2, x=3)
    with pytest.raises(NotImplementedError, match=r"^GateNoiseModel\.damping_factor must be overridden by a subclass$"):
        nc.GateNoiseModel().damping_factor(1, 0)
    with pytest.raises(OverflowError):
        nc.GateNoiseModel().damping_factor(1, -1)
    with pytest.raises(TypeError, match="^argument '_term_weight': "):
        nc.GateNoiseModel().damping_factor("a", 0)

    class Mine(nc.GateNoiseModel):
        def __init__(self, rate, *, extra):  # no call to the base constructor
            self.rate, self.extra = rate, extra

        def damping_factor(self, w, a):
            return self.rate**w

    m = Mine(0.5, extra=1)
    assert isinstance(m, nc.GateNoiseModel) and m.damping_factor(2, 0) == 0.25
