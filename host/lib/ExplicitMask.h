#pragma once
// A mask given pixel by pixel as an unsigned 8-bit image.
#include "host/lib/Mask.h"
#include "host/lib/MemImage.h"

namespace Kestrion
{
	class ExplicitMask : public Mask
	{
	public:
		/// A mask of the given size, every pixel set to `value`.
		explicit ExplicitMask(const Eigen::Vector3i& size, std::uint8_t value = 0);
		explicit ExplicitMask(std::unique_ptr<TypedImage<std::uint8_t>> image);
		/// A mask whose image is the frame's unsigned 8-bit CPU image, taken over as it is; null
		/// for a missing frame or another pixel type.
		static std::unique_ptr<ExplicitMask> convert(std::unique_ptr<SharedImage> image);

		/// 0 for positions outside the mask's image.
		std::uint8_t maskValue(const Eigen::Vector3i& position, const float value[4] = nullptr) const override;
		bool requiresPixelValue() const override { return false; }
		/// True for frames of the mask's width, height and slices.
		bool isCompatible(const SharedImage* frame) const override;
		/// Nearest-neighbour rescaling to the new size.
		std::unique_ptr<Mask> resizedMask(const Eigen::Vector3i& size) const override;

		void setValue(const Eigen::Vector3i& position, std::uint8_t value);
		const TypedImage<std::uint8_t>& image() const { return *m_image; }
		/// The image to write in place (same size); GPU forms follow only when updated.
		TypedImage<std::uint8_t>& image() { return *m_image; }
		/// The mask's image, one value per element of a frame.
		const TypedImage<std::uint8_t>& maskImageTyped() const { return *m_image; }

	private:
		bool contains(const Eigen::Vector3i& position) const;
		std::unique_ptr<TypedImage<std::uint8_t>> m_image;
	};
}
