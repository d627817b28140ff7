#include "host/lib/ExplicitMask.h"

#include "host/lib/SharedImage.h"

#include <cmath>

namespace Kestrion
{
	ExplicitMask::ExplicitMask(const Eigen::Vector3i& size, std::uint8_t value)
		: m_image(std::make_unique<TypedImage<std::uint8_t>>(size.x(), size.y(), size.z(), 1))
	{
		std::fill(m_image->data(), m_image->data() + m_image->elementCount(), value);
	}

	ExplicitMask::ExplicitMask(std::unique_ptr<TypedImage<std::uint8_t>> image)
		: m_image(image ? std::move(image) : std::make_unique<TypedImage<std::uint8_t>>(0, 0, 0, 1))
	{
	}

	std::unique_ptr<ExplicitMask> ExplicitMask::convert(std::unique_ptr<SharedImage> image)
	{
		MemImage* mem = image ? image->mem() : nullptr;
		if (!TypedImage<std::uint8_t>::cast(mem))
			return nullptr;
		auto copy = mem->clone();
		return std::make_unique<ExplicitMask>(std::unique_ptr<TypedImage<std::uint8_t>>(static_cast<TypedImage<std::uint8_t>*>(copy.release())));
	}

	bool ExplicitMask::contains(const Eigen::Vector3i& p) const
	{
		return (p.array() >= 0).all() && p.x() < m_image->width() && p.y() < m_image->height() && p.z() < m_image->slices();
	}

	std::uint8_t ExplicitMask::maskValue(const Eigen::Vector3i& position, const float*) const
	{
		return contains(position) ? m_image->at(position.x(), position.y(), position.z()) : 0;
	}

	bool ExplicitMask::isCompatible(const SharedImage* frame) const
	{
		return frame && frame->descriptor().dimensions() == m_image->descriptor().dimensions();
	}

	std::unique_ptr<Mask> ExplicitMask::resizedMask(const Eigen::Vector3i& size) const
	{
		auto resized = std::make_unique<ExplicitMask>(size);
		const Eigen::Vector3i from = m_image->descriptor().dimensions();
		for (int z = 0; z < size.z(); ++z)
			for (int y = 0; y < size.y(); ++y)
				for (int x = 0; x < size.x(); ++x)
				{
					// Pixel centres mapped onto the old grid.
					const Eigen::Vector3i q(static_cast<int>((x + 0.5) * from.x() / size.x()), static_cast<int>((y + 0.5) * from.y() / size.y()),
					                        static_cast<int>((z + 0.5) * from.z() / size.z()));
					resized->setValue({x, y, z}, maskValue(q));
				}
		return resized;
	}

	void ExplicitMask::setValue(const Eigen::Vector3i& position, std::uint8_t value)
	{
		if (contains(position))
			m_image->at(position.x(), position.y(), position.z()) = value;
	}
}
