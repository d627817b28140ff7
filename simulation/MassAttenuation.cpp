#include "simulation/MassAttenuation.h"

#include "host/core/Log.h"
#include "host/core/Resource.h"
#include "simulation/XRayDataRepository.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace Kestrion::CT::Spectral
{
	std::string sixDecimalText(float value)
	{
		char text[64];
		std::snprintf(text, sizeof(text), "%f", double(value));
		return text;
	}

	bool resampleMuRho(const std::string& resourceName, const unsigned char* bytes, size_t size, const std::vector<float>& energies, std::vector<float>& muRho)
	{
		float e0 = 0.0f, step = 0.0f;
		std::int32_t n = 0;
		if (size >= 12)
		{
			std::memcpy(&e0, bytes, 4);
			std::memcpy(&step, bytes + 4, 4);
			std::memcpy(&n, bytes + 8, 4);
		}
		// A count that the bytes do not hold would read past the table.
		if (size < 12 || n < 0 || std::uint64_t(n) > (size - 12) / 4)
		{
			Log::logLazy(Log::Error, "CT.Spectral", [&] { return "File " + resourceName + " does not contain any data"; });
			return false;
		}
		std::vector<float> table(static_cast<size_t>(n));
		if (n > 0)
			std::memcpy(table.data(), bytes + 12, size_t(n) * 4);

		const float last = e0 + float(n - 1) * step;
		muRho.resize(energies.size());
		for (size_t i = 0; i < energies.size(); ++i)
		{
			const float energy = energies[i];
			// Written so that NaN fails too.
			if (n == 0 || !(energy >= e0) || !(energy <= last))
			{
				Log::logLazy(Log::Error, "CT.Spectral", [&] {
					return "Mass attenuation coeffiecients are available for the energy range: [" + sixDecimalText(e0) + ", " + sixDecimalText(last) + "]. Requested energy " +
					       sixDecimalText(energy) + " is out of range";
				});
				return false;
			}
			// A one-value table (or a zero step) covers E0 alone.
			const auto m = step > 0.0f ? std::int64_t((energy - e0) / step) : std::int64_t(n - 1);
			if (m >= n - 1)
			{
				muRho[i] = table[size_t(n - 1)];
				continue;
			}
			const float t = (energy - (float(m) * step + e0)) / step;
			muRho[i] = t * table[size_t(m + 1)] + (1.0f - t) * table[size_t(m)];
		}
		return true;
	}

	bool loadMuRho(const std::string& name, const std::vector<float>& energies, std::vector<float>& muRho)
	{
		const std::string resourceName = "MuRho_" + name + ".bin";
		const std::string path = std::string(k_xrayDataRepository) + "/" + resourceName;
		std::optional<ByteBuffer> bytes;
		if (Resource::contains(path))
			bytes = Resource::query(path);
		if (!bytes)
		{
			Log::logLazy(Log::Error, "CT.Spectral", [&] { return "Could not load mass attenuation of " + name; });
			return false;
		}
		return resampleMuRho(resourceName, bytes->data(), bytes->size(), energies, muRho);
	}
}
