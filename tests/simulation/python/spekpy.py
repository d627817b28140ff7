"""Test stand-in of the spectrum package that the tube-spectrum generator imports.

It implements the tungsten-anode model of docs/spectral-data.md with numpy and xraylib (the model
the stored spectra are made with), for any tube voltage and bin width: bins of width dk centred at
(k + 0.5) dk, from the first centre at or above 1 keV to the last below the tube voltage.
"""
import math

import numpy as np
import xraylib

_ANODE_Z = 74
_WHIDDINGTON = 3.5e5  # keV^2 cm^2 / g
_LINE_CONSTANT = 2000.0
_FILTER_AL_DENSITY = 2.699  # g/cm^3
_FILTER_AL_CM = 0.25
_LINES = (xraylib.KL2_LINE, xraylib.KL3_LINE, xraylib.KM2_LINE, xraylib.KM3_LINE, xraylib.KN2_LINE, xraylib.KN3_LINE)


class Spek:
    def __init__(self, kvp=100.0, targ="W", th=12.0, dk=0.5, physics="kqp"):
        if targ != "W":
            raise ValueError("only a tungsten target is modelled")
        self.kvp = float(kvp)
        self.th = float(th)
        self.dk = float(dk)

    def _self_absorption(self, energy, production_energy):
        depth = 0.5 * (self.kvp ** 2 - production_energy ** 2) / _WHIDDINGTON
        path = depth / math.sin(math.radians(self.th))
        return math.exp(-xraylib.CS_Total(_ANODE_Z, energy) * path)

    @staticmethod
    def _filtration(energy):
        return math.exp(-xraylib.CS_Total(13, energy) * _FILTER_AL_DENSITY * _FILTER_AL_CM)

    def get_spectrum(self):
        first = max(0, math.ceil(1.0 / self.dk - 0.5))
        k = np.arange(first, int(math.ceil(self.kvp / self.dk)) + 1)
        energies = (k + 0.5) * self.dk
        energies = energies[energies < self.kvp]
        fluence = np.array([_ANODE_Z * (self.kvp - e) / e * self._self_absorption(e, e) * self._filtration(e) for e in energies]) * self.dk
        edge = xraylib.EdgeEnergy(_ANODE_Z, xraylib.K_SHELL)
        if self.kvp > edge and len(energies):
            total = _LINE_CONSTANT * xraylib.FluorYield(_ANODE_Z, xraylib.K_SHELL) * (self.kvp / edge - 1.0) ** 1.63
            rates = [xraylib.RadRate(_ANODE_Z, line) for line in _LINES]
            for line, rate in zip(_LINES, rates):
                energy = xraylib.LineEnergy(_ANODE_Z, line)
                index = int(math.floor(energy / self.dk)) - first
                if 0 <= index < len(energies):
                    fluence[index] += total * rate / sum(rates) * self._self_absorption(energy, edge) * self._filtration(energy)
        return energies, fluence
