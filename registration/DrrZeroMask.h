#pragma once
// The projection zero mask of a DRR: a pixel counts where the shot's mask admits it and the DRR
// pixel is not 0, value = mask(shot) * float(pixel != 0). It is an operand mask over the pixel
// value, made for the element type of the shot's pixel type, so that the pixel is converted as the
// shot's own pixels are.
#include "host/lib/Mask.h"
#include "host/lib/PixelType.h"
#include "imagemath/ImageMath.h"
#include "imagemath/Masks.h"

#include <memory>
#include <optional>

namespace Kestrion::CT
{
	/// What the registration asks of a projection zero mask, whatever its element type.
	class ProjectionZeroMaskBase
	{
	public:
		explicit ProjectionZeroMaskBase(std::shared_ptr<const Mask> shotMask)
			: m_shotMask(std::move(shotMask))
		{
		}
		virtual ~ProjectionZeroMaskBase() = default;
		/// The pixel type the mask converts values to (Float for half-float shots).
		virtual PixelType elementType() const = 0;
		/// The shot mask its mask leaf holds.
		const Mask* shotMask() const { return m_shotMask.get(); }

	protected:
		std::shared_ptr<const Mask> m_shotMask;
	};

	namespace detail
	{
		template <class T>
		auto projectionZeroMaskExpression(const std::shared_ptr<const Mask>& shotMask)
		{
			const ImageMath::StashVariable<T> value(1);
			return ImageMath::MaskLeaf<ImageMath::StashVariable<T>>(value, shotMask) * (value != 0.0).template cast<float>();
		}
		template <class T>
		using ProjectionZeroMaskExpression = decltype(projectionZeroMaskExpression<T>(std::shared_ptr<const Mask>()));
	}

	template <class T>
	class ProjectionZeroMask : public ImageMath::OperandMask<detail::ProjectionZeroMaskExpression<T>, T>, public ProjectionZeroMaskBase
	{
	public:
		explicit ProjectionZeroMask(std::shared_ptr<const Mask> shotMask)
			: ImageMath::OperandMask<detail::ProjectionZeroMaskExpression<T>, T>(detail::projectionZeroMaskExpression<T>(shotMask))
			, ProjectionZeroMaskBase(shotMask)
		{
		}
		PixelType elementType() const override { return pixelTypeOf<T>; }
	};

	/// The mask for a shot of `shotPixelType`; null for a pixel type without one.
	std::shared_ptr<const Mask> makeProjectionZeroMask(PixelType shotPixelType, std::shared_ptr<const Mask> shotMask);
	/// Whether `mask` is the projection zero mask makeProjectionZeroMask would build for this pixel
	/// type around this very shot mask.
	bool isProjectionZeroMask(const Mask* mask, PixelType shotPixelType, const Mask* shotMask);
	/// The element type of a shot's projection zero mask; empty for types without one.
	std::optional<PixelType> projectionZeroMaskElementType(PixelType shotPixelType);
}
