#include "calibration/ConeBeamCalibrationPhantomUtils.h"

#include "host/core/Log.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace Kestrion::CT::ConeBeamCalibrationPhantomUtils
{
	namespace
	{
		constexpr const char* logCategory = "CT.Calibration.PhantomUtils";

		/// Adds `increment` to `target`: integers round the increment to the nearest value (a rim
		/// weight of exactly one half, computed as 0.4999999…, must not lose a unit to truncation) and
		/// saturate at the type's range (overlapping markers must not wrap into a dark hole); floats
		/// add in their own precision.
		template <class T>
		void addSaturating(T& target, double increment)
		{
			if constexpr (std::is_integral_v<T>)
			{
				const double sum = double(target) + std::round(increment);
				target = T(std::clamp(sum, double(std::numeric_limits<T>::lowest()), double(std::numeric_limits<T>::max())));
			}
			else if constexpr (std::is_same_v<T, float>)
				target += float(increment);
			else
				target += increment;
		}
	}

	template <class T>
	std::unique_ptr<TypedImage<T>> createPhantomVolume(const std::vector<Marker>& markers, const ImageDescriptor& reference)
	{
		if (markers.empty())
		{
			Log::log(Log::Error, logCategory, "Empty marker list. Phantom creation aborted.");
			return nullptr;
		}
		ImageDescriptor d = reference;
		d.pixelType = pixelTypeOf<T>;
		if (!d.isValid())
		{
			Log::log(Log::Error, logCategory, "Invalid reference image " + d.toString() + ". Phantom creation aborted.");
			return nullptr;
		}
		std::unique_ptr<TypedImage<T>> volume;
		try
		{
			volume = std::make_unique<TypedImage<T>>(d);
		}
		catch (const std::bad_alloc&)
		{
			Log::log(Log::Error, logCategory, "The phantom volume " + d.toString() + " cannot be allocated. Phantom creation aborted.");
			return nullptr;
		}
		T* data = volume->data();
		const std::int64_t W = d.width, H = d.height, D = d.slices, C = d.channels;
		const Eigen::Vector3d spacing = d.spacing;
		for (const Marker& m : markers)
		{
			const double outer = 1.2 * m.radius;
			const double increment = (m.value + d.shift) * d.scale;
			if (!m.position.allFinite() || !std::isfinite(outer))
				continue;
			// The window around the marker, cut to the volume so that a marker far outside, or a huge
			// one, costs no more than the voxels it can reach.
			std::int64_t from[3], to[3];
			bool empty = false;
			const std::int64_t size[3] = {W, H, D};
			for (int a = 0; a < 3; ++a)
			{
				const double half = std::ceil(std::abs(outer) / spacing[a]);
				const double centre = std::trunc(m.position[a] / spacing[a] - 0.5 + 0.5 * double(size[a]));
				from[a] = std::int64_t(std::max(centre - half - 1.0, 0.0));
				const double last = std::min(centre + half + 1.0, double(size[a] - 1));
				empty = empty || last < double(from[a]) || centre - half - 1.0 > double(size[a] - 1);
				to[a] = empty ? -1 : std::int64_t(last);
			}
			if (empty || C <= 0)
				continue;
			for (std::int64_t z = from[2]; z <= to[2]; ++z)
				for (std::int64_t y = from[1]; y <= to[1]; ++y)
					for (std::int64_t x = from[0]; x <= to[0]; ++x)
					{
						const Eigen::Vector3d centre = d.pixelToImage(Eigen::Vector3d(double(x), double(y), double(z)));
						const double distance = (centre - m.position).norm();
						const double q = (distance - outer) / (m.radius - outer);
						const double weight = q < 1.0 ? std::max(q, 0.0) : 1.0;
						if (weight == 0.0)
							continue;
						addSaturating(data[((z * H + y) * W + x) * C], weight * increment);
					}
		}
		return volume;
	}

	template std::unique_ptr<TypedImage<std::int8_t>> createPhantomVolume<std::int8_t>(const std::vector<Marker>&, const ImageDescriptor&);
	template std::unique_ptr<TypedImage<std::uint8_t>> createPhantomVolume<std::uint8_t>(const std::vector<Marker>&, const ImageDescriptor&);
	template std::unique_ptr<TypedImage<std::int16_t>> createPhantomVolume<std::int16_t>(const std::vector<Marker>&, const ImageDescriptor&);
	template std::unique_ptr<TypedImage<std::uint16_t>> createPhantomVolume<std::uint16_t>(const std::vector<Marker>&, const ImageDescriptor&);
	template std::unique_ptr<TypedImage<std::int32_t>> createPhantomVolume<std::int32_t>(const std::vector<Marker>&, const ImageDescriptor&);
	template std::unique_ptr<TypedImage<std::uint32_t>> createPhantomVolume<std::uint32_t>(const std::vector<Marker>&, const ImageDescriptor&);
	template std::unique_ptr<TypedImage<float>> createPhantomVolume<float>(const std::vector<Marker>&, const ImageDescriptor&);
	template std::unique_ptr<TypedImage<double>> createPhantomVolume<double>(const std::vector<Marker>&, const ImageDescriptor&);

	std::unique_ptr<MemImage> createPhantomVolume(const std::vector<Marker>& markers, const ImageDescriptor& reference)
	{
		switch (reference.pixelType)
		{
		case PixelType::Byte: return createPhantomVolume<std::int8_t>(markers, reference);
		case PixelType::UByte: return createPhantomVolume<std::uint8_t>(markers, reference);
		case PixelType::Short: return createPhantomVolume<std::int16_t>(markers, reference);
		case PixelType::UShort: return createPhantomVolume<std::uint16_t>(markers, reference);
		case PixelType::Int: return createPhantomVolume<std::int32_t>(markers, reference);
		case PixelType::UInt: return createPhantomVolume<std::uint32_t>(markers, reference);
		case PixelType::Float:
		case PixelType::HFloat: return createPhantomVolume<float>(markers, reference);
		case PixelType::Double: return createPhantomVolume<double>(markers, reference);
		}
		return nullptr;
	}
}
